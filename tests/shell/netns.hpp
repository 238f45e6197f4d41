// Network namespaces for the window tests that need a network of their own (root only):
// the `ip` runner, the probe that tells whether namespaces can be made here, and a pair
// of namespaces joined by a veth link. Names carry the test's PID, since CTest runs
// tests in parallel.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/test_env.hpp"

namespace quorvi::test {

inline const std::string kIp = "/usr/sbin/ip";

inline bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kIp};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run(argv);
  EXPECT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
  return r.status == 0;
}

inline bool can_make_namespaces() {
  if (::geteuid() != 0) return false;
  const std::string probe = "qv-probe-" + std::to_string(::getpid());
  if (run({kIp, "netns", "add", probe}).status != 0) return false;
  run({kIp, "netns", "del", probe});
  return true;
}

// A (SUBNET.1/24) and B (SUBNET.2/24) on a veth pair, optionally each with a default
// route on the link.
class NamespacePair {
 public:
  NamespacePair(const std::string& prefix, const std::string& subnet, bool default_route) {
    const std::string id = std::to_string(::getpid());
    a_ = prefix + "-a-" + id;
    b_ = prefix + "-b-" + id;
    const std::string va = prefix + "a" + id, vb = prefix + "b" + id;
    ip({"netns", "add", a_});
    ip({"netns", "add", b_});
    ip({"link", "add", va, "netns", a_, "type", "veth", "peer", "name", vb, "netns", b_});
    for (const auto& [ns, dev, address] :
         {std::tuple{a_, va, subnet + ".1/24"}, std::tuple{b_, vb, subnet + ".2/24"}}) {
      ip({"-n", ns, "link", "set", "lo", "up"});
      ip({"-n", ns, "addr", "add", address, "dev", dev});
      ip({"-n", ns, "link", "set", dev, "up"});
      if (default_route) ip({"-n", ns, "route", "add", "default", "dev", dev});
    }
  }
  ~NamespacePair() {
    run({kIp, "netns", "del", a_});
    run({kIp, "netns", "del", b_});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
};

}  // namespace quorvi::test
