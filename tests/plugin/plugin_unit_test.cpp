// The plugin's pieces that need no core: the two encodings, request building, stream
// URLs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "plugin/models/codec.hpp"
#include "plugin_support.hpp"

namespace {

using namespace quorvi;
using namespace quorvi::plugin;
using namespace std::chrono_literals;

TEST(PluginEncoding, PathSegmentsAndFormPairsDiffer) {
  struct Case {
    std::string_view text, segment, form;
  };
  const Case cases[] = {
      {"Auto Select", "Auto%20Select", "Auto+Select"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"a*b", "a%2Ab", "a*b"},
      {"my-prov_1.x~", "my-prov_1.x~", "my-prov_1.x%7E"},
      {"100%", "100%25", "100%25"},
      {"a+b?c=d&e", "a%2Bb%3Fc%3Dd%26e", "a%2Bb%3Fc%3Dd%26e"},
      {"日本", "%E6%97%A5%E6%9C%AC", "%E6%97%A5%E6%9C%AC"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_path_segment(c.text), c.segment) << c.text;
    EXPECT_EQ(encode_form(c.text), c.form) << c.text;
  }
}

// The debug form names carry in log lines (the group's fixed node) and decoding errors.
TEST(PluginEncoding, DebugStringsEscapeQuotesAndControlCharacters) {
  struct Case {
    std::string_view text, debug;
  };
  const Case cases[] = {
      {"N1", R"("N1")"},
      {"日本 \"x\"", R"("日本 \"x\"")"},
      {"a\\b\n\r\t", R"("a\\b\n\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\0\u{1}\u{1f}\u{7f}")"},
  };
  for (const Case& c : cases) {
    std::string out;
    plugin::models::codec::append_debug_string(out, c.text);
    EXPECT_EQ(out, c.debug);
  }
}

Mihomo client(Protocol protocol) {
  Mihomo m;
  m.protocol = protocol;
  m.host = "127.0.0.1";
  m.port = 9090;
  m.socket_path = "/tmp/x.sock";
  return m;
}

TEST(PluginRequest, UrlHeadersAndLimitPerProtocol) {
  Mihomo ipc = client(Protocol::Ipc);
  ipc.secret = "s";
  ipc.host.reset();
  for (std::string_view path : {"/version", "version", "//version"}) {
    auto b = ipc.build_request("GET", path);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->request().url, "http://localhost/version");
    EXPECT_EQ(b->request().target, "/version");
    // The socket route never sends the secret.
    EXPECT_EQ(b->request().headers, (HeaderList{{"Host", "localhost"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(b->request().timeout, Duration(5s));
  }

  Mihomo tcp = client(Protocol::Tcp);
  tcp.port.reset();
  tcp.host = "10.1.2.3";
  auto b = tcp.build_request("GET", "/configs");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->request().url, "http://10.1.2.3:9090/configs");
  EXPECT_EQ(b->request().headers.front(), (std::pair<std::string, std::string>{"Host", "localhost"}));
  EXPECT_EQ(b->request().headers.size(), 2u);  // no secret: no Authorization

  tcp.secret = "";
  b = tcp.build_request("GET", "/configs");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->request().headers.back(), (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
}

TEST(PluginRequest, QueriesAreFormEncodedAfterAPathsOwnQuery) {
  Mihomo ipc = client(Protocol::Ipc);
  auto b = ipc.build_request("GET", "/proxies/a%20b/delay");
  ASSERT_TRUE(b);
  b->query("timeout", "1500").query("url", "http://x/?q=1 2~*");
  EXPECT_EQ(b->request().url, "http://localhost/proxies/a%20b/delay?timeout=1500&url=http%3A%2F%2Fx%2F%3Fq%3D1+2%7E*");
  b = ipc.build_request("GET", "/group/G/delay?url=u%20v&timeout=0");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->request().target, "/group/G/delay?url=u%20v&timeout=0");
}

TEST(PluginRequest, FailuresInTheirOrder) {
  struct Case {
    Protocol protocol;
    std::optional<std::string> host, secret;
    std::string_view method;
    std::string text;
  };
  const Case cases[] = {
      {Protocol::Tcp, std::nullopt, std::nullopt, "HEAD", "I/O error: missing external host"},
      {Protocol::Tcp, "127.0.0.1", "a\nb", "HEAD", "failed to parse header value"},
      {Protocol::Tcp, "127.0.0.1", "a\x7f", "GET", "failed to parse header value"},
      {Protocol::Tcp, "127.0.0.1", "s\xc3\xa9", "OPTIONS", "The OPTIONS method not supported"},
      {Protocol::Ipc, std::nullopt, "a\nb", "HEAD", "The HEAD method not supported"},
  };
  for (const Case& c : cases) {
    Mihomo m = client(c.protocol);
    m.host = c.host;
    m.secret = c.secret;
    auto b = m.build_request(c.method, "/version");
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(b.error().text(), c.text);
  }
}

TEST(PluginRequest, SendFailsWithoutSocketPathOrWithAnUnusableHost) {
  boost::asio::io_context io;
  Mihomo ipc = client(Protocol::Ipc);
  ipc.socket_path.reset();
  Mihomo tcp = client(Protocol::Tcp);
  tcp.host = "bad host";
  auto ipc_b = ipc.build_request("GET", "/version");
  auto tcp_b = tcp.build_request("GET", "/version");
  ASSERT_TRUE(ipc_b && tcp_b);
  auto f1 = boost::asio::co_spawn(io, ipc.send_by_protocol(std::move(*ipc_b)), boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(io, tcp.send_by_protocol(std::move(*tcp_b)), boost::asio::use_future);
  io.run();
  EXPECT_EQ(f1.get().error().text(), "I/O error: missing socket path");
  EXPECT_EQ(f2.get().error().text(), "builder error");
}

TEST(PluginRequest, StreamUrls) {
  Mihomo tcp = client(Protocol::Tcp);
  tcp.secret = "s&x y";
  EXPECT_EQ(tcp.get_websocket_url("/traffic").value(), "ws://127.0.0.1:9090/traffic?token=s%26x%20y");
  tcp.secret.reset();
  tcp.port.reset();
  EXPECT_EQ(tcp.get_websocket_url("logs").value(), "ws://127.0.0.1:9090/logs?token=");
  tcp.host.reset();
  EXPECT_EQ(tcp.get_websocket_url("/logs").error().text(), "I/O error: missing external host");
  EXPECT_EQ(client(Protocol::Ipc).get_websocket_url("//memory").value(), "ws://localhost/memory");
}

}  // namespace
