#pragma once
// DNS messages by hand and a DNS server in the test process (UDP and TCP on one
// 127.0.0.1 port), for the DNS client's tests and the resolver's.
#include <atomic>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvi::test {

std::string bytes(std::initializer_list<int> list);
std::string u16(unsigned v);
// An answer to `query`: its header with QR (and `flags2`, `rcode`), the question
// copied, and `records` as the answer section (each already encoded).
std::string answer_to(std::string_view query, const std::vector<std::string>& records, int flags2 = 0x80,
                      int rcode = 0);
// A record whose owner name is a pointer to the question.
std::string record(unsigned type, std::string data, unsigned klass = 1);
std::string a_record(int a, int b, int c, int d);
// The question's type and name (dotted, as asked).
unsigned qtype(const std::string& query);
std::string qname(const std::string& query);

// `answer` gets the query and whether it came over TCP, and returns the answer (empty:
// stay silent). `port` 0 picks a free one; `udp` false serves TCP only.
class FakeDns {
 public:
  using Handler = std::function<std::string(const std::string& query, bool tcp)>;
  explicit FakeDns(Handler answer, int port = 0, bool udp = true);
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::pair<std::string, bool>> queries();

 private:
  void serve();
  void record_query(const std::string& q, bool tcp);

  Handler answer_;
  int udp_ = -1, tcp_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> queries_;
};

}  // namespace quorvi::test
