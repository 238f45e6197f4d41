/*
 * Turns the current state into a flat list of tray items and a tooltip. build_tray_menu reads the
 * core facts, the system proxy status, the TUN setting, the subscriptions and the stored proxy
 * snapshot, then lays the items out in display order and calls the two submenu builders. Each
 * clickable item carries its command in its id, with encoded names or paths behind a prefix where
 * it has arguments. Building also touches shared tray state: it drops the stored snapshot when the
 * core is stopped and requests a new one when the core runs without one.
 */
#include "tray/menu.hpp"

#include "base/text_util.hpp"
#include "controller/mihomo_controller.hpp"
#include "desktop/platform.hpp"
#include "profiles/paths.hpp"
#include "storage/storage.hpp"
#include "tray/refresh.hpp"
#include "tray/snapshot.hpp"

namespace quorvi::tray::menu {

using nlohmann::json;
using texts::clean_label;
using texts::encode_id_part;
using texts::TrayLocale;

namespace {

constexpr std::size_t kStatusMax = 48;
constexpr std::size_t kTooltipNodeMax = 28;
constexpr std::size_t kGroupMax = 40;
constexpr std::size_t kNodeMax = 48;
constexpr std::size_t kConfigEntryMax = 44;
constexpr std::size_t kErrorLineMax = 42;

TrayMenuItem item(std::string id, std::string text, bool enabled = true) {
  TrayMenuItem out;
  out.kind = TrayMenuItem::Kind::item;
  out.id = std::move(id);
  out.text = std::move(text);
  out.enabled = enabled;
  return out;
}

TrayMenuItem separator() {
  TrayMenuItem out;
  out.kind = TrayMenuItem::Kind::separator;
  return out;
}

TrayMenuItem submenu(std::string id, std::string text) {
  TrayMenuItem out;
  out.kind = TrayMenuItem::Kind::submenu;
  out.id = std::move(id);
  out.text = std::move(text);
  return out;
}

std::string trimmed(std::string_view text) { return std::string(base::text_util::trim_unicode_whitespace(text)); }

// The suffixes are added before cleaning, so kNodeMax is handed over for the whole label, tick
// included. A positive delay is shown in ms, zero as a timeout, and a missing or negative one not
// at all: a selected node "A" with delay 120 becomes "✓ A (120ms)".
std::string node_label(const TrayLocale& locale, const snapshot::TrayProxyNode& node, bool selected) {
  std::string label = node.name;
  if (node.delay && *node.delay > 0) label += " (" + std::to_string(*node.delay) + "ms)";
  else if (node.delay && *node.delay == 0)
    label += " (" + locale.text("超时") + ")";
  if (node.is_group) label += " [" + locale.text("组") + "]";
  if (selected) label = "✓ " + label;
  return clean_label(label, locale.text("节点"), kNodeMax);
}

}  // namespace

TrayMenuItem build_tray_config_menu(const TrayLocale& locale,
                                    const Result<std::vector<profiles::SubscriptionMeta>>& profiles,
                                    const std::optional<std::string>& current_path) {
  TrayMenuItem top = submenu("configs", locale.text("配置切换"));
  std::optional<std::string> current;
  if (current_path && !base::text_util::is_blank(*current_path)) {
    const std::string given = trimmed(*current_path);
    // The parameter named profiles does not hide the namespace: before :: the compiler looks up
    // only namespaces, types and templates for types. If resolving fails, current stays empty; if
    // it succeeds without a path, the trimmed input is used.
    if (auto resolved = profiles::resolve_subscription_path(given)) {
      std::string path = trimmed(resolved->value_or(given));
      if (!path.empty()) current = std::move(path);
    }
  }
  if (!profiles) {
    top.children.push_back(item(
        "configs-error",
        clean_label(locale.format("配置读取失败：{}", {profiles.error()}), locale.text("配置读取失败"), kErrorLineMax),
        false));
    return top;
  }
  const auto& list = *profiles;
  bool appended = false;
  if (current) {
    bool matches = false;
    for (const auto& p : list) {
      if (trimmed(p.path) == *current) {
        matches = true;
        break;
      }
    }
    // A current configuration that the list lacks still gets a ticked entry, set apart from the
    // list by a separator when the list is not empty.
    if (!matches) {
      top.children.push_back(item(
          "switch-config:" + encode_id_part(*current),
          clean_label("✓ " + texts::config_name(locale, *current, list), locale.text("当前配置"), kConfigEntryMax)));
      if (!list.empty()) top.children.push_back(separator());
      appended = true;
    }
  }
  for (std::size_t i = 0; i < list.size() && i < kMaxConfigEntries; ++i) {
    const std::string path = trimmed(list[i].path);
    // An entry without a path has nothing to switch to; it gets no row but still uses up one of
    // the kMaxConfigEntries places.
    if (path.empty()) continue;
    const bool is_current = current && path == *current;
    top.children.push_back(
        item("switch-config:" + encode_id_part(path),
             clean_label((is_current ? "✓ " : "") + list[i].name, locale.text("未命名配置"), kConfigEntryMax)));
    appended = true;
  }
  if (list.size() > kMaxConfigEntries) {
    std::string more = locale.text("还有 {} 个配置，请在配置管理中查看");
    if (auto at = more.find("{}"); at != std::string::npos)
      more.replace(at, 2, std::to_string(list.size() - kMaxConfigEntries));
    top.children.push_back(item("configs-more", std::move(more), false));
  }
  if (!appended) top.children.push_back(item("configs-empty", locale.text("暂无配置"), false));
  return top;
}

std::optional<TrayMenuItem> build_tray_proxy_menu(App& app, bool running) {
  const TrayLocale locale = TrayLocale::load();
  if (!running) return std::nullopt;
  auto stored = snapshot::read_tray_proxy_snapshot(app);
  if (!stored) {
    // The request returns at once, so this build goes without the submenu. When the fetch succeeds
    // with nothing stored before, it counts as a change and the menu is rebuilt unless it is held.
    refresh::schedule_tray_proxy_snapshot_refresh(app);
    return std::nullopt;
  }
  if (base::text_util::ascii_lower(stored->mode) == "direct" || stored->groups.empty()) return std::nullopt;
  TrayMenuItem top = submenu("proxy-groups", locale.text("代理组"));
  for (const auto& group : stored->groups) {
    const std::string display = texts::is_main_group(group.name) ? group.name + " ★" : group.name;
    // Ids are built from the raw names, not from the cleaned labels or the starred display text,
    // so cleaning a label cannot change which group or node an id names. One encoded group name
    // serves the submenu and each of its nodes.
    const std::string encoded = encode_id_part(group.name);
    TrayMenuItem sub = submenu("proxy-group:" + encoded, clean_label(display, locale.text("代理组"), kGroupMax));
    for (const auto& node : group.nodes) {
      const bool selected = group.now && *group.now == node.name;
      TrayMenuItem check;
      check.kind = TrayMenuItem::Kind::check;
      check.id = "switch-node:" + encoded + "::" + encode_id_part(node.name);
      check.text = node_label(locale, node, selected);
      check.checked = selected;
      sub.children.push_back(std::move(check));
    }
    top.children.push_back(std::move(sub));
  }
  return top;
}

Result<BuiltMenu> build_tray_menu(App& app, bool at_start) {
  const TrayLocale locale = TrayLocale::load();
  const texts::TrayCoreSnapshot facts = texts::tray_core_snapshot(app);
  const json proxy_status = desktop::platform::system_proxy_status(app);
  // value() throws on anything but an object, hence the test before it. Comparing with json(true)
  // makes a missing key or a value of another type count as off without a conversion error.
  const bool proxy_on = proxy_status.is_object() && proxy_status.value("enabled", json()) == json(true);
  auto tun = storage::setting("tunModeEnabled", false);
  if (!tun && !at_start) return fail(std::move(tun.error()));
  const bool tun_on = tun && tun->is_boolean() && tun->get<bool>();
  const auto profiles = profiles::read_subscriptions();
  const std::vector<profiles::SubscriptionMeta> empty;
  const auto& list = profiles ? *profiles : empty;

  const std::string config_name =
      facts.config_path ? texts::config_name(locale, *facts.config_path, list) : locale.text("未选择");
  std::optional<std::string> node;
  const auto stored = snapshot::read_tray_proxy_snapshot(app);
  if (stored && stored->current_node) node = stored->current_node;
  else
    node = controller::mihomo_controller::selected_node(app);
  // A snapshot must not outlast the core it came from, or the groups of the previous run could
  // show after the next start. This build still shows the node, since it was copied above; the
  // next one asks selected_node.
  if (!facts.running && stored) snapshot::write_tray_proxy_snapshot(app, std::nullopt);

  const std::string mode_label = texts::running_mode_label(locale, facts.mode);
  const auto on_off = [&](bool on) { return locale.text(on ? "已启用" : "已关闭"); };
  std::string config_line = locale.text("配置：{}");
  if (auto at = config_line.find("{}"); at != std::string::npos) config_line.replace(at, 2, config_name);

  BuiltMenu out;
  auto& m = out.items;
  m.push_back(item("status-core", locale.format("核心：{}", {mode_label}), false));
  m.push_back(item("status-config", clean_label(config_line, locale.text("配置：未选择"), kStatusMax), false));
  m.push_back(item("status-node",
                   clean_label(locale.format("节点：{}", {node ? *node : locale.text("未选择")}),
                               locale.text("节点：未选择"), kStatusMax),
                   false));
  m.push_back(item("status-proxy", locale.format("系统代理：{}", {on_off(proxy_on)}), false));
  m.push_back(item("status-tun", locale.format("TUN：{}", {on_off(tun_on)}), false));
  m.push_back(separator());
  m.push_back(item("show", locale.text("显示主窗口")));
  m.push_back(item("hide", locale.text("隐藏到托盘")));
  m.push_back(item("enter-lightweight", locale.text("进入轻量模式")));
  m.push_back(separator());
  m.push_back(item("restart-core", locale.text(facts.running ? "重启核心" : "启动核心")));
  m.push_back(item("stop-core", locale.text("停止核心"), facts.running));
  // This item stays enabled with the core stopped while the system proxy is on, so that the proxy
  // can still be switched off; it cannot be switched on from here without a running core.
  m.push_back(
      item("toggle-system-proxy", locale.text(proxy_on ? "关闭系统代理" : "启用系统代理"), facts.running || proxy_on));
  m.push_back(item("toggle-tun", locale.text(tun_on ? "关闭 TUN 模式" : "启用 TUN 模式")));
  m.push_back(item("close-all-connections", locale.text("断开所有连接"), facts.running));
  m.push_back(separator());
  m.push_back(build_tray_config_menu(locale, profiles, facts.config_path));
  if (auto groups = build_tray_proxy_menu(app, facts.running)) m.push_back(std::move(*groups));
  m.push_back(separator());
  m.push_back(item("quit", locale.text("退出")));

  const std::string proxy_word = locale.text(proxy_on ? "开" : "关");
  const std::string tun_word = locale.text(tun_on ? "开" : "关");
  // An empty node name is treated like a missing one, which keeps an empty field out of the
  // tooltip.
  if (node && !node->empty()) {
    out.tooltip =
        locale.format("Quorvi · {} · 核心 {} · 代理 {} · TUN {}",
                      {clean_label(*node, locale.text("节点"), kTooltipNodeMax), mode_label, proxy_word, tun_word});
  } else {
    out.tooltip = locale.format("Quorvi · 核心 {} · 代理 {} · TUN {}", {mode_label, proxy_word, tun_word});
  }
  return out;
}

}  // namespace quorvi::tray::menu
