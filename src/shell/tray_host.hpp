#pragma once
// The tray on the desktop: an Ayatana AppIndicator (a StatusNotifierItem with a
// dbusmenu), opened at run time so that the application starts on desktops without the
// library as long as one of its names loads. Main thread only.
//
// The indicator has no tooltip and sends no clicks on the icon: the tooltip is shown as
// the item's title, and the host opens the menu itself. Labels are never mnemonics: the
// model's "&&" (a literal "&") becomes "&" here.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/result.hpp"

namespace quorvi::shell::tray_host {

inline constexpr std::string_view kLoadFailed = "Failed to load ayatana-appindicator3 or appindicator3";

class TrayHost {
 public:
  ~TrayHost();
  // Loads the library, writes the icon to `icon_dir` and shows the indicator with the
  // spec's menu and tooltip.
  static Result<std::unique_ptr<TrayHost>> create(TraySpec spec, const std::filesystem::path& icon_dir);

  const std::string& id() const { return id_; }
  // Shows `menu` unless `build` is older than the menu shown. A menu of the same shape
  // (the same kinds and ids everywhere) is updated in place: only changed labels, checks
  // and sensitivity are set, and the indicator sends just those. Any other menu replaces
  // the previous one, which is destroyed.
  void set_menu(const std::vector<TrayMenuItem>& menu, std::uint64_t build);
  void set_tooltip(const std::string& tooltip, std::uint64_t build);

 private:
  struct Api;
  // A shown item: what it was built from, its widget and its "activate" handler.
  struct Shown {
    TrayMenuItem::Kind kind = TrayMenuItem::Kind::item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    void* widget = nullptr;
    unsigned long handler = 0;
    std::vector<Shown> children;
  };
  TrayHost() = default;
  void* build_menu(const std::vector<TrayMenuItem>& items, std::vector<Shown>& shown);
  static bool same_shape(const std::vector<Shown>& shown, const std::vector<TrayMenuItem>& items);
  static void update(std::vector<Shown>& shown, const std::vector<TrayMenuItem>& items);

  std::unique_ptr<Api> api_;
  void* indicator_ = nullptr;
  void* menu_ = nullptr;  // our reference to the menu shown
  std::vector<Shown> shown_;
  std::string id_;
  std::function<void(const std::string&)> on_menu_;
  std::uint64_t menu_build_ = 0;
  std::uint64_t tooltip_build_ = 0;
};

// The text a label shows: "&&" becomes "&".
std::string display_label(std::string_view model_text);

}  // namespace quorvi::shell::tray_host
