/*
 * Runs the headless driver as a child process and exchanges JSON lines with it. run_compat writes
 * a whole batch of input and splits the output after the process has ended, while CompatDriver
 * keeps one child alive and trades a line at a time. Both build their command through driver_argv
 * and tell replies from unasked lines with is_event_line. In CompatDriver, send and wait_events
 * read the same output stream and both add to events_, which take_events empties.
 */
#include "support/compat_driver.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_env.hpp"

namespace quorvi::test {

namespace {

// The JSON library adds the outer quotes and escapes the inside, so a"b comes out as "a\"b".
std::string json_quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a newline is kept too: "a\nb" gives a and b. "a\n" gives only a, because
    // start then equals the size and the loop ends.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> driver_argv(const DriverOptions& options) {
  std::vector<std::string> argv = options.prefix;
  argv.push_back(options.program.empty() ? program("quorvi-compat").string() : options.program.string());
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return argv;
}

}  // namespace

// args_json is pasted in unescaped, so it must already be valid JSON: method "m" with [1] gives
// {"method":"m","args":[1]}.
std::string method_line(std::string_view method, std::string_view args_json) {
  std::string line = "{\"method\":" + json_quoted(method);
  if (!args_json.empty()) {
    line += ",\"args\":";
    line += args_json;
  }
  return line + "}";
}

// Here "args" is written in every case, so args_json must hold a JSON value; an empty text would
// leave the line malformed.
std::string command_line(std::string_view command, std::string_view args_json) {
  std::string line = "{\"command\":" + json_quoted(command) + ",\"args\":";
  line += args_json;
  return line + "}";
}

std::string fallback_line(std::string_view method) {
  std::string error(method);
  error += " is not implemented in the Brask runtime yet";
  // Key order and spacing count, because expect_lines compares replies as plain text, not as
  // parsed JSON.
  return "{\"ok\":{\"error\":" + json_quoted(error) + ",\"success\":false}}";
}

bool is_event_line(std::string_view line) {
  // Only the first characters are tested, so a reply with an "event" key further in still counts
  // as a reply.
  return line.starts_with("{\"event\":") || line.starts_with("{\"channel\":");
}

std::vector<std::string> DriverRun::replies() const {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Anything that is not an event counts as a reply, so a stray or blank output line shifts the
    // count that expect_lines checks.
    if (!is_event_line(l)) out.push_back(l);
  }
  return out;
}

std::vector<std::string> DriverRun::events() const {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (is_event_line(l)) out.push_back(l);
  }
  return out;
}

std::vector<std::string> recorded(const DriverRun& run) {
  std::vector<std::string> out;
  std::size_t start = 0;
  const std::string& err = run.process.err;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    // 11 is the length of the tag with its trailing space.
    if (line.starts_with("[recorder] ")) out.push_back(line.substr(11));
    start = end + 1;
  }
  return out;
}

DriverRun run_compat(const std::vector<std::string>& input, const DriverOptions& options) {
  RunOptions run_options;
  for (const auto& line : input) run_options.input += line + "\n";
  run_options.env = options.env;
  run_options.timeout = options.timeout;
  run_options.ending = Ending::end_of_input;
  DriverRun out;
  out.process = run(driver_argv(options), run_options);
  out.lines = split_lines(out.process.out);
  return out;
}

void expect_lines(const std::vector<LineCase>& cases, const DriverOptions& options) {
  std::vector<std::string> input;
  for (const auto& c : cases) input.push_back(c.input);
  const DriverRun r = run_compat(input, options);
  EXPECT_EQ(r.process.status, 0) << r.process.err;
  const auto replies = r.replies();
  // The sizes must match before the loop indexes replies by case; on a mismatch ASSERT_EQ returns
  // from this function only, not from the calling test.
  ASSERT_EQ(replies.size(), cases.size()) << r.process.out << r.process.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies[i], cases[i].expected) << "input line " << i + 1 << ": " << cases[i].input;
  }
}

CompatDriver::CompatDriver(const DriverOptions& options)
    : child_(
          driver_argv(options),
          RunOptions{
              .input = {},
              .env = options.env,
              .timeout = options.timeout,
              .cwd = {},
              .ending = Ending::end_of_input,
              .end_group = options.end_group}),
      timeout_(options.timeout) {}

CompatDriver::~CompatDriver() = default;

std::string CompatDriver::send(const std::string& line) {
  if (!child_.write(line + "\n")) return {};
  for (;;) {
    // The timeout applies to each read, so every event line that arrives starts the wait afresh.
    auto out = child_.read_line(timeout_);
    if (!out) return {};
    if (is_event_line(*out)) {
      events_.push_back(std::move(*out));
      continue;
    }
    return *out;
  }
}

std::string CompatDriver::call(std::string_view method, std::string_view args_json) {
  return send(method_line(method, args_json));
}

std::string CompatDriver::command(std::string_view name, std::string_view args_json) {
  return send(command_line(name, args_json));
}

std::vector<std::string> CompatDriver::take_events() { return std::exchange(events_, {}); }

bool CompatDriver::wait_events(const std::function<bool(const std::vector<std::string>&)>& done,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the first read, so events that send already collected can
  // satisfy it at once.
  while (!done(events_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left counts as no time left.
    if (left <= std::chrono::milliseconds::zero()) return false;
    auto out = child_.read_line(left);
    if (!out) return done(events_);
    // Only event lines can arrive while no input line is waiting for its reply.
    events_.push_back(std::move(*out));
  }
  return true;
}

ProcessResult CompatDriver::finish() {
  // Input has to be closed before the wait, since end of input is what tells the driver that no
  // more lines follow.
  child_.close_stdin();
  return child_.wait(timeout_);
}

}  // namespace quorvi::test
