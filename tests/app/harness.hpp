#pragma once
// The back end in process, started like the driver starts it: the recording handle
// with window "main", AppState, the services, brask_compat_call.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/compat.hpp"
#include "recording_app.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "wiring/backend.hpp"

namespace quorvi::test {

struct Harness {
  recording::RecordingApp app;
  Services& svc;
  AppState& state;

  // The controller plug-in keeps one connection pool per process, so it is left out
  // unless asked for: tests that build several handles in one process go without it,
  // and a test that starts a core takes it (one handle in its process).
  explicit Harness(bool controller_plugin = false) : svc(start(app, controller_plugin)), state(app_state(app)) {}

  // brask_compat_call with {"request":{"method":METHOD,"args":ARGS}}:
  // "ok:REPLY" or "err:TEXT".
  std::string call(std::string_view method, std::string_view args_json = "[]") {
    nlohmann::json request{{"method", std::string(method)}, {"args", nlohmann::json::parse(args_json)}};
    auto r = app.runtime().block_on(
        app.call_text(std::string(app::compat::kCommandName), nlohmann::json{{"request", request}}.dump(), "main"));
    return r ? "ok:" + *r : "err:" + r.error();
  }

  // "NAME PAYLOAD" for every event emitted so far.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

 private:
  static Services& start(recording::RecordingApp& app, bool controller_plugin) {
    app.add_window("main");
    if (auto r = wiring::backend::install_backend(app, {.args = {}, .controller_plugin = controller_plugin}); !r) {
      std::abort();
    }
    return services(app);
  }
};

}  // namespace quorvi::test
