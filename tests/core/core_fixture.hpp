#pragma once
// Shared set-up of the core flows through the headless driver: the fake core installed
// as the stable build, and stub privileged tools.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"

namespace quorvi::test {

// $XDG_DATA_HOME/com.wexo318.quorvi.desktop/cores/mihomo: a copy of the fake core (0755).
std::filesystem::path install_fake_core();

// Stub `pkexec`, `setcap`, `getcap` and `chmod` in a folder that the driver's `--tools`
// option points at. Each appends "PATH ARGS…" to one log and exits with the status in
// "<name>.status" (default 0). `pkexec` runs its arguments; `setcap` marks a grant
// ("+eip") and removes it ("-r"); `getcap` prints "FILE <getcap.line>" while a grant
// is marked (exit 0), else exits with its status (default 1). A second folder of copies
// that record any use goes first on PATH: nothing may look a tool up by name.
class ToolStubs {
 public:
  ToolStubs();
  const std::filesystem::path& dir() const { return dir_; }
  std::string tool(std::string_view name) const { return (dir_ / name).string(); }
  void set_status(std::string_view name, int status) const;
  void set_getcap_line(std::string_view line) const;
  std::vector<std::string> log() const;
  bool looked_up_by_name() const;
  // --tools DIR, and PATH with the trap folder first.
  DriverOptions driver_options(std::vector<std::string> extra_args = {}) const;
  // The same for the application itself: QUORVI_TEST_TOOLS=DIR and PATH.
  std::map<std::string, std::optional<std::string>> app_env() const;

 private:
  std::filesystem::path dir_, trap_;
};

}  // namespace quorvi::test
