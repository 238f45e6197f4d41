// The converter's downloads (fetchUrl, creation from an address, addToConfig) against
// the HTTP(S) stand-in, and addToConfig's save into the profile store.
#include <gtest/gtest.h>

#include <filesystem>

#include "converter_test_util.hpp"
#include "loopback_client.hpp"
#include "support/compat_driver.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

using namespace quorvi::test;
using namespace quorvi::converter::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// 16 MiB, or 16777216 bytes. The limit is inclusive: a body of exactly this size passes and one
// byte more is refused.
constexpr std::size_t kLimit = 16u << 20;
// An oversized body is a failed call with `err`, whereas an HTTP error status comes back as `ok`
// with `success` false.
const std::string kTooLarge = R"({"err":"订阅文件超过 16 MiB，请检查下载地址"})";

// The HTTPS server uses a certificate from the test CA, so the program under test has to be told
// about that CA through its environment before it starts.
DriverOptions trusting_test_ca() {
  DriverOptions options;
  options.env["QUORVI_TEST_CA_FILE"] = test_certificates().ca.string();
  return options;
}

// Returns the first header spelled exactly "User-Agent", or nothing if the request had none.
std::optional<std::string> user_agent(const json& request) {
  for (const auto& h : request["headers"]) {
    if (h[0] == "User-Agent") return h[1].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

TEST(ConverterDownloads, FetchUrl) {
  // `/big` and `/full` sit on either side of the size limit, one byte over it and exactly on it.
  Standin s(json::array({{{"path", "/x"}, {"body", "hello"}},
                         {{"path", "/gone"}, {"status", 404}, {"body", "not here"}},
                         {{"path", "/big"}, {"body_bytes", kLimit + 1}},
                         {{"path", "/full"}, {"body_bytes", kLimit}}}),
            {.http = true, .https = true});
  CompatDriver d(trusting_test_ca());
  const std::string tls = "127.0.0.1:" + std::to_string(s.tls_port());
  // Without a scheme: HTTPS, with the converter's User-Agent.
  EXPECT_EQ(d.call("converter.fetchUrl", json::array({" " + tls + "/x "}).dump()),
            R"({"ok":{"content":"hello","success":true}})");
  // ASSERT stops the test here if nothing was logged, so the next lines do not index into an empty
  // list.
  ASSERT_EQ(s.log("request").size(), 1u);
  EXPECT_EQ(s.log("request")[0]["tls"], true);
  EXPECT_EQ(user_agent(s.log("request")[0]), "Quorvi-Converter/1.0");

  // A saved User-Agent is sent untrimmed; a blank one falls back.
  d.call("converter.saveSettings", R"([{"userAgent":" My UA "}])");
  // The same method is reachable under two spellings, dotted and with a colon, and both must read
  // the saved settings.
  d.call("converter:fetch-url", json::array({s.url("/x")}).dump());
  d.call("converter.saveSettings", R"([{"userAgent":"   "}])");
  d.call("converter:fetch-url", json::array({s.url("/x")}).dump());
  const auto requests = s.log("request");
  ASSERT_EQ(requests.size(), 3u);
  // The raw request is searched because a parsed header value may have lost its outer spaces. The
  // two spaces after the colon are the separator and the value's own first one.
  EXPECT_NE(requests[1]["raw"].get<std::string>().find("\r\nUser-Agent:  My UA \r\n"), std::string::npos);
  EXPECT_EQ(user_agent(requests[2]), "Quorvi-Converter/1.0");

  // A missing address and one of nothing but white space get the same reply, before any request is
  // made.
  expect_lines({
      {method_line("converter.fetchUrl", "[]"), R"({"ok":{"error":"URL 不能为空","success":false}})"},
      {method_line("converter.fetchUrl", R"([" \t"])"), R"({"ok":{"error":"URL 不能为空","success":false}})"},
      {method_line("converter.fetchUrl", json::array({s.url("/gone")}).dump()),
       R"({"ok":{"error":"HTTP 404","status":404,"success":false}})"},
      {method_line("converter.fetchUrl", json::array({s.url("/big")}).dump()), kTooLarge},
  });
  // The length is compared to avoid printing 16 MiB on failure. It is the body plus the bare reply
  // around it, so each byte of the body must take up one character in the JSON.
  const std::string full = d.call("converter.fetchUrl", json::array({s.url("/full")}).dump());
  EXPECT_EQ(full.size(), kLimit + std::string(R"({"ok":{"content":"","success":true}})").size());

  // Transport failures are failed calls with the client's text.
  const std::string refused =
      d.call("converter.fetchUrl", json::array({"http://127.0.0.1:" + std::to_string(free_port())}).dump());
  // An empty message would make a reply of 10 characters, so a length above 12 shows that the
  // client's text is really in it.
  EXPECT_TRUE(refused.starts_with(R"({"err":")") && refused.size() > 12) << refused;
  // The count is taken before the bad header is saved, so that the check at the end can tell
  // whether another request went out.
  const std::size_t sent = s.log("request").size();
  d.call("converter.saveSettings", R"([{"userAgent":"bad\r\nX-Injected: 1"}])");
  EXPECT_TRUE(d.call("converter.fetchUrl", json::array({s.url("/x")}).dump()).starts_with(R"({"err":)"));
  EXPECT_EQ(s.log("request").size(), sent);  // the header with a line break was never sent
}

TEST(ConverterDownloads, CreationRefusalsStoreNothing) {
  // The 404 reply carries valid links on purpose: the refusal has to come from the status, not
  // from an unreadable body.
  Standin s(json::array({{{"path", "/gone"}, {"status", 404}, {"body", fixture_links()}},
                         {{"path", "/big"}, {"body_bytes", kLimit + 1}},
                         {{"path", "/links.txt"}, {"body", fixture_links()}}}));
  CompatDriver d;
  const int port = free_port();
  // The port is saved before the first creation, because that call brings the local server up on
  // it.
  d.call("converter.saveSettings", args_of({{"port", port}}));
  EXPECT_EQ(d.call("converter.createSubscription", args_of({{"id", "a"}, {"sourceUrl", s.url("/gone")}})),
            R"({"ok":{"error":"HTTP 404","status":404,"success":false}})");
  EXPECT_EQ(d.call("converter.createSubscription", args_of({{"id", "a"}, {"sourceUrl", s.url("/big")}})), kTooLarge);
  // Neither refused creation may leave a record file behind.
  EXPECT_TRUE(fs::is_empty(records_dir()));
  // The server runs even though both creations were refused, and its list is empty.
  EXPECT_NE(d.call("converter.serverStatus").find(R"("isRunning":true)"), std::string::npos);
  EXPECT_EQ(body_of(get(port, "/list")), "[]");

  // A blank or null source text gives way to the address; one under `url` is not recorded.
  d.call("converter.createSubscription",
         args_of({{"id", "b"}, {"sourceContent", "  "}, {"input", "x"}, {"url", s.url("/links.txt")}}));
  const json record = json::parse(read_file(records_dir() / "b.json"));
  // Eight nodes show that the downloaded fixture was used and not the "x" under `input`.
  EXPECT_EQ(record["proxyCount"], 8);
  EXPECT_EQ(record["sourceUrl"], nullptr);
}

TEST(ConverterDownloads, AddToConfig) {
  // `/remote` is the one address here that downloads successfully; `/gone` fails with its status.
  Standin s(json::array({{{"path", "/remote"}, {"body", "proxies: []\n"}}, {{"path", "/gone"}, {"status", 404}}}));
  CompatDriver d;
  d.call("converter.saveSettings", args_of({{"port", free_port()}}));
  d.call("converter.createSubscription", args_of({{"id", "t1"}, {"content", fixture_links()}}));
  // The stored text is kept now because the record is deleted further down, and the exported file
  // is compared with it.
  const std::string stored = json::parse(read_file(records_dir() / "t1.json"))["content"];

  // A loopback address (any host) is read from the store, never fetched.
  EXPECT_EQ(d.call("converter.addToConfig", args_of({{"url", s.url("/sub/t1?x")}, {"name", "X"}})),
            R"({"ok":{"filePath":"quorvi-db://X.yaml","success":true}})");
  // The address points at the running test server, so an empty log proves that the text came from
  // the store. The query "?x" did not get in the way of finding the record.
  EXPECT_TRUE(s.log("request").empty());
  EXPECT_EQ(read_file(quorvi::test::app_data_dir() / "exported-configs" / "X.yaml"), stored);
  EXPECT_EQ(d.call("converter.deleteSubscription", R"(["t1"])"), R"({"ok":{"success":true}})");
  // With the record gone the same address fails. It does not fall back to a download.
  EXPECT_EQ(d.call("converter.addToConfig", args_of({{"url", s.url("/sub/t1")}, {"name", "X"}})),
            R"({"err":"订阅转换结果不存在"})");

  // `content` counts as soon as it is present: being blank it is refused, and the valid address
  // beside it is not tried.
  EXPECT_EQ(d.call("converter:add-to-config", args_of({{"content", "   "}, {"url", s.url("/remote")}})),
            R"({"ok":{"error":"转换结果为空，无法添加到配置","success":false}})");
  EXPECT_EQ(d.call("converter:add-to-config", "[]"),
            R"({"ok":{"error":"转换结果为空，无法添加到配置","success":false}})");
  EXPECT_EQ(d.call("converter.addToConfig", args_of({{"url", s.url("/gone")}})),
            R"({"ok":{"error":"HTTP 404","status":404,"success":false}})");
  // Another address is downloaded with the converter's User-Agent; no name: "Converted".
  EXPECT_EQ(d.call("converter.addToConfig", args_of({{"url", s.url("/remote")}})),
            R"({"ok":{"filePath":"quorvi-db://Converted.yaml","success":true}})");
  const auto requests = s.log("request");
  // Two requests, `/gone` and then `/remote`, confirm that the calls on stored records and the one
  // with blank content sent nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(user_agent(requests[1]), "Quorvi-Converter/1.0");
}
