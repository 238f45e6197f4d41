#include "plugin_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "controller/controller_plugin.hpp"
#include "base/json_text.hpp"
#include "app/state.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {

using nlohmann::json;

PluginHost::PluginHost() {
  register_app_state(app_);
  if (auto r = quorvi::controller::controller_plugin::register_controller_plugin(app_); !r)
    throw std::runtime_error(r.error());
  if (auto r = app_.run_plugin_setups(); !r) throw std::runtime_error(r.error());
}

PluginHost::PluginHost(plugin::Builder builder) {
  if (auto r = app_.register_plugin(builder.build()); !r) throw std::runtime_error(r.error());
  if (auto r = app_.run_plugin_setups(); !r) throw std::runtime_error(r.error());
}

PluginHost::~PluginHost() = default;

std::future<Result<std::string>> PluginHost::start(std::string_view command, json args) {
  return boost::asio::co_spawn(
      app_.runtime().executor(),
      app_.call_text(plugin_command_name(plugin::kPluginName, command), base::json_text::dump(args), "main"),
      boost::asio::use_future);
}

Result<std::string> PluginHost::call(std::string_view command, json args) {
  return start(command, std::move(args)).get();
}

LogCapture::LogCapture() {
  plugin::log::set_logger([this](plugin::log::Level level, std::string_view line) {
    std::lock_guard lk(mutex_);
    lines_.push_back(std::string(plugin::log::level_name(level)) + " " + std::string(line));
  });
}

LogCapture::~LogCapture() { plugin::log::set_logger(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(mutex_);
  return lines_;
}

std::size_t LogCapture::count(std::string_view part) const {
  std::lock_guard lk(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_) n += line.find(part) != std::string::npos;
  return n;
}

std::string plugin_line(std::string_view command, const json& args) {
  return command_line(plugin_command_name(plugin::kPluginName, command), args.dump());
}

std::vector<json> requests(const FakeCoreScript& script) { return script.log("request"); }

int max_open_connections(const FakeCoreScript& script) {
  int most = 0;
  for (const json& line : script.log("open")) {
    if (line.value("listener", "") == "unix") most = std::max(most, line.value("open", 0));
  }
  return most;
}

}  // namespace quorvi::test
