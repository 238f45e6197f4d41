#pragma once
// The main window "main": an undecorated, RGBA, 1180×780 window (minimum 980×640
// through geometry hints) holding the web view. Without decorations it has no resize
// handles, so presses on its edges start a resize; it remembers the last unreleased
// button press so the page's drag regions can move the window; and it turns file drags
// from other programs into drag-drop events instead of letting WebKit open the file.
//
// Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/web_view.hpp"

namespace quorvi::shell {

inline constexpr int kInnerWidth = 1180;
inline constexpr int kInnerHeight = 780;
inline constexpr int kMinWidth = 980;
inline constexpr int kMinHeight = 640;
inline constexpr int kResizeBorder = 6;  // pixels along each edge that start a resize

enum class WindowEvent { resized, focus_gained, theme_changed };

struct MainWindowHandlers {
  WebViewHandlers view;
  // The window manager (or gtk_window_close) asks to close: answer true to let it close.
  std::function<bool()> on_close_request;
  std::function<void(WindowEvent)> on_event;
  // The window is being destroyed.
  std::function<void()> on_destroyed;
  // An event for the page (drag-drop payloads), JSON text.
  std::function<void(std::string name, std::string payload)> emit;
};

struct WindowStateSnapshot {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  int width = 0;
  int height = 0;
};

class MainWindow {
 public:
  // Creates and realises the window (not mapped) with its web view on the start page.
  static Result<MainWindow*> create(const std::filesystem::path& web_data_dir, MainWindowHandlers handlers);

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }

  void set_title(const char* title);
  void show();
  void hide();
  void minimize();
  void unminimize();
  void maximize();
  void unmaximize();
  void focus();
  void close();  // like the window manager's close button: goes through the close request
  WindowStateSnapshot state() const;

  // Moves the window with the last pointer button that is still pressed.
  VoidResult start_dragging();
  // Paths of the local files among `uris` (text/uri-list items) as one "drop" event.
  void drop_uris(const std::vector<std::string>& uris, std::optional<std::pair<double, double>> position);
  // Runs a script in the page; errors are ignored.
  void evaluate(const std::string& script);

 private:
  explicit MainWindow(MainWindowHandlers handlers) : handlers_(std::move(handlers)) {}
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_theme_notify(GObject*, GParamSpec*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                    gpointer self);

  std::optional<GdkWindowEdge> edge_at(double x, double y) const;
  bool is_file_drag(GdkDragContext* context) const;
  void emit_drag(const char* type, std::optional<std::pair<double, double>> position,
                 const std::vector<std::string>* paths);

  MainWindowHandlers handlers_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkWindowState gdk_state_ = GdkWindowState(0);
  int last_width_ = 0;
  int last_height_ = 0;
  std::optional<Press> press_;
  bool drag_inside_ = false;
  guint pending_leave_ = 0;
  bool edge_cursor_ = false;
  std::vector<gulong> settings_handlers_;
};

}  // namespace quorvi::shell
