/*
 * Runs a local HTTP(S) server as a child process and creates the certificates it serves. The
 * constructor writes the routes file, starts the program and blocks until its first output line
 * names the ports, which url() and tls_url() then put into addresses. After that the test and the
 * server communicate through two files: set_routes() replaces the routes, and log() reads what the
 * server recorded.
 */
#include "support/standin.hpp"

#include <stdexcept>

#include "support/fake_core.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The arguments reach openssl unchanged, with no shell quoting. The list must not be empty,
// because the error text uses its first entry.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run(argv);
  if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

TestCertificates make_certificates() {
  const fs::path dir = env().tmp / "certs";
  fs::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "untrusted.pem",
                     dir / "untrusted.key"};
  // -nodes leaves the private keys without a passphrase, so openssl does not stop to ask for one.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  const std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";

  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(),
            {"-keyout", ca_key.string(), "-out", c.ca.string(), "-days", "3", "-subj", "/CN=Quorvi Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(ca);

  std::vector<std::string> req = {"req"};
  req.insert(req.end(), ec.begin(), ec.end());
  req.insert(req.end(), {"-keyout", c.key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  openssl(req);
  // By default x509 -req does not copy extensions from the request, so they come from this file.
  // Clients match the host against the names in it.
  write_file(ext, names + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", csr.string(), "-CA", c.ca.string(), "-CAkey", ca_key.string(), "-CAcreateserial",
           "-out", c.cert.string(), "-days", "3", "-extfile", ext.string()});

  std::vector<std::string> self = {"req", "-x509"};
  self.insert(self.end(), ec.begin(), ec.end());
  self.insert(self.end(), {"-keyout", c.untrusted_key.string(), "-out", c.untrusted_cert.string(), "-days", "3",
                           "-subj", "/CN=localhost", "-addext", names});
  // It carries the same names as the signed certificate, so a client that checks it fails on trust
  // and not on a host mismatch.
  openssl(self);
  return c;
}

// The temporary file sits in the same folder, so the rename swaps it in as one step and a reader
// sees either the old routes or the new ones, not half a file.
void write_atomically(const fs::path& path, const json& value) {
  const fs::path tmp = path.string() + ".tmp";
  write_file(tmp, value.dump(2), 0600);
  fs::rename(tmp, path);
}

}  // namespace

const TestCertificates& test_certificates() {
  // Built on the first call and shared afterwards. If openssl fails, the exception leaves the
  // static unset and the next call tries again.
  static const TestCertificates certs = make_certificates();
  return certs;
}

Standin::Standin(const json& routes, StandinOptions options) {
  static int counter = 0;
  // The counter gives each server its own folder, so routes and logs do not mix.
  dir_ = env().tmp / ("standin-" + std::to_string(++counter));
  fs::create_directories(dir_);
  routes_ = dir_ / "routes.json";
  log_ = dir_ / "log.jsonl";
  write_atomically(routes_, routes);
  std::vector<std::string> argv = {program("http-standin").string(), "--routes", routes_.string(), "--log",
                                   log_.string()};
  argv.insert(argv.end(), {"--listen", options.listen});
  host_ = options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
  if (options.http) argv.insert(argv.end(), {"--http", std::to_string(options.http_port)});
  if (options.https) {
    const TestCertificates& c = test_certificates();
    argv.insert(argv.end(), {"--https", std::to_string(options.https_port), "--cert",
                             (options.untrusted ? c.untrusted_cert : c.cert).string(), "--key",
                             (options.untrusted ? c.untrusted_key : c.key).string()});
  }
  child_ = std::make_unique<Child>(argv);
  const auto line = child_->read_line(std::chrono::seconds(10));
  if (!line) throw std::runtime_error("http-standin did not start: " + child_->err());
  const json ports = json::parse(*line);
  // A protocol missing from the line gets port -1.
  http_port_ = ports.value("http", -1);
  https_port_ = ports.value("https", -1);
}

// Defined here because the header only forward-declares Child, and unique_ptr needs the full type
// to delete it.
Standin::~Standin() = default;

std::string Standin::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(http_port_) + std::string(path);
}

std::string Standin::tls_url(std::string_view path) const {
  return "https://" + host_ + ":" + std::to_string(https_port_) + std::string(path);
}

void Standin::set_routes(const json& routes) const { write_atomically(routes_, routes); }

std::vector<json> Standin::log(std::string_view event) const { return read_json_lines(log_, event); }

}  // namespace quorvi::test
