// The HTTP client and the subscription download against the local HTTP(S) stand-in and
// a real HTTP proxy (tinyproxy): request shape, limits, redirects, credentials, TLS
// with both implementations, routes and retries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "net/curl_api.hpp"
#include "net/http_client.hpp"
#include "local_proxy.hpp"
#include "profiles/subscription_download.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

using nlohmann::json;
using namespace quorvi;
using namespace quorvi::profiles::subscription_download;
using quorvi::test::Standin;

namespace {

const std::string kConfig = "proxies: []\nrules: []\n";

void trust_test_ca() { ::setenv("QUORVI_TEST_CA_FILE", test::test_certificates().ca.c_str(), 1); }

std::expected<Downloaded, std::string> fetch(const std::string& url, const std::vector<Route>& routes = {std::nullopt},
                                             const Limits& limits = {}) {
  DownloadControl control(limits.deadline);
  return download(url, routes, "clash.meta", control, limits);
}

std::string error_of(const std::expected<Downloaded, std::string>& r) { return r ? "ok" : r.error(); }

// The header names of a logged request, in order.
std::vector<std::string> header_names(const json& request) {
  std::vector<std::string> names;
  for (const auto& h : request["headers"]) names.push_back(h[0]);
  return names;
}

std::optional<std::string> header(const json& request, std::string_view name) {
  for (const auto& h : request["headers"])
    if (h[0] == name) return h[1].get<std::string>();
  return std::nullopt;
}

}  // namespace

TEST(Download, SendsExactlyTheSubscriptionHeadersAndReturnsConfigAndHeaders) {
  Standin s(json::array({{{"path", "/ok"},
                          {"body", kConfig},
                          {"headers", {{"subscription-userinfo", "upload=1024; download=2048; total=10240"}}}}}));
  auto r = fetch(s.url("/ok"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "proxies: []\nrules: []");
  EXPECT_THAT(r->headers, testing::Contains(std::pair<std::string, std::string>(
                              "subscription-userinfo", "upload=1024; download=2048; total=10240")));
  const auto requests = s.log("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(header_names(requests[0]), testing::ElementsAre("Host", "User-Agent", "Accept"));
  EXPECT_EQ(header(requests[0], "User-Agent"), "clash.meta");
  EXPECT_EQ(header(requests[0], "Accept"), "application/yaml, text/yaml, text/plain, */*");
}

TEST(Download, FailuresHaveTheirMessagesAndStopWhereTheyMust) {
  Standin s(json::array({
      {{"path", "/404"}, {"status", 404}, {"body", "gone"}},
      {{"path", "/401"}, {"status", 401}},
      {{"path", "/418"}, {"status", 418}},
      {{"path", "/429"}, {"status", 429}},
      {{"path", "/599"}, {"status", 599}},
      {{"path", "/big"}, {"yaml_bytes", kMaxBody + 1}},
      {{"path", "/exact"}, {"yaml_bytes", kMaxBody}},
      {{"path", "/loop"}, {"redirect_chain", 11}, {"location", "/ok"}},
      {{"path", "/ten"}, {"redirect_chain", 10}, {"location", "/ok"}},
      {{"path", "/ok"}, {"body", kConfig}},
      {{"path", "/latin1"}, {"body_b64", "cHJveGllczogW10g6Q=="}},
      {{"path", "/page"}, {"body", "<!DOCTYPE html><html></html>"}},
      {{"path", "/empty"}, {"body", ""}},
      {{"path", "/reset"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nproxies"}},
  }));
  struct Case {
    std::string path;
    std::string message;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"/404", "订阅链接不存在或已失效（HTTP 404 Not Found）", 1},
      {"/401", "订阅服务器拒绝访问（HTTP 401 Unauthorized），请检查订阅是否失效、请求头或服务器访问限制", 1},
      {"/418", "订阅服务器返回 HTTP 418 I'm a teapot", 1},
      {"/429", "订阅服务器请求频率限制（HTTP 429），请稍后重试", 1},
      {"/599", "订阅服务器返回 HTTP 599 <unknown status code>", 1},  // 5xx with no other route: final
      {"/big", std::string(kTooLarge), 1},
      {"/exact", "ok", 1},
      {"/loop", std::string(kRedirects), 11},
      {"/ten", "ok", 11},
      {"/latin1", std::string(kNotUtf8), 1},
      {"/page", "订阅返回了网页或验证页面，请检查订阅链接与 User-Agent", 1},
      {"/empty", "配置内容为空", 1},
      {"/reset", std::string(kReset), 2},  // both TLS passes over the one route
  };
  for (const auto& c : cases) {
    const std::size_t before = s.log("request").size();
    EXPECT_EQ(error_of(fetch(s.url(c.path))), c.message) << c.path;
    EXPECT_EQ(s.log("request").size() - before, c.requests) << c.path;
  }
  // Refused connections count as connect failures, whatever words the address holds.
  EXPECT_EQ(error_of(fetch("http://127.0.0.1:1/ssl/tls")), kConnect);
}

TEST(Download, CredentialsGoAsBasicAuthAndNeverToAnotherHost) {
  Standin s(json::array(
      {{{"path", "/ok"}, {"body", kConfig}}, {{"path", "/away"}, {"redirect", "http://localhost:{http_port}/ok"}}}));
  const std::string port = std::to_string(s.port());
  ASSERT_TRUE(fetch("http://u:p@127.0.0.1:" + port + "/ok"));
  ASSERT_TRUE(fetch("http://u%40x:p%3A@127.0.0.1:" + port + "/away"));
  ASSERT_TRUE(fetch("http://:secret@127.0.0.1:" + port + "/ok"));
  const auto requests = s.log("request");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(header(requests[0], "Authorization"), "Basic dTpw");
  EXPECT_EQ(header(requests[1], "Authorization"), "Basic dUB4OnA6");  // "u@x:p:"
  EXPECT_EQ(header(requests[2], "Authorization"), std::nullopt);      // the redirect to localhost
  EXPECT_EQ(header(requests[3], "Authorization"), std::nullopt);      // a password alone
  for (const auto& r : requests) EXPECT_EQ(r["raw"].get<std::string>().find("secret"), std::string::npos);
}

TEST(Download, TlsWithTheTestCaOverBothImplementationsAndThroughTheProxy) {
  trust_test_ca();
  Standin s(json::array({{{"path", "/ok"}, {"body", kConfig}}}), {.http = true, .https = true});
  test::LocalProxy proxy;
  ASSERT_TRUE(fetch(s.tls_url("/ok"))) << "linked";
  DownloadControl control(std::chrono::seconds(20));
  auto second = attempt(std::nullopt, "clash.meta", s.tls_url("/ok"), true, control);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_STREQ(second_tls_api().label, "gnutls");
  auto tunnelled = attempt(proxy.url(), "clash.meta", s.tls_url("/ok"), false, control);
  ASSERT_TRUE(tunnelled) << tunnelled.error().message;
  auto proxied = attempt(proxy.url(), "clash.meta", s.url("/ok"), true, control);
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ(s.log("tls_handshake").size(), 3u);
}

TEST(Download, UntrustedCertificateFailsAfterTwoHandshakes) {
  trust_test_ca();
  Standin s(json::array({{{"path", "/ok"}, {"body", kConfig}}}), {.http = false, .https = true, .untrusted = true});
  EXPECT_EQ(error_of(fetch(s.tls_url("/ok"))), kTls);
  EXPECT_EQ(s.log("tls_handshake").size(), 2u);
  EXPECT_TRUE(s.log("request").empty());
}

TEST(Download, ServerErrorTriesOneOtherRouteAfterAPause) {
  Standin s(json::array({{{"path", "/flaky"}, {"replies", {{{"status", 503}}, {{"body", kConfig}}}}},
                         {{"path", "/down"}, {"status", 502}}}));
  test::LocalProxy proxy;
  auto r = fetch(s.url("/flaky"), {std::nullopt, proxy.url()});
  ASSERT_TRUE(r) << r.error();
  auto requests = s.log("request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1]["ms"].get<std::int64_t>() - requests[0]["ms"].get<std::int64_t>(), 150);
  EXPECT_TRUE(header(requests[1], "Via").has_value());  // the second came through the proxy

  // The extra attempt's outcome is final, success or not.
  EXPECT_EQ(error_of(fetch(s.url("/down"), {proxy.url(), std::nullopt})), "订阅服务器返回 HTTP 502 Bad Gateway");
  EXPECT_EQ(s.log("request").size(), 4u);
  // Routes that are the same count once.
  EXPECT_EQ(error_of(fetch(s.url("/down"), {std::nullopt, std::nullopt})), "订阅服务器返回 HTTP 502 Bad Gateway");
  EXPECT_EQ(s.log("request").size(), 5u);
}

TEST(Download, EveryRouteAndPassIsTriedBeforeTheLastErrorWins) {
  test::LocalProxy proxy;
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/s";
  // Direct: refused at once, on both passes. Through the proxy: the proxy's own 500,
  // final when no other route exists, else one more attempt over the other route.
  EXPECT_EQ(error_of(fetch(dead, {std::nullopt})), kConnect);
  EXPECT_EQ(error_of(fetch(dead, {proxy.url()})), "订阅服务器返回 HTTP 500 Internal Server Error");
  EXPECT_EQ(error_of(fetch(dead, {std::nullopt, proxy.url()})), kConnect);
  EXPECT_EQ(error_of(fetch(dead, {})), kDownloadFailed);
}

TEST(Download, SilentServerEndsAtTheDeadline) {
  Standin s(json::array({{{"path", "/silent"}, {"silent", true}}}));
  test::LocalProxy proxy;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(fetch(s.url("/silent"), {std::nullopt, proxy.url()})), kDeadline);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::seconds(44));
  EXPECT_LE(elapsed, std::chrono::seconds(47));
  EXPECT_EQ(s.log("request").size(), 3u);  // direct, proxy, then direct again in the second pass
}

// Recognition of a body nested just within the reader's limit costs libyaml time per
// token in proportion to the nesting (here some ten seconds): the download's deadline
// ends it as it ends a transfer.
TEST(Download, TheDeadlineCoversRecognitionOfTheBody) {
  std::string body = "a: " + std::string(999, '[');
  for (int i = 0; i < 1'000'000; ++i) body += "x,";
  body += "x" + std::string(999, ']') + "\n";
  Standin s(json::array({{{"path", "/deep"}, {"body", body}}}));
  Limits limits;
  limits.deadline = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(fetch(s.url("/deep"), {std::nullopt}, limits)), kDeadline);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(Download, CancellingEndsARunningDownloadAtOnce) {
  Standin s(json::array({{{"path", "/silent"}, {"silent", true}}}));
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel_all_downloads();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(fetch(s.url("/silent"))), kDeadline);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  canceller.join();
}

TEST(Download, AttemptTimeLimitMovesToTheNextRoute) {
  Standin s(json::array({{{"path", "/slow"}, {"replies", {{{"silent", true}}, {{"body", kConfig}}}}}}));
  Limits limits;
  limits.attempt = std::chrono::milliseconds(600);
  auto r = fetch(s.url("/slow"), {std::nullopt}, limits);
  ASSERT_TRUE(r) << r.error();  // the second TLS pass got the answer
  EXPECT_EQ(s.log("request").size(), 2u);
}

TEST(Download, AddressNormalisation) {
  struct Case {
    std::string input;
    std::string expected;  // the address, or "err:" and the message
  };
  const std::vector<Case> cases = {
      {" \xEF\xBB\xBF\xEF\xBB\xBF 'https://example.com/sub' ", "https://example.com/sub"},
      {"example.com/api/sub", "https://example.com/api/sub"},
      {"HTTPS://Example.COM/a", "https://example.com/a"},
      {"   ", "err:请输入订阅链接"},
      {"https://exa mple.com/", "err:订阅链接格式无效"},
      {"clash://install-config?url=https%3A%2F%2Fh.example%2Fs%3Ftoken%3D1", "https://h.example/s?token=1"},
      {"quorvi://install-config?name=x&url=http://h.example/s", "http://h.example/s"},
      {"clash://install-config?name=x", "err:导入链接缺少 url 参数"},
      {"clash://install-config?url=h.example%2Fs", "err:导入链接中的订阅地址无效"},
      {"clash://install-config?url=clash%3A%2F%2Fi%3Furl%3Dhttps%3A%2F%2Fh.example",
       "err:订阅地址需使用 HTTP 或 HTTPS"},
      {"ftp://h.example/s", "err:订阅地址需使用 HTTP 或 HTTPS"},
      {"https://h.example/api/sub&token=abc#frag", "https://h.example/api/sub?token=abc"},
      {"https://h.example/a&b?c=d#frag", "https://h.example/a&b?c=d"},
  };
  for (const auto& c : cases) {
    auto r = normalize_url(c.input);
    EXPECT_EQ(r ? *r : "err:" + r.error(), c.expected) << c.input;
  }
}

TEST(Download, TransportFailureClassifiesByCode) {
  struct Case {
    int code;
    std::string_view message;
    RetryClass retry;
  };
  const std::vector<Case> cases = {
      {35, kTls, RetryClass::NextRoute},     {60, kTls, RetryClass::NextRoute},    {91, kTls, RetryClass::NextRoute},
      {28, kTimeout, RetryClass::NextRoute}, {6, kConnect, RetryClass::NextRoute}, {7, kConnect, RetryClass::NextRoute},
      {3, kBadRequest, RetryClass::Stop},    {43, kBadRequest, RetryClass::Stop},  {47, kRedirects, RetryClass::Stop},
      {56, kReset, RetryClass::NextRoute},   {18, kReset, RetryClass::NextRoute}};
  for (const auto& c : cases) {
    const auto e = transport_failure(
        net::http_client::Error{net::http_client::ErrorKind::transport, c.code, "ssl tls certificate"});
    EXPECT_EQ(e.message, c.message) << c.code;
    EXPECT_EQ(e.retry, c.retry) << c.code;
  }
  EXPECT_EQ(transport_failure(net::http_client::Error{net::http_client::ErrorKind::too_large, 23, ""}).message,
            kTooLarge);
}

TEST(HttpClient, BodiesLimitsCallbacksAndRefusedHeaders) {
  Standin s(json::array({{{"path", "/echo"}, {"method", "POST"}, {"body", "posted"}},
                         {{"path", "/chunks"}, {"chunks", {"ab", "cd", "ef"}}},
                         {{"path", "/gone"}, {"status", 404}, {"body", std::string(5000, 'x')}}}));
  net::http_client::Request post;
  post.method = "POST";
  post.url = s.url("/echo");
  post.body = "a=1";
  post.headers = {{"X-Empty", ""}};
  auto r = net::http_client::perform(post);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "posted");
  const auto logged = s.log("request").back();
  EXPECT_EQ(logged["body"], "a=1");
  EXPECT_EQ(header(logged, "X-Empty"), "");

  std::string streamed;
  net::http_client::Request get;
  get.url = s.url("/chunks");
  get.on_body = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  ASSERT_TRUE(net::http_client::perform(get));
  EXPECT_EQ(streamed, "abcdef");
  get.on_body = nullptr;
  get.body_limit = 6;
  EXPECT_TRUE(net::http_client::perform(get));
  get.body_limit = 5;
  EXPECT_EQ(net::http_client::perform(get).error().kind, net::http_client::ErrorKind::too_large);

  net::http_client::Request gone;
  gone.url = s.url("/gone");
  gone.on_head = [](const net::http_client::ResponseHead& head) { return head.status < 400; };
  auto skipped = net::http_client::perform(gone);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, 404);
  EXPECT_TRUE(skipped->body_skipped);
  EXPECT_TRUE(skipped->body.empty());

  net::http_client::Request bad;
  bad.url = s.url("/echo");
  bad.headers = {{"X-Test", "a\r\nInjected: 1"}};
  EXPECT_EQ(net::http_client::perform(bad).error().kind, net::http_client::ErrorKind::invalid_request);
  const std::size_t before = s.log("request").size();
  bad.headers = {{"Bad Name", "x"}};
  EXPECT_EQ(net::http_client::perform(bad).error().kind, net::http_client::ErrorKind::invalid_request);
  EXPECT_EQ(s.log("request").size(), before);
}

TEST(HttpClient, EnvironmentProxiesAreIgnored) {
  Standin s(json::array({{{"path", "/ok"}, {"body", "x"}}}));
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  net::http_client::Request get;
  get.url = s.url("/ok");
  auto r = net::http_client::perform(get);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "x");
}

TEST(HttpClient, TestEndpointsOverrideByName) {
  EXPECT_EQ(net::http_client::endpoint("release", "https://example.com/r"), "https://example.com/r");
  ::setenv("QUORVI_TEST_ENDPOINTS", R"({"release":"http://127.0.0.1:9/r","x":5})", 1);
  EXPECT_EQ(net::http_client::endpoint("release", "https://example.com/r"), "http://127.0.0.1:9/r");
  EXPECT_EQ(net::http_client::endpoint("x", "d"), "d");
  EXPECT_EQ(net::http_client::reason_phrase(404), "Not Found");
  EXPECT_EQ(net::http_client::url_host("http://u:p@H.example:8/x"), "h.example");
  EXPECT_EQ(net::http_client::url_host("local:imported"), std::nullopt);
}
