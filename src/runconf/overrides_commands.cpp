#include "runconf/overrides_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "runconf/config_cache.hpp"
#include "runconf/overrides.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::runconf::overrides_commands {

// The family is the overrides store's front: its operations are called unqualified.
using namespace runconf::overrides;

namespace {

using nlohmann::json;
using app::compat::CompatOutcome;
using Kind = CompatOutcome::Kind;

CompatOutcome reply(json value) { return CompatOutcome{Kind::Reply, std::move(value)}; }
CompatOutcome reload_with(json value) { return CompatOutcome{Kind::ReloadWithValue, std::move(value)}; }
CompatOutcome reload() { return CompatOutcome{Kind::Reload, nullptr}; }

// Argument n (from 1): the text, or "" when it is missing or not a text.
std::string text_arg(const json& args, std::size_t n) {
  if (args.is_array() && args.size() >= n && args[n - 1].is_string()) return args[n - 1].get<std::string>();
  return "";
}

// Argument n (from 1) as given, or {} when missing.
json value_arg(const json& args, std::size_t n) {
  if (args.is_array() && args.size() >= n) return args[n - 1];
  return json::object();
}

// The camelCase name of an older "override:" name.
std::string_view canonical(std::string_view method) {
  static constexpr std::pair<std::string_view, std::string_view> kOlder[] = {
      {"override:getItems", "getOverrides"},
      {"override:addItem", "addOverride"},
      {"override:updateItem", "updateOverride"},
      {"override:deleteItem", "deleteOverride"},
      {"override:reorderItems", "reorderOverrides"},
      {"override:getFileContent", "getOverrideFileContent"},
      {"override:updateFileContent", "updateOverrideFileContent"},
      {"override:updateRemoteItem", "updateRemoteOverride"},
  };
  for (const auto& [older, name] : kOlder) {
    if (method == older) return name;
  }
  return method;
}

const json* find_item(const std::vector<json>& items, std::string_view id) {
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto it = item.find("id");
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &item;
  }
  return nullptr;
}

Result<CompatOutcome> update_override(const json& args) {
  const std::string id = text_arg(args, 1);
  auto updated = override_update(id, value_arg(args, 2));
  if (!updated) return fail(updated.error());
  const auto type = updated->find("type");
  const auto enabled = updated->find("enabled");
  const bool remote_on = type != updated->end() && *type == "remote" && enabled != updated->end() &&
                         enabled->is_boolean() && enabled->get<bool>();
  if (!remote_on) return reload_with(std::move(*updated));
  const auto id_member = updated->find("id");
  const std::string u = id_member != updated->end() && id_member->is_string() ? id_member->get<std::string>() : "";
  if (auto content = override_content(u); content && !base::text_util::is_blank(*content)) {
    return reload_with(std::move(*updated));
  }
  auto fetched = override_update_remote(u);
  if (!fetched) {
    // Switched on without content: switch it off again; its own result does not matter.
    (void)override_update(u, json{{"enabled", false}});
    return fail(format_text("获取远程覆写内容失败，已取消启用: {}", fetched.error()));
  }
  return reload_with(std::move(*fetched));
}

Result<CompatOutcome> delete_override(const json& args) {
  const std::string id = text_arg(args, 1);
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("DELETE FROM overrides WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, id); !r) return fail(r.error());
  if (auto r = stmt->run(); !r) return fail(r.error());
  if (conn->changes() == 0) return reply(json{{"success", false}, {"error", std::string(kNotFound)}});
  runconf::config_cache::invalidate_override_caches(std::string_view(id));
  return reload();
}

Result<CompatOutcome> reorder_overrides(const json& args) {
  const json ids = value_arg(args, 1).is_array() ? value_arg(args, 1) : json::array();
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("UPDATE overrides SET sort_order = ?1 WHERE id = ?2");
  if (!stmt) return fail(stmt.error());
  json missing = json::array();
  // One transaction: a failing statement leaves the whole order as it was.
  auto written = conn->transaction([&]() -> VoidResult {
    std::int64_t position = 0;
    for (const auto& id : ids) {
      if (!id.is_string()) continue;
      stmt->reset();
      if (auto r = stmt->bind_all(position, id.get<std::string>()); !r) return r;
      if (auto r = stmt->run(); !r) return r;
      if (conn->changes() == 0) missing.push_back(id);
      ++position;
    }
    return {};
  });
  if (!written) return fail(written.error());
  runconf::config_cache::invalidate_override_caches();
  if (missing.empty()) return reload();
  return reply(json{{"success", false}, {"missing", std::move(missing)}, {"error", "部分覆写项不存在，排序未完全保存"}});
}

Result<CompatOutcome> get_file_content(const json& args) {
  const std::string id = text_arg(args, 1);
  auto content = override_content(id);
  if (!content) return fail(content.error());
  if (!base::text_util::is_blank(*content)) return reply(std::move(*content));
  auto items = all_overrides();
  if (!items) return fail(items.error());
  const json* remote = nullptr;
  for (const auto& item : *items) {
    if (!item.is_object() || item.value("id", json()) != id || item.value("type", json()) != "remote") continue;
    remote = &item;
    break;
  }
  if (!remote) return reply(std::move(*content));
  const auto url = remote->find("url");
  if (url == remote->end() || !url->is_string()) return fail(std::string(kMissingUrl));
  auto fetched = fetch_override_remote_content(url->get<std::string>());
  if (!fetched) return fail(fetched.error());
  if (auto r = save_override_item(*remote, *fetched); !r) return fail(r.error());
  return reply(std::move(*fetched));
}

Result<CompatOutcome> update_file_content(const json& args) {
  const std::string id = text_arg(args, 1);
  auto items = all_overrides();
  if (!items) return fail(items.error());
  const json* item = find_item(*items, id);
  if (!item) return fail(std::string(kNotFound));
  if (auto r = save_override_item(*item, text_arg(args, 2)); !r) return fail(r.error());
  return reload();
}

}  // namespace

Result<CompatOutcome> run_method(std::string_view method, const json& args) {
  const std::string_view name = canonical(method);
  if (name == "getOverrides") {
    auto items = all_overrides();
    if (!items) return fail(items.error());
    return reply(json(std::move(*items)));
  }
  if (name == "addOverride") {
    auto item = override_add(value_arg(args, 1));
    if (!item) return fail(item.error());
    return reload_with(std::move(*item));
  }
  if (name == "updateOverride") return update_override(args);
  if (name == "deleteOverride") return delete_override(args);
  if (name == "reorderOverrides") return reorder_overrides(args);
  if (name == "getOverrideFileContent") return get_file_content(args);
  if (name == "updateOverrideFileContent") return update_file_content(args);
  if (name == "updateRemoteOverride") {
    auto item = override_update_remote(text_arg(args, 1));
    if (!item) return fail(item.error());
    return reload_with(std::move(*item));
  }
  return fail(format_text("Unsupported override method: {}", method));
}

Task<Result<CompatOutcome>> dispatch_compat_call(App& app, std::string method, json args) {
  co_return co_await app.runtime().run_blocking([&] { return run_method(method, args); });
}

Task<Result<CompatOutcome>> compat_entry(app::compat::CompatCall& call) {
  return dispatch_compat_call(call.app, call.method, call.args);
}

}  // namespace quorvi::runconf::overrides_commands
