#include "desktop/settings_commands.hpp"

#include <string>

#include "profiles/profiles.hpp"
#include "app/services.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::desktop::settings_commands {

using nlohmann::json;

namespace {

constexpr std::string_view kFavoriteNodesKey = "favoriteNodes";
constexpr std::string_view kCollapsedGroupsKey = "collapsedGroups";
constexpr std::string_view kUserAgentKey = "subscription-ua";

// Argument `index` when the array has it, else `fallback`.
json arg_or(const json& args, std::size_t index, json fallback) {
  return index < args.size() ? args[index] : std::move(fallback);
}

// The key argument: argument 0 when it is a JSON string, else the empty text.
std::string key_arg(const json& args) {
  if (!args.empty() && args[0].is_string()) return args[0].get<std::string>();
  return {};
}

json failure(std::string_view error) { return json{{"error", error}, {"success", false}}; }

Result<json> get_setting(const json& args) {
  const std::string key = key_arg(args);
  json fallback = arg_or(args, 1, nullptr);
  if (base::text_util::is_blank(key)) {
    json reply = failure(kBlankKeyError);
    reply["value"] = std::move(fallback);
    return reply;
  }
  auto value = storage::setting(key, fallback);
  if (!value) return fail(std::move(value.error()));
  return app::compat::success(json{{"value", std::move(*value)}});
}

Result<json> set_setting(App& app, const json& args) {
  const std::string key = key_arg(args);
  if (base::text_util::is_blank(key)) return failure(kBlankKeyError);
  if (auto r = storage::set_setting(key, arg_or(args, 1, nullptr)); !r) return fail(std::move(r.error()));
  if (key == "language") services(app).refresh_tray(app, "language");
  return app::compat::success(json::object());
}

Result<json> save_ua_settings(const json& args) {
  const std::string raw = key_arg(args);
  const std::string_view preset = base::text_util::trim_unicode_whitespace(raw);
  if (preset.empty()) return failure("Invalid User-Agent option");
  if (!profiles::allowed_subscription_ua_key(preset)) return failure("Unsupported User-Agent option");
  if (auto r = storage::set_setting(kUserAgentKey, std::string(preset)); !r) return fail(std::move(r.error()));
  return json{{"message", "User-Agent updated"}, {"success", true}};
}

Result<json> read_list(std::string_view key, std::string_view reply_key) {
  auto value = storage::setting(key, json::array());
  if (!value) return fail(std::move(value.error()));
  return app::compat::success(json{{reply_key, std::move(*value)}});
}

Result<json> save_value(std::string_view key, const json& args) {
  if (auto r = storage::set_setting(key, arg_or(args, 0, json::array())); !r) return fail(std::move(r.error()));
  return app::compat::success(json::object());
}

}  // namespace

Result<json> dispatch_compat_call(App& app, std::string_view method, const json& args) {
  if (method == "getSetting") return get_setting(args);
  if (method == "setSetting") return set_setting(app, args);
  if (method == "saveUASettings") return save_ua_settings(args);
  if (method == "getFavoriteNodes" || method == "get-favorite-nodes") return read_list(kFavoriteNodesKey, "nodes");
  if (method == "saveFavoriteNodes" || method == "save-favorite-nodes") return save_value(kFavoriteNodesKey, args);
  if (method == "getCollapsedGroups" || method == "get-collapsed-groups") return read_list(kCollapsedGroupsKey, "groups");
  if (method == "saveCollapsedGroups" || method == "save-collapsed-groups") return save_value(kCollapsedGroupsKey, args);
  return fail(format_text("Unsupported settings method: {}", method));
}

Task<Result<Reply>> compat_entry(app::compat::CompatCall& call) {
  auto result = co_await call.app.runtime().run_blocking(
      [&call] { return dispatch_compat_call(call.app, call.method, call.args); });
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

}  // namespace quorvi::desktop::settings_commands
