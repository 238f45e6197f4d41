#pragma once
// The local HTTP(S) stand-in (build/http-standin) from tests: certificates made at test
// time, a running server with its routes, its port and its log. The route language is
// described in tests/fake-core/README.md.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::test {

class Child;

struct TestCertificates {
  std::filesystem::path ca;              // the test CA (give this to the client as its CA file)
  std::filesystem::path cert, key;       // server certificate signed by the CA, for 127.0.0.1 and localhost
  std::filesystem::path untrusted_cert;  // self-signed, same names: no CA vouches for it
  std::filesystem::path untrusted_key;
};

// Made once per test process under $TMPDIR/certs (openssl with argument vectors).
const TestCertificates& test_certificates();

struct StandinOptions {
  bool http = true;
  bool https = false;
  bool untrusted = false;            // serve the self-signed certificate instead of the CA-signed one
  std::string listen = "127.0.0.1";  // the address to listen on (an IPv4 or IPv6 literal)
  int http_port = 0;                 // 0: a free port
  int https_port = 0;                // 0: a free port
};

class Standin {
 public:
  // `routes`: an array of routes, or {"routes": [...], "default": reply}.
  explicit Standin(const nlohmann::json& routes, StandinOptions options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return http_port_; }
  int tls_port() const { return https_port_; }
  std::string url(std::string_view path) const;      // http://LISTEN:PORT/path
  std::string tls_url(std::string_view path) const;  // https://LISTEN:PORT/path

  void set_routes(const nlohmann::json& routes) const;  // atomic; used from the next request on
  std::vector<nlohmann::json> log(std::string_view event = {}) const;
  const std::filesystem::path& log_path() const { return log_; }

 private:
  std::filesystem::path dir_, routes_, log_;
  std::string host_;  // as written in addresses
  std::unique_ptr<Child> child_;
  int http_port_ = -1, https_port_ = -1;
};

}  // namespace quorvi::test
