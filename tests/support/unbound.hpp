#pragma once
// A private unbound for tests: its own config file in TMPDIR, run in the foreground
// (no chroot, no user change, no remote control, no root hints or trust anchors) and
// answering only its own static zone, so it never sends a query anywhere. It is killed
// when the object goes.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvi::test {

class Child;

struct UnboundOptions {
  std::string name = "unbound";   // folder under TMPDIR for its config and query log
  std::vector<int> ports;         // 127.0.0.1 ports it answers on
  bool udp = true;                // false: TCP only
  int https_port = 0;             // DNS over HTTPS on 127.0.0.1 with the test certificate
  std::string zone = "test.";     // static: names without records do not exist
  std::vector<std::string> data;  // records, e.g. "one.test. A 192.0.2.10"
};

class Unbound {
 public:
  explicit Unbound(UnboundOptions options);  // returns once it accepts TCP; throws if it cannot start
  ~Unbound();
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;
  // The questions it has logged so far, one line each ("... one.test. A IN").
  std::vector<std::string> queries() const;

 private:
  UnboundOptions options_;
  std::filesystem::path dir_;
  std::unique_ptr<Child> child_;
};

}  // namespace quorvi::test
