#include "gui_harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "core/core_fixture.hpp"
#include "net/endpoints.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

ProcessResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::vector<std::string> full = argv;
  // Resolve the tool on PATH ourselves: the child runs it with execv.
  if (!full.empty() && full[0].find('/') == std::string::npos) {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');) {
      const auto candidate = std::filesystem::path(dir) / full[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        full[0] = candidate.string();
        break;
      }
    }
  }
  RunOptions options;
  options.timeout = timeout;
  return run(full, options);
}

std::filesystem::path artifacts_dir() {
  auto dir = std::filesystem::path(QUORVI_BUILD_DIR) / "artifacts" / "shell";
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path page_artifacts_dir() {
  auto dir = std::filesystem::path(QUORVI_BUILD_DIR) / "artifacts" / "pages";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string safe_endpoints(const std::string& overrides) {
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  // One closed port per test process: nothing in it listens there.
  static const int port = free_port();
  const std::string closed = "http://127.0.0.1:" + std::to_string(port);
  for (const auto& entry : net::endpoints::all()) table[std::string(entry.name)] = closed;
  if (!overrides.empty()) {
    const auto given = nlohmann::ordered_json::parse(overrides, nullptr, false);
    EXPECT_TRUE(given.is_object()) << "QUORVI_TEST_ENDPOINTS is not a JSON object: " << overrides;
    if (given.is_object()) {
      for (const auto& [name, address] : given.items()) table[name] = address;
    }
  }
  return table.dump();
}

RunningApp::RunningApp(AppOptions options) {
  const auto control_dir = env().root / "ctl";
  std::filesystem::create_directories(control_dir);
  chmod(control_dir.c_str(), 0700);
  control_path_ = (control_dir / "s").string();
  std::vector<std::string> argv{program("quorvi").string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  RunOptions run;
  run.env = options.env;
  run.env.emplace("QUORVI_TEST_CONTROL", control_path_);
  run.env.emplace("NO_AT_BRIDGE", "1");  // no accessibility bus in the test session
  // The test session's display has no GPU, so WebKit's accelerated compositing runs on a
  // software GL that rasterises every frame on the processor: the window tests took
  // twice the CPU time with it (909 against 471 CPU-s for all of them). They draw
  // without it unless a test asks for it (the page shell's tests keep it).
  run.env.emplace("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  const auto given = run.env.find("QUORVI_TEST_ENDPOINTS");
  run.env["QUORVI_TEST_ENDPOINTS"] = safe_endpoints(given != run.env.end() && given->second ? *given->second : "");
  child_ = std::make_unique<Child>(argv, run);
  if (options.wait_ready) {
    EXPECT_TRUE(wait_ready()) << "the application did not come up; stderr:\n" << err();
  }
}

// A failed check shows what the application itself said last: a run elsewhere (CI) leaves
// nothing else to read.
RunningApp::~RunningApp() {
  if (!::testing::Test::HasFailure() || !child_) return;
  const std::string said = err();
  constexpr std::size_t kTail = 12 * 1024;
  std::fprintf(stderr, "---- the application's standard error (last %zu bytes) ----\n%s\n----\n",
               std::min(said.size(), kTail), said.substr(said.size() > kTail ? said.size() - kTail : 0).c_str());
}

bool RunningApp::wait_ready(std::chrono::milliseconds timeout) {
  return wait_until(
             [&] {
               child_->drain();
               if (child_->exited()) return true;  // checked by the caller through the answers
               auto client = ControlClient::connect(control_path_);
               if (!client) return false;
               auto answer = client->request(
                   {{"cmd", "eval"},
                    {"body",
                     "return document.readyState === 'complete' && typeof window.vindrellAPI === 'object' && "
                     "performance.getEntriesByName('quorvi-shell-mounted').length > 0 && !window.__leaving"}},
                   10s);
               return answer && answer->contains("ok") && (*answer)["ok"] == true;
             },
             timeout, 100ms) &&
         !child_->exited();
}

nlohmann::ordered_json RunningApp::request(const nlohmann::json& request, std::chrono::milliseconds timeout) {
  child_->drain();
  auto client = ControlClient::connect(control_path_);
  if (!client) {
    ADD_FAILURE() << "cannot connect to the control socket";
    return nlohmann::ordered_json{{"err", "no connection"}};
  }
  auto answer = client->request(request, timeout);
  if (!answer) {
    ADD_FAILURE() << "no answer to " << request.dump();
    return nlohmann::ordered_json{{"err", "no answer"}};
  }
  return *answer;
}

nlohmann::ordered_json RunningApp::eval(const std::string& body) {
  auto answer = request({{"cmd", "eval"}, {"body", body}});
  if (!answer.contains("ok")) {
    ADD_FAILURE() << "eval failed: " << answer.dump() << "\nbody: " << body;
    return nullptr;
  }
  return answer["ok"];
}

std::string RunningApp::eval_error(const std::string& body) {
  auto answer = request({{"cmd", "eval"}, {"body", body}});
  if (!answer.contains("err")) {
    ADD_FAILURE() << "eval did not fail: " << answer.dump() << "\nbody: " << body;
    return {};
  }
  return answer["err"].get<std::string>();
}

nlohmann::ordered_json RunningApp::state() { return request({{"cmd", "state"}})["ok"]; }

namespace {

// Whether the first match of `selector` stands still over two frames with nothing over its
// centre, scrolled into view as the click will scroll it.
bool stands_still(RunningApp& app, const std::string& selector) {
  const std::string literal = nlohmann::json(selector).dump();
  const std::string still = "const el = document.querySelector(" + literal +
                            "); if (!el) return false;"
                            "el.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});"
                            "const a = el.getBoundingClientRect();"
                            "await Promise.race([new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))),"
                            " new Promise(r => setTimeout(r, 500))]);"
                            "const b = el.getBoundingClientRect();"
                            "if (a.x !== b.x || a.y !== b.y || a.width !== b.width || a.height !== b.height) return false;"
                            "const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);"
                            "return !!hit && el.contains(hit)";
  // A page being replaced answers with an error: not still yet, and no failure of its own.
  const auto answer = app.request({{"cmd", "eval"}, {"body", still}});
  return answer.contains("ok") && answer["ok"] == true;
}

// The click once `selector` stands still, or once `still_for` has passed.
nlohmann::ordered_json click_when_still(RunningApp& app, const std::string& selector, int button,
                                        const std::string& mods, std::chrono::milliseconds still_for) {
  (void)wait_until([&] { return stands_still(app, selector); }, still_for, 50ms);
  return app.request({{"cmd", "click"}, {"selector", selector}, {"button", button}, {"mods", mods}});
}

}  // namespace

nlohmann::ordered_json RunningApp::click(const std::string& selector, int button, const std::string& mods) {
  return click_when_still(*this, selector, button, mods, 2s);
}

void RunningApp::key(const std::vector<std::string>& combos) {
  auto answer = request({{"cmd", "key"}, {"keys", combos}});
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
}

void RunningApp::type(const std::string& text) {
  auto answer = request({{"cmd", "type"}, {"text", text}});
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
}

nlohmann::ordered_json RunningApp::screenshot(const std::string& name) {
  // What the page has changed reaches the window a few frames later, and a fresh
  // document's first frames about a second after it loaded (measured under Xvfb): let
  // the page be 1.5 s old and two frames pass (or half a second, when the page is not
  // drawn at all), then give the shell time to paint them.
  request({{"cmd", "eval"},
           {"body",
            "await new Promise(r => setTimeout(r, Math.max(0, 1500 - performance.now())));"
            "await Promise.race([new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))),"
            " new Promise(r => setTimeout(r, 500))]); return null"}});
  std::this_thread::sleep_for(200ms);
  const auto file = page_artifacts_dir() / (name + ".png");
  auto answer = request({{"cmd", "screenshot"}, {"file", file.string()}});
  if (!answer.contains("ok")) {
    ADD_FAILURE() << "screenshot failed: " << answer.dump();
    return nullptr;
  }
  return answer["ok"];
}

ControlClient RunningApp::events() {
  auto client = ControlClient::connect(control_path_);
  if (!client) throw std::runtime_error("cannot connect to the control socket");
  auto answer = client->request({{"cmd", "events"}}, 30s);
  if (!answer || !answer->contains("ok")) throw std::runtime_error("events were refused");
  return std::move(*client);
}

ProcessResult RunningApp::wait_exit(std::chrono::milliseconds timeout) { return child_->wait(timeout); }

void RunningApp::wait_settled() {
  EXPECT_TRUE(wait_until([&] { return err().find("[appearance] ") != std::string::npos; }, 60s));
  std::this_thread::sleep_for(4s);
}

void RunningApp::wait_autostart_over(std::chrono::milliseconds timeout) {
  EXPECT_TRUE(wait_until([&] { return err().find("[mihomo-autostart]") != std::string::npos; }, timeout));
}

void RunningApp::install_core_after_autostart() {
  wait_autostart_over();
  install_fake_core();
}

std::string RunningApp::err() {
  child_->drain();
  return child_->err();
}

std::optional<std::string> visible_quorvi_window(std::chrono::milliseconds timeout) {
  auto found = run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Quorvi$"}, timeout);
  if (found.status != 0) return std::nullopt;
  std::istringstream lines(found.out);
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  if (ids.size() != 1) return std::nullopt;
  return ids[0];
}

std::optional<Geometry> window_geometry(const std::string& window_id) {
  auto shown = run_tool({"xdotool", "getwindowgeometry", window_id});
  std::smatch m;
  const std::regex position(R"(Position: (-?\d+),(-?\d+))");
  const std::regex size(R"(Geometry: (\d+)x(\d+))");
  Geometry g;
  if (!std::regex_search(shown.out, m, position)) return std::nullopt;
  g.x = std::stoi(m[1]);
  g.y = std::stoi(m[2]);
  if (!std::regex_search(shown.out, m, size)) return std::nullopt;
  g.width = std::stoi(m[1]);
  g.height = std::stoi(m[2]);
  return g;
}

std::string devtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program("quorvi-devtool").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_tool(argv);
  EXPECT_EQ(result.status, 0) << result.err;
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool becomes(RunningApp& app, const std::string& script, const nlohmann::ordered_json& expected,
             std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  return wait_until([&] { return app.eval(script) == expected; }, limit, interval);
}

nlohmann::ordered_json press(RunningApp& app, const std::string& selector) {
  app.eval("document.querySelectorAll('[data-notice-layer] .notice-close').forEach(b => b.click()); return null");
  std::this_thread::sleep_for(250ms);
  return click_when_still(app, selector, 1, {}, 5s);
}

}  // namespace quorvi::test
