#pragma once
// The tray's menu and tooltip, built as a plain model from the current state: five
// status lines, window and core actions, the configuration submenu, the proxy-group
// submenu (from the cached snapshot only) and Quit. Building reads the settings and the
// profile store and never the core's controller. Blocking.
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/result.hpp"
#include "profiles/profiles.hpp"
#include "tray/texts.hpp"

namespace quorvi::tray::menu {

inline constexpr std::size_t kMaxConfigEntries = 24;

struct BuiltMenu {
  std::vector<TrayMenuItem> items;
  std::string tooltip;
};

// Fails only when `tunModeEnabled` cannot be read (the store's text; a refresh then
// keeps the menu it has), unless `at_start`: the first menu shows TUN off instead, since
// a tray that cannot be built ends the start-up, and with it the window that would show
// the storage fault.
Result<BuiltMenu> build_tray_menu(App& app, bool at_start = false);
// The proxy-group submenu; none while the core is stopped, no snapshot is stored (one
// is then requested), the mode is "direct" or there are no groups.
std::optional<TrayMenuItem> build_tray_proxy_menu(App& app, bool running);
// The configuration submenu from the profile list (or the error reading it) and the
// current configuration path.
TrayMenuItem build_tray_config_menu(const texts::TrayLocale& locale,
                                    const Result<std::vector<profiles::SubscriptionMeta>>& profiles,
                                    const std::optional<std::string>& current_path);

}  // namespace quorvi::tray::menu
