// The IPC command's two costs:
//  - the command path: 100,000 calls each of `debugLog` and of an unclaimed name
//    through the command handler (arguments text in, reply text out, 64 in flight on
//    the runtime), against tasks on the same runtime that parse the same text with
//    nlohmann and answer a fixed reply. Every call must be answered exactly once.
//  - the driver: 10,000 getSetting lines through the whole quorvi-compat process
//    (output to a file), against 10,000 `setting()` calls in one process on the same
//    database.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/compat.hpp"
#include "base/json_text.hpp"
#include "recording_app.hpp"
#include "app/state.hpp"
#include "storage/storage.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"
#include "wiring/backend.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace quorvi;
using nlohmann::json;

namespace {

constexpr int kCalls = 100000;
constexpr int kInFlight = 64;
constexpr int kLines = 10000;

int die(const std::string& text) {
  std::fprintf(stderr, "ipc_bench: %s\n", text.c_str());
  return 1;
}

using Done = std::function<void(std::string)>;
using Start = std::function<void(Done)>;

// Issues `kCalls` calls with `kInFlight` outstanding; each answer issues the next.
// Answers whether every call was answered exactly once with `expected`.
bool run_calls(const Start& start, const std::string& expected) {
  std::vector<std::atomic<int>> answers(kCalls);
  std::atomic<int> issued{0}, finished{0};
  std::atomic<bool> wrong{false};
  std::promise<void> all;
  std::function<void()> issue = [&] {
    const int i = issued++;
    if (i >= kCalls) return;
    start([&, i](std::string reply) {
      if (reply != expected) wrong = true;
      ++answers[i];
      issue();
      if (++finished == kCalls) all.set_value();
    });
  };
  for (int k = 0; k < kInFlight; ++k) issue();
  all.get_future().wait();
  for (auto& a : answers) {
    if (a != 1) return false;
  }
  return !wrong;
}

Task<std::string> parse_and_answer(std::string text) {
  json parsed = json::parse(text, nullptr, false);
  benchmark::DoNotOptimize(parsed);
  co_return std::string("null");
}

// Runs quorvi-compat with `input` on stdin and `output` as stdout; its exit status.
int run_driver(const std::string& program, const std::string& input, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("ipc-bench");
  if (root.empty()) return die("mkdtemp failed");

  // A settings table like a user's.
  json rows = json::object();
  for (int i = 0; i < 59; ++i) rows["key" + std::to_string(i)] = json{{"enabled", i % 2 == 0}, {"n", i}};
  rows["theme"] = "dark";
  if (auto r = storage::write_settings(rows); !r) return die(r.error());

  bool all_answered = true;
  {
    recording::RecordingApp app;
    app.add_window("main");
    if (auto r = wiring::backend::install_backend(app, {.args = {}, .controller_plugin = false}); !r)
      return die(r.error());

    struct Subject {
      const char* method;
      std::string expected;
    };
    const Subject subjects[] = {
        {"debugLog", "null"},
        {"noSuchMethod", base::json_text::dump(app::compat::unsupported("noSuchMethod"))},
    };
    for (const auto& subject : subjects) {
      const std::string args = std::string(R"({"request":{"method":")") + subject.method + R"(","args":[]}})";
      const Start command_path = [&](Done done) {
        app.invoke("brask_compat_call", args, "main", [done = std::move(done)](Result<std::string> reply) {
          done(reply ? std::move(*reply) : "err:" + reply.error());
        });
      };
      const Start floor = [&](Done done) {
        boost::asio::co_spawn(
            app.runtime().executor(), parse_and_answer(args),
            [done = std::move(done)](std::exception_ptr, std::string reply) { done(std::move(reply)); });
      };
      quorvi::bench::report_ratio(
          std::string("ipc.command_path_") + subject.method + "_vs_parse_and_fixed_reply",
          [&] { all_answered &= run_calls(floor, "null"); },
          [&] { all_answered &= run_calls(command_path, subject.expected); }, {.rounds = 5, .batch = 1, .target = 2.0});
    }
  }
  if (!all_answered) return die("a call was not answered exactly once, or answered wrongly");

  // The driver against the store it reads.
  const std::string driver = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "quorvi-compat").string();
  const std::string input = (root / "lines.txt").string();
  const std::string output = (root / "out.txt").string();
  {
    std::ofstream lines(input);
    for (int i = 0; i < kLines; ++i) lines << R"({"method":"getSetting","args":["theme","system"]})" << '\n';
  }
  int driver_status = 0;
  quorvi::bench::report_ratio(
      "ipc.driver_getsetting_lines_vs_setting_calls",
      [] {
        for (int i = 0; i < kLines; ++i) {
          auto v = storage::setting("theme", "system");
          benchmark::DoNotOptimize(v);
        }
      },
      [&] { driver_status |= run_driver(driver, input, output); }, {.rounds = 5, .batch = 1, .target = 1.3});
  if (driver_status != 0) return die("quorvi-compat failed");
  std::ifstream out(output);
  std::string line;
  int answered = 0;
  while (std::getline(out, line)) answered += line == R"({"ok":{"success":true,"value":"dark"}})";
  if (answered != kLines) return die("quorvi-compat answered " + std::to_string(answered) + " lines right");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
