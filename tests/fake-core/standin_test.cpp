// The HTTP(S) stand-in: TLS with the CA made at test time, redirect chains across host
// names, answer sequences, streamed bodies with pauses, generated bodies and the
// request log. libcurl is the client, as it is for Quorvi's own downloads.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace {

using nlohmann::json;
using namespace quorvi::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The transfer result and the HTTP status are kept apart: `code` tells whether libcurl finished,
// and `status` stays 0 when no response line arrived.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long redirects = 0;
  std::string body, effective_url;
};

// The defaults let a test name just the fields it needs; designated initialisers must keep the
// order declared here.
struct FetchOptions {
  bool follow = false;
  std::string ca{};
  std::string post{};
  std::vector<std::string> headers{};
  long timeout_ms = 10000;
};

// libcurl may call this several times for one body, so it appends. Returning any number other than
// `size * n` would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Fetched fetch(const std::string& url, const FetchOptions& o = {}) {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty proxy string also switches off proxies taken from environment variables, which could
  // otherwise divert requests meant for the local server.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, o.follow ? 1L : 0L);
  if (!o.ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca.c_str());
  // Setting the fields turns the request into a POST. libcurl keeps just the pointer, so `o.post`
  // has to outlive `curl_easy_perform`, which it does as the caller's object.
  if (!o.post.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, o.post.c_str());
  curl_slist* headers = nullptr;
  // The append call returns the head of the list and starts a new one from null. The list must
  // stay alive until the transfer is over, so it is freed after it.
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &f.redirects);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The string belongs to the curl handle and is copied before the cleanup frees it.
  if (effective) f.effective_url = effective;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return f;
}

TEST(Standin, ServesHttpsWithTheTestCaAndRefusesTrustForTheUntrustedCertificate) {
  const json routes = json::array({{{"path", "/a"}, {"body", "secure"}}});
  Standin trusted(routes, {.http = false, .https = true});
  const Fetched ok = fetch(trusted.tls_url("/a"), {.ca = test_certificates().ca.string()});
  EXPECT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.body, "secure");
  // One fetch has been made so far, hence exactly one handshake. The ASSERT stops the test before
  // `handshakes[0]` could read an empty list.
  const auto handshakes = trusted.log("tls_handshake");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0]["ok"], true);
  EXPECT_EQ(trusted.log("request").at(0)["tls"], true);

  // The system store does not know the test CA.
  EXPECT_EQ(fetch(trusted.tls_url("/a")).code, CURLE_PEER_FAILED_VERIFICATION);

  Standin untrusted(routes, {.http = false, .https = true, .untrusted = true});
  const Fetched refused = fetch(untrusted.tls_url("/a"), {.ca = test_certificates().ca.string()});
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION);
  // The client gives up during the handshake, so no HTTP request is ever sent or logged.
  EXPECT_TRUE(untrusted.log("request").empty());
}

TEST(Standin, RedirectChainAcrossHostNames) {
  Standin s(
      json::array({{{"path", "/chain"}, {"redirect_chain", 3}, {"location", "http://localhost:{http_port}/final"}},
                   {{"path", "/final"}, {"body", "done"}},
                   {{"path", "/moved"}, {"redirect", "/final"}, {"status", 301}}}));
  // Three hops make four requests: `/chain`, `?hop=1`, `?hop=2`, then the location, whose
  // `{http_port}` is filled in with the server's own port.
  const Fetched f = fetch(s.url("/chain"), {.follow = true});
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.body, "done");
  EXPECT_EQ(f.redirects, 3);
  EXPECT_EQ(f.effective_url, "http://localhost:" + std::to_string(s.port()) + "/final");
  std::vector<std::string> targets;
  for (const json& r : s.log("request")) targets.push_back(r["target"]);
  EXPECT_EQ(targets, (std::vector<std::string>{"/chain", "/chain?hop=1", "/chain?hop=2", "/final"}));

  // Without `follow` the 301 itself is what the client reports.
  const Fetched moved = fetch(s.url("/moved"));
  EXPECT_EQ(moved.status, 301);
}

TEST(Standin, SequencesAndTheRequestLog) {
  // The object form carries a `default` answer beside the routes; it serves `/x` and `/post`
  // below, which match no route.
  Standin s({{"routes", {{{"path", "/seq"}, {"replies", {{{"status", 500}, {"body", "a"}}, {{"body", "b"}}}}}}},
             {"default", {{"status", 404}, {"body", "nothing here"}}}});
  EXPECT_EQ(fetch(s.url("/seq")).status, 500);
  EXPECT_EQ(fetch(s.url("/seq")).body, "b");
  EXPECT_EQ(fetch(s.url("/seq")).body, "b");  // the last answer repeats
  const Fetched missing = fetch(s.url("/x"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nothing here");

  // The given Content-Type replaces the form type libcurl would add to a POST by itself. The
  // request gets the 404 default, yet it is logged in full.
  fetch(s.url("/post"), {.post = "{\"stream\":true}", .headers = {"Content-Type: application/json", "X-B: 2"}});
  const json last = s.log("request").back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["body"], "{\"stream\":true}");
  const json headers = last["headers"];
  // Finds the first header with exactly this name. The log keeps headers as a list of name and
  // value pairs, so an index is a place in the sending order.
  const auto at = [&](std::string_view name) {
    for (size_t i = 0; i < headers.size(); ++i) {
      if (headers[i][0] == name) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(at("Content-Type"), at("X-B"));  // in the order sent

  // Replaces the routes of the running server, on the same port; the old answer sequence goes with
  // them.
  s.set_routes(json::array({{{"path", "/seq"}, {"body", "new"}}}));
  EXPECT_EQ(fetch(s.url("/seq")).body, "new");
}

TEST(Standin, StreamedAndGeneratedBodies) {
  Standin s(json::array({
      {{"path", "/sse"},
       {"headers", {{"Content-Type", "text/event-stream"}}},
       {"chunks", {"data: a\n\n", {{"pause_ms", 300}, {"data", "data: b\n\n"}}}}},
      {{"path", "/many"}, {"chunks", {{{"repeat", {{"count", 100}, {"size", 64}}}}}}},
      {{"path", "/yaml"}, {"yaml_bytes", 4096}, {"body", "rules:\n  - MATCH,DIRECT\n"}},
      {{"path", "/big"}, {"body_bytes", 1048577}},
      {{"path", "/silent"}, {"silent", true}},
  }));
  const auto began = Clock::now();
  const Fetched sse = fetch(s.url("/sse"));
  // Just a lower bound is checked, since a slow machine may take longer. The 300 ms pause comes
  // before the second chunk.
  EXPECT_GE(Clock::now() - began, 300ms);
  EXPECT_EQ(sse.body, "data: a\n\ndata: b\n\n");

  const Fetched many = fetch(s.url("/many"));
  // 100 pieces of 64 bytes give 6400. The last one starts at 99 * 64 = 6336, and `substr` would
  // throw if the body were shorter than that.
  ASSERT_EQ(many.body.size(), 6400u);
  EXPECT_TRUE(many.body.substr(99 * 64).starts_with("99:"));

  const Fetched yaml = fetch(s.url("/yaml"));
  EXPECT_EQ(yaml.body.size(), 4096u);
  // The given text comes first and a YAML comment fills the rest up to exactly 4096 bytes.
  EXPECT_TRUE(yaml.body.starts_with("rules:\n  - MATCH,DIRECT\n#"));
  EXPECT_EQ(fetch(s.url("/big")).body.size(), 1048577u);

  // The server never answers here, so the client's own 300 ms limit has to end the transfer.
  const Fetched silent = fetch(s.url("/silent"), {.timeout_ms = 300});
  EXPECT_EQ(silent.code, CURLE_OPERATION_TIMEDOUT);
}

}  // namespace

namespace {

// Each connection's `close` names the side that ended it: the peer when the client
// gives up on a stream that never ends.
TEST(HttpStandin, CloseEventsNameWhoEndedTheConnection) {
  Standin s(json::array({{{"path", "/done"}, {"body", "x"}, {"connection_close", true}},
                         {{"path", "/endless"}, {"chunks", json::array({"a"})}, {"end", false}}}));
  EXPECT_EQ(fetch(s.url("/done")).status, 200);
  EXPECT_EQ(fetch(s.url("/endless"), {.timeout_ms = 300}).code, CURLE_OPERATION_TIMEDOUT);
  std::vector<json> closes;
  // The server may log a close after the client's call has returned, so the log is polled for up
  // to 100 * 20 ms, about two seconds.
  for (int i = 0; i < 100 && closes.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    closes = s.log("close");
  }
  ASSERT_EQ(closes.size(), 2u);
  // After a closing answer either side may hang up first (the client has the whole
  // body); a stream that never ends is always ended by the peer.
  EXPECT_TRUE(closes[0]["ended_by"] == "server" || closes[0]["ended_by"] == "peer") << closes[0].dump();
  EXPECT_EQ(closes[1]["ended_by"], "peer");
  const auto requests = s.log("request");
  ASSERT_EQ(requests.size(), 2u);
  // `conn` ties the events of one connection together: the second request and the second close
  // both belong to `/endless`.
  EXPECT_EQ(requests[1]["conn"], closes[1]["conn"]);
}

}  // namespace
