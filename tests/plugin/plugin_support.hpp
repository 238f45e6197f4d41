#pragma once
// Driving the controller plugin in tests: an in-process host (the recording application
// handle with the plugin registered and set up), a capture of the plugin's log, and the
// headless driver's plugin command lines.
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/lib.hpp"
#include "plugin/log.hpp"
#include "recording_app.hpp"
#include "base/result.hpp"
#include "support/fake_core.hpp"

namespace quorvi::test {

// The plugin in this process. The default registers it as start-up does (Ipc on the
// shared endpoint's socket, the application's pool limits).
class PluginHost {
 public:
  PluginHost();
  explicit PluginHost(plugin::Builder builder);
  ~PluginHost();

  // Invokes "plugin:mihomo|<command>" and waits: the reply's JSON text, or the error.
  Result<std::string> call(std::string_view command, nlohmann::json args = nlohmann::json::object());
  // The same without waiting.
  std::future<Result<std::string>> start(std::string_view command, nlohmann::json args = nlohmann::json::object());
  // Runs a task on the host's runtime and waits for it.
  template <class T>
  T run(Task<T> task) {
    return app_.runtime().block_on(std::move(task));
  }

  recording::RecordingApp& app() { return app_; }
  plugin::MihomoState& state() { return app_.state<plugin::MihomoState>(); }

 private:
  recording::RecordingApp app_;
};

// Captures every line of the plugin's log while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;  // "LEVEL text"
  std::size_t count(std::string_view part) const;
  bool contains(std::string_view part) const { return count(part) > 0; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One driver input line invoking "plugin:mihomo|<command>".
std::string plugin_line(std::string_view command, const nlohmann::json& args = nlohmann::json::object());

// The fake's logged requests, in order.
std::vector<nlohmann::json> requests(const FakeCoreScript& script);
// The most connections the fake had open at once on its Unix listener.
int max_open_connections(const FakeCoreScript& script);

}  // namespace quorvi::test
