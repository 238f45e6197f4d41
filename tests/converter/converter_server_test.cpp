// The converted-subscription store and the loopback server, through the driver and
// raw sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "converter_test_util.hpp"
#include "loopback_client.hpp"
#include "support/compat_driver.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

using namespace quorvi::test;
using namespace quorvi::converter::test;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A driver with the converter's port set to a free one.
struct Served {
  // A free port of its own keeps a test off the default 59999, which another program or a parallel
  // run may hold.
  int port = free_port();
  CompatDriver driver;
  // Saves the port without starting the server. That happens with converter.startServer or with
  // the first created subscription.
  Served() {
    // ASSERT macros return from the function they stand in, which a constructor does not allow, so
    // this stays an EXPECT.
    EXPECT_EQ(driver.call("converter.saveSettings", args_of({{"port", port}})), R"({"ok":{"success":true}})");
  }
  std::string create(const json& request) { return driver.call("converter:create-subscription", args_of(request)); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // Builds the serverStatus reply, whose keys come in sorted order. The replies to start and stop
  // have no "mode", so tests spell those out separately.
  std::string status_line(bool running, int count) const {
    return std::string(R"({"ok":{"isRunning":)") + (running ? "true" : "false") + R"(,"mode":"local","port":)" +
           std::to_string(port) + R"(,"running":)" + (running ? "true" : "false") + R"(,"subscriptionCount":)" +
           std::to_string(count) + R"(,"success":true}})";
  }
};

// Includes the blank line, so head and body_of together cover the reply. Without a blank line,
// npos + 4 wraps round to 3 and the result is three characters, which fails any comparison with a
// full head.
std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }

// The header order is fixed, so a reply is compared byte for byte. length is the body's size in
// bytes, not characters, and extra is one more header line without its line break, placed last.
std::string expected_head(std::string_view status, std::string_view type, std::size_t length,
                          std::string_view extra = {}) {
  std::string head = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(length) +
                     "\r\nCache-Control: no-cache\r\nConnection: close\r\n";
  if (!extra.empty()) head += std::string(extra) + "\r\n";
  return head + "\r\n";
}

}  // namespace

// Follows subscriptions through their whole life: download, conversion, record on disk, serving,
// listing and deletion. No startServer call appears, as creating the first subscription starts the
// server.
TEST(ConverterServer, CreatesStoresAndServesSubscriptions) {
  Standin links(json::array({{{"path", "/links.txt"}, {"body", fixture_links()}}}));
  Served s;
  const std::string p = std::to_string(s.port);
  EXPECT_EQ(
      s.create(
          {{"id", "t1"}, {"name", "My Sub"}, {"sourceUrl", links.url("/links.txt")}, {"targetFormat", "sing-box"}}),
      R"({"ok":{"id":"t1","outputProxyCount":8,"port":)" + p + R"(,"success":true,"url":"http://127.0.0.1:)" + p +
          R"(/sub/t1"}})");
  // The creation download sends no User-Agent of its own.
  ASSERT_EQ(links.log("request").size(), 1u);
  // Held in a variable so that the headers walked by the next loop stay alive, whatever kind of
  // value log returns.
  const json requests = links.log("request");
  for (const auto& h : requests[0]["headers"]) EXPECT_NE(h[0], "User-Agent");

  // The record: exactly ten keys, pretty, private.
  const fs::path file = records_dir() / "t1.json";
  const std::string text = read_file(file);
  const json record = json::parse(text);
  // The record holds the source address and the converted nodes with their passwords, so only its
  // owner may read it, and only the owner may enter the folder.
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(records_dir()), 0700u);
  // Two-space indentation, sorted keys and no line break at the end.
  EXPECT_EQ(text, record.dump(2));
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  // filterRegex and templateId are present although the request named neither, so readers of a
  // record can expect the same keys each time.
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "filterRegex", "id", "lastUpdate", "name", "options",
                                            "proxyCount", "sourceUrl", "targetFormat", "templateId"}));
  EXPECT_EQ(record["options"], json::object());
  EXPECT_EQ(record["proxyCount"], 8);
  EXPECT_EQ(record["sourceUrl"], links.url("/links.txt"));
  EXPECT_TRUE(record["lastUpdate"].is_number_unsigned());

  const std::string content = record["content"];
  // Converts the same text directly, without store or server, and expects the very output the
  // record holds.
  EXPECT_EQ(content, quorvi::converter::converter_conversion_payload(
                         fixture_links(), std::string("sing-box"), std::nullopt, std::nullopt, std::nullopt)["output"]);
  const std::string reply = get(s.port, "/sub/t1");
  // The size counts bytes of the stored content. The .json ending of the file name follows from
  // the sing-box target, not from the subscription's name.
  EXPECT_EQ(head_of(reply), expected_head("200 OK", "application/json; charset=utf-8", content.size(),
                                          R"(Content-Disposition: attachment; filename="My Sub.json")"));
  EXPECT_EQ(body_of(reply), content);

  // Ids and names with a control character are refused (a NUL would cut the record's
  // file name short, a line break would end the download's header line).
  EXPECT_EQ(s.create({{"id", "a:b"}, {"name", "Y\tname"}, {"content", "trojan://p@h:1#A"}}),
            R"({"ok":{"error":"订阅名称不能包含控制字符","success":false}})");
  // The explicit length of 5 is needed: built from the bare literal, the string would stop at the
  // NUL and be the valid id "ab".
  EXPECT_EQ(s.create({{"id", std::string("ab\0zz", 5)}, {"content", "trojan://p@h:1#A"}}),
            R"({"ok":{"error":"订阅 ID 不能包含控制字符","success":false}})");
  EXPECT_FALSE(fs::exists(records_dir() / "ab"));
  // Deletion applies the same rule to the id, so it cannot reach a record through a shortened file
  // name either.
  EXPECT_EQ(s.driver.call("converter.deleteSubscription", R"(["ab\u0000zz"])"),
            R"({"ok":{"error":"订阅 ID 不能包含控制字符","success":false}})");

  // Content type and file name by target; ids with a colon are found under the
  // sanitised file name; a nameless record is offered as "subscription".
  EXPECT_EQ(s.create({{"id", "a:b"}, {"name", "Y name"}, {"content", "trojan://p@h:1#A"}, {"targetFormat", "clash"}}),
            R"({"ok":{"id":"a:b","outputProxyCount":1,"port":)" + p + R"(,"success":true,"url":"http://127.0.0.1:)" +
                p + R"(/sub/a:b"}})");
  // The colon is replaced only in the file name. The address and the reply keep "a:b", and the
  // lookup applies the same replacement to find the file.
  EXPECT_TRUE(fs::exists(records_dir() / "a_b.json"));
  const std::string yaml_head = head_of(get(s.port, "/sub/a:b"));
  EXPECT_NE(yaml_head.find("Content-Type: application/yaml; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(yaml_head.find("Content-Disposition: attachment; filename=\"Y name.yaml\"\r\n"), std::string::npos);
  // Written straight into the folder while the server runs, and served by the next request:
  // records are read from disk and need no registration.
  write_file(records_dir() / "bare.json", R"({"id":"bare","targetFormat":"surge","content":"x"})", 0600);
  EXPECT_EQ(get(s.port, "/sub/bare"), expected_head("200 OK", "text/plain; charset=utf-8", 1,
                                                    R"(Content-Disposition: attachment; filename="subscription.txt")") +
                                          "x");

  // The listing carries addresses with the server's port.
  const std::string list = body_of(get(s.port, "/list"));
  EXPECT_EQ(list, json::parse(list).dump(2));
  // Keyed by id, so the test does not depend on the order in which the folder is listed.
  std::map<std::string, json> by_id;
  for (const auto& item : json::parse(list)) by_id[item["id"]] = item;
  ASSERT_EQ(by_id.size(), 3u);
  // Whole-object equality shows that neither the source address nor the content appears in the
  // listing.
  EXPECT_EQ(by_id["t1"], (json{{"id", "t1"},
                               {"lastUpdate", record["lastUpdate"]},
                               {"name", "My Sub"},
                               {"targetFormat", "sing-box"},
                               {"url", "http://127.0.0.1:" + p + "/sub/t1"}}));
  // The listing names a nameless record "Converted", while its download above was called
  // "subscription". A missing lastUpdate counts as 0.
  EXPECT_EQ(by_id["bare"]["name"], "Converted");
  EXPECT_EQ(by_id["bare"]["lastUpdate"], 0);
  EXPECT_EQ(by_id["a:b"]["url"], "http://127.0.0.1:" + p + "/sub/a:b");
  // Offset 7 is the place right after {"ok":{, so "subscriptions" is the first key and its array
  // is not empty.
  EXPECT_EQ(s.driver.call("converter.listSubscriptions").find(R"("subscriptions":[{)"), 7u);

  // Deleting: once, then "Subscription not found"; the server answers 404 at once.
  EXPECT_EQ(s.driver.call("converter.deleteSubscription", R"(["t1"])"), R"({"ok":{"success":true}})");
  EXPECT_EQ(s.driver.call("converter:delete-subscription", R"(["t1"])"),
            R"({"ok":{"error":"Subscription not found","success":false}})");
  // A call without an id is answered like an unknown id, not with an "err" line.
  EXPECT_EQ(s.driver.call("converter:delete-subscription", "[]"),
            R"({"ok":{"error":"Subscription not found","success":false}})");
  EXPECT_EQ(body_of(get(s.port, "/sub/t1")), "Subscription not found");
}

// Many requests below are wrong in two ways at once, and the reply shows which check ran first.
// Exact replies are compared, headers included.
TEST(ConverterServer, RequestChecksInOrder) {
  Served s;
  EXPECT_EQ(s.driver.call("converter.startServer"), R"({"ok":{"isRunning":true,"port":)" + std::to_string(s.port) +
                                                        R"(,"running":true,"subscriptionCount":0,"success":true}})");
  const std::string host = "Host: " + s.host() + "\r\n";
  // The port is right and only the name is foreign, so a refusal can only come from the name.
  const std::string evil = "Host: evil.example:" + std::to_string(s.port) + "\r\n";
  const std::string plain = "text/plain; charset=utf-8";
  // 405 is the only reply here with an extra header, Allow. 18 is the length of "Method Not
  // Allowed"; the numbers below are counted the same way.
  const std::string not_allowed =
      expected_head("405 Method Not Allowed", plain, 18, "Allow: GET") + "Method Not Allowed";
  const std::string bad = expected_head("400 Bad Request", plain, 11) + "Bad Request";
  const std::string misdirected = expected_head("421 Misdirected Request", plain, 19) + "Misdirected Request";
  const std::string not_found = expected_head("404 Not Found", plain, 9) + "Not Found";
  // Shares its status with not_found; the body tells an unknown record from an unknown path.
  const std::string no_record = expected_head("404 Not Found", plain, 22) + "Subscription not found";
  const std::string empty_list = expected_head("200 OK", "application/json; charset=utf-8", 2) + "[]";
  struct Case {
    std::string request, reply;
  };
  // Method names are case-sensitive, and an empty request line counts as a wrong method. A Host
  // that is absent, doubled or without the port gets 421, while case and surrounding spaces are
  // ignored and "localhost" is accepted. Bare line feeds work as line ends. The path must match
  // exactly, so a trailing slash or a query gives 404. Encoded slashes stay within the id, so
  // "..%2F..%2Fx" is merely an unknown record.
  const Case cases[] = {
      // 405 before 400 before 421, all before the path.
      {"POST /list HTTP/1.1\r\n" + evil + "\r\n", not_allowed},
      {"get /list HTTP/1.1\r\n" + host + "\r\n", not_allowed},
      {"\r\n" + host + "\r\n", not_allowed},
      {"GET /list\r\n" + evil + "\r\n", bad},
      {"GET /list HTTP/2.0\r\n" + evil + "\r\n", bad},
      {"GET /list HTTP/1.1 extra\r\n" + host + "\r\n", bad},
      {"GET /list HTTP/1.1\r\n" + evil + "\r\n", misdirected},
      {"GET /nowhere HTTP/1.1\r\n\r\n", misdirected},
      {"GET /list HTTP/1.1\r\n" + host + host + "\r\n", misdirected},
      {"GET /list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", misdirected},
      {"GET /list HTTP/1.0\r\nhOsT:  LocalHost:" + std::to_string(s.port) + " \r\n\r\n", empty_list},
      {"GET /list HTTP/1.1\n" + host + "\n", empty_list},
      {"GET /list/ HTTP/1.1\r\n" + host + "\r\n", not_found},
      {"GET /list?x=1 HTTP/1.1\r\n" + host + "\r\n", not_found},
      {"GET /sub/ HTTP/1.1\r\n" + host + "\r\n", not_found},
      {"GET /sub/a/b HTTP/1.1\r\n" + host + "\r\n", not_found},
      {"GET /sub/nope HTTP/1.1\r\n" + host + "\r\n", no_record},
      {"GET /sub/..%2F..%2Fx HTTP/1.1\r\n" + host + "\r\n", no_record},
  };
  for (const auto& c : cases) EXPECT_EQ(http_exchange(s.port, c.request), c.reply) << c.request;
  // Nothing sent: closed without a reply.
  const int quiet = connect_loopback(s.port);
  ::shutdown(quiet, SHUT_WR);
  EXPECT_EQ(read_to_end(quiet), "");
  ::close(quiet);
}

// Puts files into the folder that the converter did not write, and shows that counting, listing,
// serving and deleting each judge them differently.
TEST(ConverterServer, ForeignFilesInTheFolder) {
  Served s;
  // Nothing has been created yet, so the folder may not exist; the call is harmless if it does.
  fs::create_directories(records_dir());
  write_file(records_dir() / "broken.json", "{not json");
  write_file(records_dir() / "numeric.json", R"({"id":5,"content":"x"})");
  write_file(records_dir() / "other.txt", R"({"id":"other","lastUpdate":-3})");
  fs::create_directories(records_dir() / "folder.json");
  // broken.json, numeric.json and the directory folder.json are counted by name alone, without
  // being read. other.txt is not.
  EXPECT_EQ(s.driver.call("converter.startServer").find(R"("subscriptionCount":3)") != std::string::npos, true);
  // Listed: only the text id; counted: the three *.json entries.
  EXPECT_EQ(
      s.driver.call("converter.listSubscriptions"),
      R"({"ok":{"subscriptions":[{"id":"other","lastUpdate":0,"name":"Converted","targetFormat":"clash-meta","url":"http://127.0.0.1:)" +
          std::to_string(s.port) + R"(/sub/other"}],"success":true}})");
  EXPECT_EQ(s.driver.call("converter.serverStatus"), s.status_line(true, 3));
  EXPECT_EQ(body_of(get(s.port, "/sub/broken")), "Subscription not found");
  EXPECT_EQ(body_of(get(s.port, "/sub/folder")), "Subscription not found");
  // The listing skips this record because its id is not text, yet its content is still available
  // under the file name.
  EXPECT_EQ(body_of(get(s.port, "/sub/numeric")), "x");  // served by file name, whatever its id
  // The system's error is passed on as "err". The raw string needs the delimiter x, because the )"
  // after "21" would otherwise end it.
  EXPECT_EQ(s.driver.call("converter.deleteSubscription", R"(["folder"])"),
            R"x({"err":"Is a directory (os error 21)"})x");
  EXPECT_TRUE(fs::is_directory(records_dir() / "folder.json"));
}

// Walks one server through stop, start, repeated start, a silent client, a port change, a failed
// start and the driver's exit. Each step starts from the state the last one left.
TEST(ConverterServer, StartStopAndSilentClients) {
  Served s;
  const std::string running = R"({"ok":{"isRunning":true,"port":)" + std::to_string(s.port) +
                              R"(,"running":true,"subscriptionCount":0,"success":true}})";
  const std::string stopped = R"({"ok":{"isRunning":false,"port":)" + std::to_string(s.port) +
                              R"(,"running":false,"subscriptionCount":0,"success":true}})";
  // Stopping a server that is not running is a success and reports the saved port.
  EXPECT_EQ(s.driver.call("converter.stopServer"), stopped);
  EXPECT_EQ(s.driver.call("converter.startServer"), running);
  EXPECT_EQ(s.driver.call("converter:start-server"), running);  // kept, not restarted

  // A client that connects and says nothing holds the server thread, not the calls.
  const int silent = connect_loopback(s.port);
  ASSERT_GE(silent, 0);
  // Gives the server time to accept the connection and start waiting for a request, so that the
  // stop below really meets a busy client.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto started = Clock::now();
  EXPECT_EQ(s.driver.call("converter.serverStatus"), s.status_line(true, 0));
  EXPECT_EQ(s.driver.call("converter.stopServer"), stopped);
  // An unfinished head is dropped only after about five seconds, so staying under two shows that
  // stopping cuts the client off and does not wait for it.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(read_to_end(silent, std::chrono::seconds(2)), "");  // cut off without a reply
  ::close(silent);
  // Once stopped, the port refuses connections; the status still names it, because the port comes
  // from the settings.
  EXPECT_EQ(connect_loopback(s.port), -1);
  EXPECT_EQ(s.driver.call("converter.serverStatus"), s.status_line(false, 0));

  // A changed port moves the server; a port in use fails with the system's text and
  // leaves it stopped.
  EXPECT_EQ(s.driver.call("converter.startServer"), running);
  const int other = free_port();
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(other));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The blocker has to be bound and listening before the start is tried, so that the server finds
  // the port taken.
  ASSERT_EQ(::listen(blocker, 1), 0);
  s.driver.call("converter.saveSettings", args_of({{"port", other}}));
  // The delimiter x is needed here too, for the )" after "98".
  EXPECT_EQ(s.driver.call("converter.startServer"), R"x({"err":"Address already in use (os error 98)"})x");
  // The old port is closed as well: the running server is given up before the new port is opened,
  // so a failed move leaves none running.
  EXPECT_EQ(connect_loopback(s.port), -1);
  EXPECT_EQ(s.driver.call("converter.serverStatus").find(R"("isRunning":false)") != std::string::npos, true);
  ::close(blocker);
  // No second save is needed. With the blocker gone, the same settings now work.
  EXPECT_EQ(s.driver.call("converter.startServer").find(R"("isRunning":true,"port":)" + std::to_string(other)) !=
                std::string::npos,
            true);
  EXPECT_EQ(get(other, "/list").substr(0, 15), "HTTP/1.1 200 OK");
  // Leaving with the server running stops it on the way out.
  EXPECT_EQ(s.driver.finish().status, 0);
  EXPECT_EQ(connect_loopback(other), -1);
}

// Every connection is served on its own: twenty clients trickling their heads a byte a
// second hold nobody else and are dropped unanswered after five seconds; a head that
// runs past 8 KiB is answered 431; past 64 connections at once the next is refused.
TEST(ConverterServer, SlowAndOversizedClientsHoldNobody) {
  // Three limits in turn, on one server: time for a head, size of a head, and number of
  // connections.
  Served s;
  s.driver.call("converter.startServer");
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(connect_loopback(s.port));
  const std::string head = "GET /list HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n";
  // Shared by both threads, hence atomic. Clearing it ends the trickle early.
  std::atomic<bool> trickling{true};
  // No ASSERT may stand between here and the join: returning early would destroy a joinable
  // thread, which terminates the program.
  std::thread trickle([&] {
    // Stops before the final line break, so the head is never complete and the server cannot
    // answer it.
    for (std::size_t i = 0; trickling && i < head.size() - 2; ++i) {
      // Once the server has dropped a client, sending to it would raise SIGPIPE and kill the test;
      // MSG_NOSIGNAL turns that into an error, which is ignored.
      for (int fd : slow) (void)::send(fd, &head[i], 1, MSG_NOSIGNAL);
      // The second between two bytes is slept in ten short pieces, so the thread notices the
      // cleared flag within about 100 ms.
      for (int k = 0; trickling && k < 10; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto began = Clock::now();
  EXPECT_EQ(body_of(get(s.port, "/list")), "[]");
  // Far below the five-second limit, so the answer cannot have waited for a slow client to be
  // dropped.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));
  for (int fd : slow) {
    EXPECT_EQ(read_to_end(fd, std::chrono::seconds(8)), "");  // dropped without a reply
    const auto dropped = Clock::now() - began;
    // All clients are measured from the same start, since their limits run side by side. One after
    // another they would need about 100 seconds. A byte arrives each second, so the limit covers
    // the whole head and does not begin anew with each byte.
    EXPECT_GT(dropped, std::chrono::milliseconds(4500));
    EXPECT_LT(dropped, std::chrono::milliseconds(7000));
    ::close(fd);
  }
  trickling = false;
  trickle.join();

  const std::string too_large = expected_head("431 Request Header Fields Too Large", "text/plain; charset=utf-8", 31) +
                                "Request Header Fields Too Large";
  // This head has no end: the refusal comes from the size alone, before a closing blank line is
  // seen.
  EXPECT_EQ(http_exchange(s.port, "GET /list HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Pad: " + std::string(9000, 'a')),
            too_large);
  std::string fits = "GET /list HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Pad: ";
  // Pads the head to exactly 8192 bytes, the 4 being the two closing line breaks. This is the
  // largest head still served, and the blank line counts towards it.
  fits += std::string(8192 - fits.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 8192u);
  EXPECT_EQ(body_of(http_exchange(s.port, fits)), "[]");

  std::vector<int> held;
  // These connections send nothing and only occupy places. The checks that follow must finish
  // before the time limit drops them.
  for (int i = 0; i < 64; ++i) held.push_back(connect_loopback(s.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all 64 accepted
  // The connection over the limit gets a proper 503 and is not just closed. 33 characters cover
  // the status line and its carriage return.
  EXPECT_EQ(http_exchange(s.port, head).substr(0, 33), "HTTP/1.1 503 Service Unavailable\r");
  for (int fd : held) ::close(fd);
  std::string served;
  // The server notices the closed connections in its own time, so early attempts may still be
  // refused. Up to 50 tries, 50 ms apart, give it at least 2.5 seconds.
  for (int attempt = 0; attempt < 50 && body_of(served) != "[]"; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    served = get(s.port, "/list");
  }
  EXPECT_EQ(body_of(served), "[]");
}
