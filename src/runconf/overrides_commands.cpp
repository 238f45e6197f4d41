/*
 * Answers the overrides page's calls and has the running core refreshed when a stored change
 * concerns it. A call is looked up in the sorted table `kOutcomes`; its function works on the
 * database, sometimes over HTTP too, and returns a CompatOutcome or an error. `run_outcome` runs
 * that function on the blocking pool, awaits the core's refresh for the two reload kinds and lets
 * `into_response` shape the answer. `run_method` stops at the outcome, so its caller has to see to
 * the refresh. An error ends the call before any refresh.
 */
#include "runconf/overrides_commands.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "runconf/config_cache.hpp"
#include "runconf/overrides.hpp"
#include "runconf/override_remote.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::runconf::overrides_commands {

// The family is the overrides store's front: its operations are called unqualified.
using namespace runconf::overrides;

namespace {

using nlohmann::json;
using Kind = CompatOutcome::Kind;

CompatOutcome reply(json value) { return CompatOutcome{Kind::Reply, std::move(value)}; }
CompatOutcome reload_with(json value) { return CompatOutcome{Kind::ReloadWithValue, std::move(value)}; }
CompatOutcome reload() { return CompatOutcome{Kind::Reload, nullptr}; }

// The argument's text, or "" when it is missing or not a text.
std::string text_arg(const json& args, std::size_t index) { return app::compat::arg_string(args, index).value_or(""); }

// The argument as given, or {} when missing.
json value_arg(const json& args, std::size_t index) { return app::compat::arg_or(args, index, json::object()); }

// The pointer leads into `items` and dies with that vector. Rows listed as null and items whose id
// is not a text are passed over, so they count as not found.
const json* find_item(const std::vector<json>& items, std::string_view id) {
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto it = item.find("id");
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &item;
  }
  return nullptr;
}

// The patch is stored before the content is looked at. Enabling a remote item therefore has a
// second phase: make sure there is content, or undo the switch. Local and disabled items skip it.
Result<CompatOutcome> update_override(const json& args) {
  const std::string id = text_arg(args, 0);
  auto updated = override_update(id, value_arg(args, 1));
  if (!updated) return fail(updated.error());
  const auto type = updated->find("type");
  const auto enabled = updated->find("enabled");
  // `enabled` must be a real boolean: the text "true" or the number 1 does not lead to a fetch.
  const bool remote_on = type != updated->end() && *type == "remote" && enabled != updated->end() &&
                         enabled->is_boolean() && enabled->get<bool>();
  if (!remote_on) return reload_with(std::move(*updated));
  const auto id_member = updated->find("id");
  const std::string u = id_member != updated->end() && id_member->is_string() ? id_member->get<std::string>() : "";
  // Content already stored is kept, so switching on then needs no network. A failed read is
  // treated like blank content and falls through to the fetch.
  if (auto content = override_content(u); content && !base::text_util::is_blank(*content)) {
    return reload_with(std::move(*updated));
  }
  auto fetched = override_update_remote(u);
  if (!fetched) {
    // Switched on without content: switch it off again; its own result does not matter.
    (void)override_update(u, json{{"enabled", false}});
    // Being an error, this brings no core refresh. Other members of the patch stay stored; only
    // `enabled` is set back.
    return fail(format_text("获取远程覆写内容失败，已取消启用: {}", fetched.error()));
  }
  return reload_with(std::move(*fetched));
}

Result<CompatOutcome> delete_override(const json& args) {
  const std::string id = text_arg(args, 0);
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("DELETE FROM overrides WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, id); !r) return fail(r.error());
  if (auto r = stmt->run(); !r) return fail(r.error());
  // No changed row means an unknown id. That is a normal reply with `success` false, not an error,
  // and the caches are left alone because nothing changed.
  if (conn->changes() == 0) return reply(json{{"success", false}, {"error", std::string(kNotFound)}});
  // Must follow the delete: invalidated earlier, the caches could be filled again from the old row
  // by a concurrent reader.
  runconf::config_cache::invalidate_override_caches(std::string_view(id));
  return reload();
}

Result<CompatOutcome> reorder_overrides(const json& args) {
  // Anything but an array acts as an empty one: no row is touched and the outcome is a plain
  // reload.
  const json ids = value_arg(args, 0).is_array() ? value_arg(args, 0) : json::array();
  auto conn = storage::db();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare("UPDATE overrides SET sort_order = ?1 WHERE id = ?2");
  if (!stmt) return fail(stmt.error());
  json missing = json::array();
  // One transaction: a failing statement leaves the whole order as it was.
  auto written = conn->transaction([&]() -> VoidResult {
    // Positions count from 0 over the text ids. An unknown id uses up its position: for ["a", "x",
    // "b"] without a row "x", a gets 0 and b gets 2, which still sorts correctly. A non-text entry
    // takes none.
    std::int64_t position = 0;
    for (const auto& id : ids) {
      if (!id.is_string()) continue;
      // One statement serves all the ids, so it has to be reset before the next values are bound.
      stmt->reset();
      if (auto r = stmt->bind_all(position, id.get<std::string>()); !r) return r;
      if (auto r = stmt->run(); !r) return r;
      // An unknown id does not fail the transaction: the known ones are still saved, and this one
      // is named in the answer.
      if (conn->changes() == 0) missing.push_back(id);
      ++position;
    }
    return {};
  });
  if (!written) return fail(written.error());
  // Needed even when some ids are missing, because the other rows may have moved.
  runconf::config_cache::invalidate_override_caches();
  if (missing.empty()) return reload();
  return reply(
      json{{"success", false}, {"missing", std::move(missing)}, {"error", "部分覆写项不存在，排序未完全保存"}});
}

// Reading can also write: a remote item with blank content is fetched, stored and answered in one
// call. An unknown id already fails in `override_content`, and blank local content is answered as
// it is.
Result<CompatOutcome> get_file_content(const json& args) {
  const std::string id = text_arg(args, 0);
  auto content = override_content(id);
  if (!content) return fail(content.error());
  if (!base::text_util::is_blank(*content)) return reply(std::move(*content));
  auto items = all_overrides();
  if (!items) return fail(items.error());
  const json* remote = nullptr;
  for (const auto& item : *items) {
    // `value` throws on anything but an object, so the list's null entries must be ruled out
    // first.
    if (!item.is_object() || item.value("id", json()) != id || item.value("type", json()) != "remote") continue;
    remote = &item;
    break;
  }
  if (!remote) return reply(std::move(*content));
  const auto url = remote->find("url");
  if (url == remote->end() || !url->is_string()) return fail(std::string(kMissingUrl));
  auto fetched = override_remote::fetch_override_remote_content(url->get<std::string>());
  if (!fetched) return fail(fetched.error());
  // The item goes back unchanged with its new content. If the save fails, the call fails even
  // though the text was fetched.
  if (auto r = save_override_item(*remote, *fetched); !r) return fail(r.error());
  return reply(std::move(*fetched));
}

Result<CompatOutcome> update_file_content(const json& args) {
  const std::string id = text_arg(args, 0);
  auto items = all_overrides();
  if (!items) return fail(items.error());
  const json* item = find_item(*items, id);
  if (!item) return fail(std::string(kNotFound));
  // A missing or non-text second argument becomes "", which still counts as given content and so
  // empties the stored one.
  if (auto r = save_override_item(*item, text_arg(args, 1)); !r) return fail(r.error());
  return reload();
}

Result<CompatOutcome> get_overrides(const json&) {
  auto items = all_overrides();
  if (!items) return fail(items.error());
  return reply(json(std::move(*items)));
}

Result<CompatOutcome> add_override(const json& args) {
  auto item = override_add(value_arg(args, 0));
  if (!item) return fail(item.error());
  return reload_with(std::move(*item));
}

Result<CompatOutcome> update_remote_override(const json& args) {
  auto item = override_update_remote(text_arg(args, 0));
  if (!item) return fail(item.error());
  // The core is refreshed even when the fetched content equals the old one; nothing here compares
  // them.
  return reload_with(std::move(*item));
}

// Each method, under its camelCase name and its older "override:" name.
struct OutcomeMethod {
  std::string_view name;
  Result<CompatOutcome> (*run)(const json& args);
};

// Kept in byte order, where capitals precede small letters: "getOverrideFileContent" comes before
// "getOverrides" because 'F' < 's'. The binary search in `run_method` relies on it, and a
// misplaced entry stops the build at the assertion below.
constexpr OutcomeMethod kOutcomes[] = {
    {"addOverride", add_override},
    {"deleteOverride", delete_override},
    {"getOverrideFileContent", get_file_content},
    {"getOverrides", get_overrides},
    {"override:addItem", add_override},
    {"override:deleteItem", delete_override},
    {"override:getFileContent", get_file_content},
    {"override:getItems", get_overrides},
    {"override:reorderItems", reorder_overrides},
    {"override:updateFileContent", update_file_content},
    {"override:updateItem", update_override},
    {"override:updateRemoteItem", update_remote_override},
    {"reorderOverrides", reorder_overrides},
    {"updateOverride", update_override},
    {"updateOverrideFileContent", update_file_content},
    {"updateRemoteOverride", update_remote_override},
};
static_assert(app::compat::sorted_by_name(kOutcomes));

// The store's work runs on the blocking pool; a change the running core must pick up
// is hot-reloaded before the reply, whose report the reply carries.
template <std::size_t I>
Task<Result<Reply>> run_outcome(app::compat::CompatCall& call) {
  // The lambda only borrows `call`, which has to live until the awaited work is finished.
  auto outcome = co_await call.app.runtime().run_blocking([&call] { return kOutcomes[I].run(call.args); });
  if (!outcome) co_return fail(std::move(outcome.error()));
  std::optional<json> report;
  if (outcome->kind != Kind::Reply) {
    const auto& refresh = services(call.app).core.refresh_active_config_after_override;
    // With no hook set, `report` stays empty and `into_response` falls back to the skipped report.
    if (refresh) report = co_await refresh(call.app, call.state);
  }
  co_return Reply(outcome->into_response(std::move(report)));
}

// A plain function cannot capture which row it serves, so the row's index is a template argument
// and each row gets its own `run_outcome` instance, in table order.
template <std::size_t... I>
constexpr auto outcome_methods(std::index_sequence<I...>) {
  return std::array<app::compat::Method, sizeof...(I)>{app::compat::Method{kOutcomes[I].name, &run_outcome<I>}...};
}

constexpr auto kMethods = outcome_methods(std::make_index_sequence<std::size(kOutcomes)>());
constexpr app::compat::FamilyTable kFamily{"overrides", kMethods};

}  // namespace

json default_skipped_reload() { return json{{"reason", "not-requested"}, {"reloaded", false}, {"skipped", true}}; }

json CompatOutcome::into_response(std::optional<json> report) const {
  if (kind == Kind::Reply) return value;
  json r = report ? std::move(*report) : default_skipped_reload();
  if (kind == Kind::ReloadWithValue && value.is_object()) {
    // The report joins the item's own members; one already called `runtimeReload` is overwritten.
    json out = value;
    out["runtimeReload"] = std::move(r);
    return out;
  }
  return app::compat::success(json{{"runtimeReload", std::move(r)}});
}

Result<CompatOutcome> run_method(std::string_view method, const json& args) {
  const auto it = std::lower_bound(std::begin(kOutcomes), std::end(kOutcomes), method,
                                   [](const OutcomeMethod& m, std::string_view n) { return m.name < n; });
  // `lower_bound` finds the first name not below the requested one, which may be another name:
  // "getOverridesX" lands on "override:addItem".
  if (it == std::end(kOutcomes) || it->name != method)
    return fail(format_text("Unsupported override method: {}", method));
  return it->run(args);
}

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::runconf::overrides_commands
