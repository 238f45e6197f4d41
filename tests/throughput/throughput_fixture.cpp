/*
 * Turns driver replies into `ok` values and waits for conditions by checking again after short
 * sleeps, against a steady-clock deadline that a change of the wall clock cannot stretch or cut.
 */
#include "throughput_fixture.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace quorvi::test {

using nlohmann::json;

json ok_of(const std::string& line) {
  json parsed = json::parse(line, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("ok")) return nullptr;
  return parsed["ok"];
}

json poll_until(CompatDriver& driver, const std::string& method, std::chrono::milliseconds pace,
                std::chrono::milliseconds limit, const std::function<bool(const json&)>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  json last;
  for (;;) {
    last = ok_of(driver.call(method, "[]"));
    // The value is judged before the clock, so even a zero limit makes one call.
    if (done(last) || std::chrono::steady_clock::now() >= until) return last;
    std::this_thread::sleep_for(pace);
  }
}

bool wait_listening(int port, std::chrono::milliseconds limit) {
  char wanted[8];
  // Port 8080 becomes ":1F90", the upper-case hex form that ends the local address in the kernel's
  // table.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      // Drops the table's header row.
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // 0A is the kernel's state code for a listening socket.
        if (state == "0A" && local.size() >= 5 && local.ends_with(wanted)) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace quorvi::test
