/*
 * Puts an icon with a menu in the desktop's tray through functions looked up at run time. create
 * resolves them, then sends the first menu and title through the same setters that later refreshes
 * use. Beside the GTK widgets the host keeps a tree of Shown records of what they were built from,
 * and set_menu compares new items with it to choose between patching and rebuilding. A click
 * travels from a widget's "activate" signal through its ItemData to the host's single callback.
 * Build numbers make late, outdated calls harmless to newer content.
 */
#include "shell/tray_host.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "base/fs_util.hpp"

namespace quorvi::shell::tray_host {

namespace {

// The values of the library's enums that we pass.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

std::vector<std::string> library_names() {
#if QUORVI_TEST_HOOKS
  // A non-empty value replaces the whole list, so a forced name that fails to load has no
  // fallback.
  if (const char* forced = std::getenv("QUORVI_TEST_TRAY_LIBRARY"); forced && *forced) return {forced};
#endif
  return {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
}

// One per clickable widget, owned by its signal connection. The id is a copy, while on_menu points
// at the host's own on_menu_, which all items share.
struct ItemData {
  std::string id;
  std::function<void(const std::string&)>* on_menu;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (*item->on_menu) (*item->on_menu)(item->id);
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

}  // namespace

// Owns the library handle: every early return from create closes the library through the
// destructor. The function pointers are usable only while this object lives.
struct TrayHost::Api {
  void* library = nullptr;
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;

  ~Api() {
    if (library) dlclose(library);
  }
};

// Scans left to right and skips the second "&" of each pair, so "a&&b" gives "a&b", "&&&" gives
// "&&" and a lone "&" stays.
std::string display_label(std::string_view model_text) {
  std::string out;
  out.reserve(model_text.size());
  for (std::size_t i = 0; i < model_text.size(); ++i) {
    out += model_text[i];
    if (model_text[i] == '&' && i + 1 < model_text.size() && model_text[i + 1] == '&') ++i;
  }
  return out;
}

Result<std::unique_ptr<TrayHost>> TrayHost::create(TraySpec spec, const std::filesystem::path& icon_dir) {
  auto api = std::make_unique<Api>();
  // The first name that loads wins; if that library lacks one of the four functions, create fails
  // without trying the next name.
  for (const auto& name : library_names()) {
    api->library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api->library) break;
  }
  if (!api->library) return fail(std::string(kLoadFailed));
  api->indicator_new = reinterpret_cast<decltype(api->indicator_new)>(dlsym(api->library, "app_indicator_new"));
  api->set_status = reinterpret_cast<decltype(api->set_status)>(dlsym(api->library, "app_indicator_set_status"));
  api->set_menu = reinterpret_cast<decltype(api->set_menu)>(dlsym(api->library, "app_indicator_set_menu"));
  api->set_title = reinterpret_cast<decltype(api->set_title)>(dlsym(api->library, "app_indicator_set_title"));
  if (!api->indicator_new || !api->set_status || !api->set_menu || !api->set_title) {
    return fail(std::string(kLoadFailed));
  }

  // The indicator takes an icon by name or by absolute path: the picture goes to a
  // private file of ours.
  std::string icon = "quorvi";
  // Without picture bytes the indicator gets the icon name "quorvi" and no file is written.
  if (!spec.icon_png.empty()) {
    if (auto dir = base::fs_util::ensure_private_dir(icon_dir); !dir) return fail(std::move(dir.error()));
    const std::filesystem::path file = icon_dir / "tray-icon.png";
    if (auto written = base::fs_util::write_file_atomic(file, spec.icon_png, 0600); !written) {
      return fail(std::move(written.error()));
    }
    icon = file.string();
  }

  std::unique_ptr<TrayHost> host(new TrayHost());
  // The host takes the library over before the indicator exists, so a failure below unwinds
  // through ~TrayHost, which skips the null pointers.
  host->api_ = std::move(api);
  host->id_ = spec.id;
  host->on_menu_ = std::move(spec.on_menu);
  host->indicator_ = host->api_->indicator_new(spec.id.c_str(), icon.c_str(), kCategoryApplicationStatus);
  if (!host->indicator_) return fail("failed to create the tray icon");
  host->api_->set_status(host->indicator_, kStatusActive);
  host->set_menu(spec.menu, spec.build);
  host->set_tooltip(spec.tooltip, spec.build);
  return host;
}

// api_ is a member and is destroyed after this body, so the library is still loaded while these
// references are released.
TrayHost::~TrayHost() {
  if (menu_) g_object_unref(menu_);
  if (indicator_) g_object_unref(indicator_);
}

// Fills `shown` in step with the widgets, index for index, which update relies on. Submenus
// recurse into the entry's own children. The returned menu still has its floating reference.
void* TrayHost::build_menu(const std::vector<TrayMenuItem>& items, std::vector<Shown>& shown) {
  GtkWidget* menu = gtk_menu_new();
  shown.clear();
  shown.reserve(items.size());
  for (const auto& item : items) {
    Shown& entry = shown.emplace_back();
    entry.kind = item.kind;
    entry.id = item.id;
    entry.text = item.text;
    entry.enabled = item.enabled;
    entry.checked = item.checked;
    GtkWidget* widget = nullptr;
    const std::string label = display_label(item.text);
    switch (item.kind) {
      case TrayMenuItem::Kind::separator: widget = gtk_separator_menu_item_new(); break;
      case TrayMenuItem::Kind::submenu:
        widget = gtk_menu_item_new_with_label(label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(build_menu(item.children, entry.children)));
        break;
      case TrayMenuItem::Kind::check:
        widget = gtk_check_menu_item_new_with_label(label.c_str());
        // Setting the state emits "activate" when it changes: set it before the
        // handler is connected, or building the menu would switch nodes.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case TrayMenuItem::Kind::item: widget = gtk_menu_item_new_with_label(label.c_str()); break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    // Separators and submenus get no handler and keep 0. The ItemData is freed by free_item_data
    // when the connection's closure goes.
    if (item.kind == TrayMenuItem::Kind::item || item.kind == TrayMenuItem::Kind::check) {
      entry.handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                                            new ItemData{item.id, &on_menu_}, free_item_data, GConnectFlags(0));
    }
    entry.widget = widget;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Order counts: swapping two items with different ids is a new shape. Ids must match because a
// handler keeps the id it was connected with, and update never changes it.
bool TrayHost::same_shape(const std::vector<Shown>& shown, const std::vector<TrayMenuItem>& items) {
  if (shown.size() != items.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (shown[i].kind != items[i].kind || shown[i].id != items[i].id) return false;
    if (!same_shape(shown[i].children, items[i].children)) return false;
  }
  return true;
}

// Call only after same_shape returned true: shown[i] is indexed by the items' count without a
// check.
void TrayHost::update(std::vector<Shown>& shown, const std::vector<TrayMenuItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    Shown& entry = shown[i];
    const TrayMenuItem& item = items[i];
    auto* widget = static_cast<GtkWidget*>(entry.widget);
    if (entry.text != item.text && item.kind != TrayMenuItem::Kind::separator) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), display_label(item.text).c_str());
      entry.text = item.text;
    }
    if (entry.enabled != item.enabled) {
      gtk_widget_set_sensitive(widget, item.enabled);
      entry.enabled = item.enabled;
    }
    if (entry.checked != item.checked && item.kind == TrayMenuItem::Kind::check) {
      // The new state comes from the model, not from the user: the handler stays quiet.
      g_signal_handler_block(widget, entry.handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      g_signal_handler_unblock(widget, entry.handler);
      entry.checked = item.checked;
    }
    update(entry.children, item.children);
  }
}

void TrayHost::set_menu(const std::vector<TrayMenuItem>& items, std::uint64_t build) {
  // An equal number passes: after build 5, another 5 is applied and 4 is dropped.
  if (build < menu_build_) return;
  menu_build_ = build;
  // Exporting a replaced menu over D-Bus costs far more than building it: a refresh that
  // only changes delays, checks or names keeps the widgets.
  if (menu_ && same_shape(shown_, items)) return update(shown_, items);
  // Built into a local tree, so shown_ describes the old menu until the new one is in place.
  std::vector<Shown> shown;
  GtkWidget* fresh = GTK_WIDGET(build_menu(items, shown));
  // Turns the floating reference into the one menu_ holds, released on the next replacement or in
  // the destructor.
  g_object_ref_sink(fresh);
  // The indicator gets the new menu before the old one is destroyed, so it is not left with a
  // destroyed menu.
  api_->set_menu(indicator_, GTK_MENU(fresh));
  if (menu_) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  menu_ = fresh;
  shown_ = std::move(shown);
}

void TrayHost::set_tooltip(const std::string& tooltip, std::uint64_t build) {
  // Counted apart from the menu: a menu at build 7 does not stop a tooltip of build 6.
  if (build < tooltip_build_) return;
  tooltip_build_ = build;
  api_->set_title(indicator_, tooltip.c_str());
}

}  // namespace quorvi::shell::tray_host
