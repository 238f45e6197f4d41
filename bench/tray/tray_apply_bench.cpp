// Applying a full tray menu on the main thread: 24 profiles and 12 groups of 40 nodes,
// through the tray host (AppIndicator with its exported menu), against creating and
// appending as many plain GtkMenuItems. Each apply changes every delay and the checked
// node, as a refresh after a delay test does. Target: at most 1.5 times the floor. A menu
// of a new shape (a profile added) is replaced whole; its time is printed beside. The
// program re-runs itself in a desktop session of its own (scripts/gui-session.sh).
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/tray_host.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

using namespace quorvi;

namespace {

TrayMenuItem entry(TrayMenuItem::Kind kind, std::string id, std::string text) {
  TrayMenuItem out;
  out.kind = kind;
  out.id = std::move(id);
  out.text = std::move(text);
  return out;
}

// `variant` changes every delay and the checked node, as a refresh after a delay test does.
std::vector<TrayMenuItem> full_model(std::size_t& count, int variant = 0) {
  std::vector<TrayMenuItem> menu;
  for (int i = 0; i < 15; ++i) menu.push_back(entry(TrayMenuItem::Kind::item, "row-" + std::to_string(i), "Row"));
  TrayMenuItem configs = entry(TrayMenuItem::Kind::submenu, "configs", "Switch configuration");
  for (int i = 0; i < 24; ++i) {
    configs.children.push_back(
        entry(TrayMenuItem::Kind::item, "switch-config:p" + std::to_string(i), "Profile " + std::to_string(i)));
  }
  menu.push_back(std::move(configs));
  TrayMenuItem groups = entry(TrayMenuItem::Kind::submenu, "proxy-groups", "Proxy groups");
  for (int g = 0; g < 12; ++g) {
    TrayMenuItem group = entry(TrayMenuItem::Kind::submenu, "proxy-group:g" + std::to_string(g), "Group");
    for (int n = 0; n < 40; ++n) {
      TrayMenuItem node = entry(TrayMenuItem::Kind::check, "switch-node:g::n" + std::to_string(n),
                                "Node " + std::to_string(n) + " (" + std::to_string(123 + variant) + "ms)");
      node.checked = n == variant;
      group.children.push_back(std::move(node));
    }
    groups.children.push_back(std::move(group));
  }
  menu.push_back(std::move(groups));
  menu.push_back(entry(TrayMenuItem::Kind::item, "quit", "Quit"));
  count = 15 + 1 + 24 + 1 + 12 * (1 + 40) + 1;
  return menu;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = bench::rerun_in_window_session(argc, argv)) return *status;
  if (!bench::prepare_window_run("tray-apply")) return 1;
  gtk_init(&argc, &argv);
  std::size_t count = 0;
  const std::vector<TrayMenuItem> model = full_model(count);
  const std::vector<TrayMenuItem> changed = full_model(count, 1);
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Quorvi";
  spec.menu = model;
  spec.build = 1;
  auto host = shell::tray_host::TrayHost::create(spec, std::filesystem::path(std::getenv("HOME")) / "tray");
  if (!host) return bench::die("tray_apply_bench", host.error());
  std::uint64_t build = 1;
  GtkWidget* plain = nullptr;
  const auto floor = [&] {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (std::size_t i = 0; i < count; ++i) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Node 12 (123ms)"));
    }
    gtk_widget_show_all(menu);
    if (plain) {
      gtk_widget_destroy(plain);
      g_object_unref(plain);
    }
    plain = menu;
    while (gtk_events_pending()) gtk_main_iteration();
  };
  // Every apply changes labels and checks, so the shown menu really changes each time.
  const auto subject = [&] {
    ++build;
    (*host)->set_menu(build % 2 ? changed : model, build);
    while (gtk_events_pending()) gtk_main_iteration();
  };
  const double ratio = bench::report_ratio("tray_apply", floor, subject, {.rounds = 15, .batch = 3, .target = 1.5});
  std::vector<TrayMenuItem> grown = model;
  grown.insert(grown.begin(), entry(TrayMenuItem::Kind::item, "row-new", "Row"));
  std::vector<double> replaced;
  for (int i = 0; i < 9; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    (*host)->set_menu(i % 2 ? model : grown, ++build);
    while (gtk_events_pending()) gtk_main_iteration();
    replaced.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("# tray_apply of a new shape: %.1f us\n", bench::median(replaced));
  return ratio <= 1.5 ? 0 : 1;
}
