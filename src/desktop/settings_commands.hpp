#pragma once
// The settings family of compat methods: any settings key by name, the subscription
// User-Agent preset, favourite nodes and collapsed proxy groups. All storage goes
// through the settings store; the module keeps no state.
//
// Names (exact): getSetting, setSetting, saveUASettings, getFavoriteNodes /
// get-favorite-nodes, saveFavoriteNodes / save-favorite-nodes, getCollapsedGroups /
// get-collapsed-groups, saveCollapsedGroups / save-collapsed-groups.
//
// Keys count only when they are JSON strings; they are trimmed only to test for
// emptiness and used untrimmed. A store failure fails the call with the store's text.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::desktop::settings_commands {

inline constexpr std::string_view kBlankKeyError = "设置项名称不能为空";
// Keys are names (the longest in use has a few dozen bytes), never data.
inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::string_view kLongKeyError = "设置项名称过长（最多 256 字节）";
inline constexpr std::string_view kControlKeyError = "设置项名称不能包含控制字符";

// Runs one method to completion on the calling thread (it opens the database: call it
// from the blocking pool). Unknown names fail with "Unsupported settings method: {}".
Result<nlohmann::json> dispatch_compat_call(App& app, std::string_view method, const nlohmann::json& args);

// The family's method table (each method runs on the blocking pool).
const app::compat::FamilyTable& family();

}  // namespace quorvi::desktop::settings_commands
