/*
 * Builds the undecorated GTK window around the web view and translates GTK signals into the
 * callbacks in `handlers_`. create() connects static handlers that get the object back through
 * their data pointer. A button press becomes either a window-manager resize or a record in
 * `press_`, which start_dragging() consumes later. File drags run from motion through leave or
 * drop to received data, with `drag_inside_` and `pending_leave_` deciding which event the page is
 * told. on_destroy() clears the window and view pointers; the window operations and evaluate()
 * test them first, so they do nothing or report failure afterwards.
 */
#include "shell/main_window.hpp"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "base/json_text.hpp"
#include "shell/injected_api.hpp"
#include "ui_assets.hpp"

namespace quorvi::shell {

namespace {

constexpr const char* kUriListTarget = "text/uri-list";

// Leaves the window without an icon of its own when the asset is missing or cannot be decoded.
void set_icon_from_assets(GtkWindow* window) {
  const ui::Asset* icon = ui::find_asset("/favicon.ico");
  if (!icon) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const auto* bytes = reinterpret_cast<const guchar*>(icon->bytes.data());
  if (gdk_pixbuf_loader_write(loader, bytes, icon->bytes.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns this pixbuf and the window takes its own reference, so only the loader is
    // released below.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

constexpr guint kButtonMasks =
    GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;

}  // namespace

Result<MainWindow*> MainWindow::create(const std::filesystem::path& web_data_dir, MainWindowHandlers handlers) {
  auto* self = new MainWindow(std::move(handlers));
  // The view is made before the window and before any signal is connected, so a failure here needs
  // no clean-up beyond deleting the object.
  auto view = create_web_view(web_data_dir, self->handlers_.view);
  if (!view) {
    delete self;
    return fail(view.error());
  }
  self->view_ = *view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = GTK_WINDOW(window);
  gtk_window_set_title(self->window_, "Quorvi");
  gtk_window_set_decorated(self->window_, FALSE);
  gtk_window_set_resizable(self->window_, TRUE);
  gtk_window_set_default_size(self->window_, kInnerWidth, kInnerHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(self->window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // A transparent window: an RGBA visual and no painted background, so only the page
  // decides what is drawn.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  set_icon_from_assets(self->window_);

  GtkWidget* view_widget = GTK_WIDGET(self->view_);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  gtk_widget_add_events(view_widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), self);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), self);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), self);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), self);
  // Handlers connected this way run ahead of WebKit's own class handlers, so returning TRUE or
  // stopping the emission keeps an event from the page.
  g_signal_connect(view_widget, "button-press-event", G_CALLBACK(on_button_press), self);
  g_signal_connect(view_widget, "button-release-event", G_CALLBACK(on_button_release), self);
  g_signal_connect(view_widget, "motion-notify-event", G_CALLBACK(on_motion), self);
  g_signal_connect(view_widget, "drag-motion", G_CALLBACK(on_drag_motion), self);
  g_signal_connect(view_widget, "drag-leave", G_CALLBACK(on_drag_leave), self);
  g_signal_connect(view_widget, "drag-drop", G_CALLBACK(on_drag_drop), self);
  g_signal_connect(view_widget, "drag-data-received", G_CALLBACK(on_drag_data_received), self);
  // The settings object is shared by the whole process and outlives the window, so the handler ids
  // are kept for on_destroy() to disconnect; otherwise a later theme change would still call into
  // this object.
  GtkSettings* settings = gtk_settings_get_default();
  for (const char* property : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
    self->settings_handlers_.push_back(g_signal_connect(settings, property, G_CALLBACK(on_theme_notify), self));
  }

  webkit_web_view_load_uri(self->view_, std::string(kStartPage).c_str());
  gtk_widget_show(view_widget);
  // Realised but not mapped: only the set-up decides whether the window appears.
  gtk_widget_realize(window);
  // Records the starting size so that a first configure event with the same size is not reported
  // as a resize.
  gtk_window_get_size(self->window_, &self->last_width_, &self->last_height_);
  return self;
}

// ---------------------------------------------------------------- operations

void MainWindow::set_title(const char* title) {
  if (window_) gtk_window_set_title(window_, title);
}
void MainWindow::show() {
  if (window_) gtk_widget_show(GTK_WIDGET(window_));
}
void MainWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}
void MainWindow::minimize() {
  if (window_) gtk_window_iconify(window_);
}
void MainWindow::unminimize() {
  if (window_) gtk_window_deiconify(window_);
}
void MainWindow::maximize() {
  if (window_) gtk_window_maximize(window_);
}
void MainWindow::unmaximize() {
  if (window_) gtk_window_unmaximize(window_);
}
void MainWindow::focus() {
  if (window_) gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}
void MainWindow::close() {
  if (window_) gtk_window_close(window_);
}

WindowStateSnapshot MainWindow::state() const {
  WindowStateSnapshot snapshot;
  // Without a window the snapshot keeps its defaults: the flags are false and the size is 0 by 0.
  if (!window_) return snapshot;
  snapshot.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  snapshot.minimized = (gdk_state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  snapshot.maximized = gtk_window_is_maximized(window_);
  snapshot.fullscreen = (gdk_state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  gtk_window_get_size(window_, &snapshot.width, &snapshot.height);
  return snapshot;
}

VoidResult MainWindow::start_dragging() {
  if (!window_) return fail("the main window is gone");
  if (!press_) return fail("no pointer button is held down");
  // Copied because the reset destroys the stored press. The release may never reach
  // on_button_release() once the window manager has the pointer, and a press left behind would let
  // a later call start a move with no button down.
  const Press press = *press_;
  press_.reset();  // the window manager owns the pointer from here on
  gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), press.x_root, press.y_root, press.time);
  return {};
}

void MainWindow::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        // The value and the error both belong to this callback, which frees them unused.
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
      },
      nullptr);
}

// ---------------------------------------------------------------- window events

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const bool allow = !self->handlers_.on_close_request || self->handlers_.on_close_request();
  // GTK reads TRUE from a delete-event handler as handled and keeps the window; FALSE lets the
  // default handler destroy it. With no on_close_request set, closing is allowed.
  return allow ? FALSE : TRUE;
}

// Detaches what could still call back later, the settings handlers and a queued leave. The
// pointers are cleared before on_destroyed runs, so alive() is already false inside that callback.
void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  GtkSettings* settings = gtk_settings_get_default();
  for (gulong id : self->settings_handlers_) g_signal_handler_disconnect(settings, id);
  self->settings_handlers_.clear();
  if (self->pending_leave_) g_source_remove(self->pending_leave_);
  self->pending_leave_ = 0;
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->handlers_.on_destroyed) self->handlers_.on_destroyed();
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Configure events also arrive when the window only moves, so the size is compared with the last
  // one seen.
  if (event->width != self->last_width_ || event->height != self->last_height_) {
    self->last_width_ = event->width;
    self->last_height_ = event->height;
    if (self->handlers_.on_event) self->handlers_.on_event(WindowEvent::resized);
  }
  return FALSE;
}

gboolean MainWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (self->handlers_.on_event) self->handlers_.on_event(WindowEvent::focus_gained);
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<MainWindow*>(data)->gdk_state_ = event->new_window_state;
  return FALSE;
}

void MainWindow::on_theme_notify(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (self->window_ && self->handlers_.on_event) self->handlers_.on_event(WindowEvent::theme_changed);
}

// ---------------------------------------------------------------- pointer: resize and drag

std::optional<GdkWindowEdge> MainWindow::edge_at(double x, double y) const {
  if (!window_ || !view_) return std::nullopt;
  // A maximized or fullscreen window has no border to pull, so its outermost pixels stay with the
  // page.
  if (gtk_window_is_maximized(window_) || (gdk_state_ & GDK_WINDOW_STATE_FULLSCREEN)) return std::nullopt;
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  // With a border of 6 and a view 1180 wide, x below 6 is west and x from 1174 is east; 1173 is
  // neither.
  const bool west = x < kResizeBorder;
  const bool east = x >= width - kResizeBorder;
  const bool north = y < kResizeBorder;
  const bool south = y >= height - kResizeBorder;
  // Corners come first, since a corner point also passes two single-edge tests: at (3, 2) both
  // north and west hold, and testing north alone first would never give the diagonal resize.
  if (north && west) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (north && east) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (south && west) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (south && east) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (north) return GDK_WINDOW_EDGE_NORTH;
  if (south) return GDK_WINDOW_EDGE_SOUTH;
  if (west) return GDK_WINDOW_EDGE_WEST;
  if (east) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // GDK sends separate double- and triple-click events on top of the plain presses; skipping them
  // handles each physical press once.
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == GDK_BUTTON_PRIMARY) {
    if (auto edge = self->edge_at(event->x, event->y)) {
      gtk_window_begin_resize_drag(self->window_, *edge, static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
      return TRUE;
    }
  }
  // Root coordinates and the event time are kept because gtk_window_begin_move_drag() needs them
  // if the page then asks for a move.
  self->press_ = Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  return FALSE;
}

gboolean MainWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Only the button recorded last clears the press: after pressing 1 and then 3, releasing 1
  // leaves 3 recorded.
  if (self->press_ && self->press_->button == event->button) self->press_.reset();
  return FALSE;
}

gboolean MainWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // With a button held the pointer may be in a selection or drag that began in the page, so the
  // page keeps getting motion even over the border.
  if (event->state & kButtonMasks) return FALSE;
  GdkWindow* target = gtk_widget_get_window(widget);
  if (auto edge = self->edge_at(event->x, event->y)) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
    gdk_window_set_cursor(target, cursor);
    if (cursor) g_object_unref(cursor);
    self->edge_cursor_ = true;
    return TRUE;  // the page does not see the pointer on the resize border
  }
  // The cursor is reset once on leaving the border, not on each motion, so a cursor chosen by the
  // page is left alone.
  if (self->edge_cursor_) {
    self->edge_cursor_ = false;
    gdk_window_set_cursor(target, nullptr);
  }
  return FALSE;
}

// ---------------------------------------------------------------- file drags

bool MainWindow::is_file_drag(GdkDragContext* context) const {
  // Drags that start inside the page stay the page's business.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriListTarget);
  for (GList* item = gdk_drag_context_list_targets(context); item; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list) return true;
  }
  return false;
}

void MainWindow::emit_drag(const char* type, std::optional<std::pair<double, double>> position,
                           const std::vector<std::string>* paths) {
  if (!handlers_.emit) return;
  // Paths and position are added only when given, so a leave event has just its type, while an
  // empty path list still yields `paths` as an empty array.
  nlohmann::json payload{{"type", type}};
  if (paths) payload["paths"] = *paths;
  if (position) {
    // Widget coordinates are divided by the zoom to give the page's own: at zoom 2, x 300 becomes
    // 150. A missing view or a zoom that is not positive counts as 1.
    const double zoom = view_ ? webkit_web_view_get_zoom_level(view_) : 1.0;
    const double scale = zoom > 0 ? zoom : 1.0;
    payload["position"] = {{"x", position->first / scale}, {"y", position->second / scale}};
  }
  handlers_.emit(std::string(app::events::kDragDrop), base::json_text::dump(payload));
}

gboolean MainWindow::on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (!self->is_file_drag(context)) return FALSE;
  // Motion means the drag is still here, so a queued leave is dropped; the page then gets "over"
  // instead of a leave and a second "enter".
  if (self->pending_leave_) {
    g_source_remove(self->pending_leave_);
    self->pending_leave_ = 0;
  }
  const std::pair<double, double> position{x, y};
  self->emit_drag(self->drag_inside_ ? "over" : "enter", position, nullptr);
  self->drag_inside_ = true;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void MainWindow::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // The flag is set only for file drags, so the leave of any other drag passes on to WebKit.
  if (!self->drag_inside_) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before a drop: only a leave that no drop follows counts.
  if (self->pending_leave_) return;
  // The idle runs when control returns to the loop, so a drop that follows at once can remove it
  // in on_drag_drop() first.
  self->pending_leave_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<MainWindow*>(data);
        // Cleared because this source ends on return; a kept id would make a later
        // g_source_remove() name a source that no longer exists.
        self->pending_leave_ = 0;
        self->drag_inside_ = false;
        self->emit_drag("leave", std::nullopt, nullptr);
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean MainWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (!self->is_file_drag(context)) return FALSE;
  if (self->pending_leave_) {
    g_source_remove(self->pending_leave_);
    self->pending_leave_ = 0;
  }
  self->drag_inside_ = true;
  // The drop point travels on the drag context because the data arrives later, in
  // on_drag_data_received(). One is added so that a coordinate of 0 is not stored as null, which
  // would look like a missing entry: 0 is stored as 1 and read back as 0.
  g_object_set_data(G_OBJECT(context), "quorvi-drop-x", GINT_TO_POINTER(x + 1));
  g_object_set_data(G_OBJECT(context), "quorvi-drop-y", GINT_TO_POINTER(y + 1));
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
  return TRUE;
}

void MainWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                       GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (!g_object_get_data(G_OBJECT(context), "quorvi-drop-x")) return;  // WebKit's own request
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const double x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(context), "quorvi-drop-x")) - 1;
  const double y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(context), "quorvi-drop-y")) - 1;
  std::vector<std::string> uris;
  // A selection without a URI list gives null; the page then still gets a "drop", with no paths.
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** item = list; *item; ++item) uris.emplace_back(*item);
    g_strfreev(list);
  }
  self->drag_inside_ = false;
  // Finishing without "delete" and never handing the data to WebKit means the page is
  // not replaced by the dropped file.
  gtk_drag_finish(context, TRUE, FALSE, time);
  self->drop_uris(uris, std::pair<double, double>{x, y});
}

void MainWindow::drop_uris(const std::vector<std::string>& uris, std::optional<std::pair<double, double>> position) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = host == nullptr || *host == '\0' || std::strcmp(host, "localhost") == 0;
    // File names can hold any bytes, but JSON text must be UTF-8, so the path is converted first.
    if (path && local) paths.push_back(base::json_text::lossy_utf8(path));
    g_free(path);
    g_free(host);
  }
  emit_drag("drop", position, &paths);
}

}  // namespace quorvi::shell
