#pragma once
// Running the headless driver build/quorvi-compat from tests (its interface: one JSON
// input line in, one {"ok":…}/{"err":…} line out, in order; events as
// {"event":…,"payload":…} lines when emitted). Tests that use it add
// `DEPENDS quorvi-compat` to their quorvi_add_test.
//
//   // A table of lines, one driver process, whole lines compared:
//   expect_lines({{method_line("getSetting", R"(["theme","system"])"),
//                  R"({"ok":{"success":true,"value":"system"}})"}});
//
//   // Step by step, with events collected on the way:
//   CompatDriver d;
//   EXPECT_EQ(d.call("stopMihomo"), R"({"ok":{"success":true}})");
//   EXPECT_EQ(d.take_events(), std::vector<std::string>{R"({"event":"mihomo-stopped","payload":0})"});
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace quorvi::test {

// The argument array of a call, each argument as given.
template <class... T>
std::string call_args(const T&... a) {
  nlohmann::json list = nlohmann::json::array();
  (list.push_back(nlohmann::json(a)), ...);
  return list.dump();
}

struct DriverOptions {
  std::vector<std::string> args;  // e.g. {"--linger", "300"}
  // Runs the driver through these first (its path and arguments follow them), e.g.
  // {"ip", "netns", "exec", NS}.
  std::vector<std::string> prefix;
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::chrono::milliseconds timeout{60000};
  std::filesystem::path program;  // a copy of the driver elsewhere; default: the build's
  bool end_group = true;          // see RunOptions::end_group
};

// {"method":METHOD,"args":ARGS} (without "args" when `args_json` is empty).
std::string method_line(std::string_view method, std::string_view args_json = "");
// {"command":COMMAND,"args":ARGS}
std::string command_line(std::string_view command, std::string_view args_json = "{}");
// {"ok":{"error":"M is not implemented in the Brask runtime yet","success":false}}
std::string fallback_line(std::string_view method);

// Lines that answer no input line: events, and bodies on a channel
// ({"channel":N,"body":"…"}).
bool is_event_line(std::string_view line);

struct DriverRun {
  ProcessResult process;
  std::vector<std::string> lines;            // every output line, in order
  std::vector<std::string> replies() const;  // the ok/err lines
  std::vector<std::string> events() const;   // the event lines
};

// The platform requests a run echoed on standard error ("[recorder] " lines), without the tag.
std::vector<std::string> recorded(const DriverRun& run);

// Runs the driver once over `input` (each a line) and collects everything.
DriverRun run_compat(const std::vector<std::string>& input, const DriverOptions& options = {});

struct LineCase {
  std::string input;
  std::string expected;  // the whole reply line
};
// Runs every case's input in one driver process and expects each reply line in turn
// (event lines are ignored here); also expects exit status 0.
void expect_lines(const std::vector<LineCase>& cases, const DriverOptions& options = {});

// A driver kept running for a conversation.
class CompatDriver {
 public:
  explicit CompatDriver(const DriverOptions& options = {});
  ~CompatDriver();
  CompatDriver(const CompatDriver&) = delete;
  CompatDriver& operator=(const CompatDriver&) = delete;

  // Sends one input line and answers its reply line; event lines read on the way are
  // kept for `take_events`. An empty text when the driver ended or timed out.
  std::string send(const std::string& line);
  std::string call(std::string_view method, std::string_view args_json = "");
  std::string command(std::string_view name, std::string_view args_json = "{}");
  // The event lines seen so far (and forgets them).
  std::vector<std::string> take_events();
  // Reads event lines until `done` accepts those seen so far (not yet taken) or the
  // time passes; answers what `done` last said.
  bool wait_events(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds timeout);
  // Closes the input and waits for the driver to end.
  ProcessResult finish();
  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
  std::chrono::milliseconds timeout_;
  std::vector<std::string> events_;
};

}  // namespace quorvi::test
