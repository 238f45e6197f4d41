#pragma once
// A real HTTP proxy (tinyproxy) on 127.0.0.1 for route tests.
#include <memory>
#include <string>

namespace quorvi::test {

class Child;

class LocalProxy {
 public:
  LocalProxy();  // started and accepting when this returns
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace quorvi::test
