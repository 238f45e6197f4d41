#include "driver_requests.hpp"

#include "core/config.hpp"
#include "base/json_text.hpp"
#include "runconf/overrides.hpp"
#include "profiles/profiles.hpp"
#include "base/result.hpp"

namespace quorvi::driver {
namespace {

using nlohmann::json;

std::string text_arg(const json& args, std::size_t index) {
  if (args.is_array() && index < args.size() && args[index].is_string()) return args[index].get<std::string>();
  return "";
}

std::string ok_line(const json& value) {
  std::string out = "{\"ok\":";
  base::json_text::append(out, value);
  return out + "}";
}

std::string err_line(std::string_view text) {
  std::string out = "{\"err\":";
  base::json_text::append_string(out, text);
  return out + "}";
}

std::string answer(const json& input) {
  const std::string method = input.value("method", "");
  const json args = input.value("args", json::array());
  if (method == "driver.prepareRuntimeConfig") {
    auto r = core::config::prepare_runtime_config(text_arg(args, 0), text_arg(args, 1));
    return ok_line(r ? json(r->string()) : core::config::runtime_config_error_response(r.error()));
  }
  if (method == "driver.prepareRuntimeConfigForReload") {
    auto r = core::config::prepare_runtime_config_for_reload(text_arg(args, 0));
    return ok_line(r ? json(r->string()) : core::config::runtime_config_error_response(r.error(), false));
  }
  if (method == "driver.applyOverrides") {
    const std::string path = text_arg(args, 0);
    auto text = profiles::config_content(path);
    if (!text) return err_line(text.error());
    auto config = core::config::parse_user_config(*text);
    if (!config) return err_line(config.error());
    auto applied = runconf::overrides::apply_overrides(path, std::move(*config));
    if (!applied) return err_line(applied.error());
    return ok_line(*applied);
  }
  return err_line("unknown driver request " + method);
}

}  // namespace

bool is_driver_request(const json& input) {
  if (!input.is_object()) return false;
  auto method = input.find("method");
  return method != input.end() && method->is_string() && method->get_ref<const std::string&>().starts_with("driver.");
}

Task<std::string> serve_driver_request(App& app, json input) {
  co_return co_await app.runtime().run_blocking([&] { return answer(input); });
}

}  // namespace quorvi::driver
