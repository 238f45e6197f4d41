/*
 * Reads and writes user settings for the page, each handler checking its arguments before it
 * touches storage. Input that is refused comes back as a failure reply, while a storage error is
 * returned through fail, so the two stay distinguishable to the caller. The two name lists share
 * read_list and save_names, which differ per list only in key and text. dispatch_compat_call and
 * family() both rest on the same method table.
 */
#include "desktop/settings_commands.hpp"

#include <algorithm>
#include <string>

#include "app/services.hpp"
#include "net/user_agents.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::desktop::settings_commands {

using nlohmann::json;

namespace {

constexpr std::string_view kFavoriteNodesKey = "favoriteNodes";
constexpr std::string_view kCollapsedGroupsKey = "collapsedGroups";

using app::compat::arg_or;
using app::compat::CompatCall;
using app::compat::failure;

// The key argument: argument 0 when it is a JSON string, else the empty text.
std::string key_arg(const json& args) {
  if (!args.empty() && args[0].is_string()) return args[0].get<std::string>();
  return {};
}

// Why a key cannot name a setting, or none. Blank is judged after the byte-order marks
// are stripped too (a page's own trim drops them).
std::optional<std::string_view> key_refusal(std::string_view key) {
  if (base::text_util::strip_edges(key).empty()) return kBlankKeyError;
  // The first reason found wins, so a key that is too long and also holds a control character is
  // reported as too long. The limit counts bytes, not characters.
  if (key.size() > kMaxKeyBytes) return kLongKeyError;
  if (base::text_util::has_control_char(key)) return kControlKeyError;
  return std::nullopt;
}

// The fallback in argument 1 is the answer for a key that was never stored, and it also
// accompanies a refusal, so the page has a value to use either way.
Result<json> get_setting(CompatCall& call) {
  const json& args = call.args;
  const std::string key = key_arg(args);
  json fallback = arg_or(args, 1, nullptr);
  if (auto refused = key_refusal(key)) {
    json reply = failure(*refused);
    reply["value"] = std::move(fallback);
    return reply;
  }
  auto value = storage::setting(key, fallback);
  if (!value) return fail(std::move(value.error()));
  return app::compat::success(json{{"value", std::move(*value)}});
}

Result<json> set_setting(CompatCall& call) {
  const json& args = call.args;
  const std::string key = key_arg(args);
  if (auto refused = key_refusal(key)) return failure(*refused);
  if (auto r = storage::set_setting(key, arg_or(args, 1, nullptr)); !r) return fail(std::move(r.error()));
  // Runs only after the new language has been stored; a refused key or a failed write leaves the
  // tray as it was.
  if (key == "language") services(call.app).refresh_tray(call.app, "language");
  return app::compat::success(json::object());
}

Result<json> save_ua_settings(CompatCall& call) {
  const std::string raw = key_arg(call.args);
  // This is a view into raw, which therefore has to stay alive. The trimmed text is what gets
  // checked and stored, so surrounding blanks do not end up in the setting.
  const std::string_view preset = base::text_util::trim_unicode_whitespace(raw);
  if (preset.empty()) return failure("Invalid User-Agent option");
  if (!net::user_agents::allowed_preset(preset)) return failure("Unsupported User-Agent option");
  if (auto r = storage::set_setting(net::user_agents::kSettingKey, std::string(preset)); !r)
    return fail(std::move(r.error()));
  return json{{"message", "User-Agent updated"}, {"success", true}};
}

// A list never saved is answered as an empty array, under the member name given by reply_key.
Result<json> read_list(std::string_view key, std::string_view reply_key) {
  auto value = storage::setting(key, json::array());
  if (!value) return fail(std::move(value.error()));
  return app::compat::success(json{{reply_key, std::move(*value)}});
}

// The page keeps these as lists of names: anything else would come back to it as such.
Result<json> save_names(std::string_view key, const json& args, std::string_view wrong_type) {
  const json value = arg_or(args, 0, json::array());
  // The array test is needed because iterating a lone JSON string visits that string itself, which
  // would pass as a list of names. An empty array passes, so a call without arguments stores an
  // empty list over the old one.
  const bool names = value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) {
                       return v.is_string();
                     });
  if (!names) return failure(wrong_type);
  if (auto r = storage::set_setting(key, value); !r) return fail(std::move(r.error()));
  return app::compat::success(json::object());
}

Result<json> get_favorite_nodes(CompatCall&) { return read_list(kFavoriteNodesKey, "nodes"); }
Result<json> save_favorite_nodes(CompatCall& call) {
  return save_names(kFavoriteNodesKey, call.args, "收藏节点必须是文本数组");
}
Result<json> get_collapsed_groups(CompatCall&) { return read_list(kCollapsedGroupsKey, "groups"); }
Result<json> save_collapsed_groups(CompatCall& call) {
  return save_names(kCollapsedGroupsKey, call.args, "折叠分组必须是文本数组");
}

// Rows must stay in byte order, with "get-" before "getC" because '-' sorts before letters; the
// static_assert below checks this at build time.
constexpr app::compat::SyncMethod kSyncMethods[] = {
    {"get-collapsed-groups", get_collapsed_groups},
    {"get-favorite-nodes", get_favorite_nodes},
    {"getCollapsedGroups", get_collapsed_groups},
    {"getFavoriteNodes", get_favorite_nodes},
    {"getSetting", get_setting},
    {"save-collapsed-groups", save_collapsed_groups},
    {"save-favorite-nodes", save_favorite_nodes},
    {"saveCollapsedGroups", save_collapsed_groups},
    {"saveFavoriteNodes", save_favorite_nodes},
    {"saveUASettings", save_ua_settings},
    {"setSetting", set_setting},
};
static_assert(app::compat::sorted_by_name(kSyncMethods));

constexpr auto kMethods = app::compat::blocking_methods<kSyncMethods>();
constexpr app::compat::FamilyTable kFamily{"settings_commands", kMethods};

}  // namespace

// Builds the call record by hand with the fixed label "main" and runs it against kSyncMethods
// directly, without going through kFamily.
Result<json> dispatch_compat_call(App& app, std::string_view method, const json& args) {
  CompatCall call{app, app_state(app), "main", std::string(method), args};
  return app::compat::run_sync(kSyncMethods, call, "Unsupported settings method: ");
}

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::desktop::settings_commands
