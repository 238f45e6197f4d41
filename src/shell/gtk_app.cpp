/*
 * Runs the GTK application: a main window with a web view, the tray, native dialogs and the calls
 * the page makes. The GApplication signals drive start-up: `startup` builds the window, then the
 * first command line runs the setup hook. Page calls enter through on_invoke, which answers a few
 * itself and passes the rest on; events leave through the event pump. The awaitable window methods
 * hop to the main thread through on_main and resume the caller on its own executor. Closing and
 * exiting take two steps: the wiring code is asked first and calls back to go ahead.
 */
#include "shell/gtk_app.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "wiring/app_exit.hpp"
#include "wiring/app_setup.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "shell/injected_api.hpp"
#include "shell/main_thread.hpp"
#include "shell/test_control.hpp"
#include "shell/test_input.hpp"
#include "shell/tray_host.hpp"
#include "shell/web_view.hpp"
#include "storage/storage.hpp"

namespace quorvi::shell {

namespace {

constexpr int kPanicExitStatus = 101;
constexpr std::string_view kMainLabel = "main";

// Runs `fn` on the main thread and resumes the awaiting task on its own executor with
// the value. Always through the loop, also when a task's first steps run on the main
// thread: `fn` never runs inside the task that awaits it.
template <class T>
Task<T> on_main(std::move_only_function<T()> fn) {
  // async_initiate turns a callback into an awaitable: the lambda receives the completion handler
  // and the job, and both travel to the main thread in one move-only closure. The value is
  // computed there and then posted on, so the waiting coroutine does not continue inside the GTK
  // callback.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, std::move_only_function<T()> job) {
        post_to_main([handler = std::move(handler), job = std::move(job)]() mutable {
          T value = job();
          // Read out before the next statement moves the handler into its closure; asking a
          // moved-from handler for its executor would not be valid.
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

std::string no_window_text(const std::string& label) { return "window " + label + " not found"; }

std::vector<std::string> command_line_arguments(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  // The array and its strings belong to the caller, so they are freed once copied into `args`.
  g_strfreev(argv);
  return args;
}

// Either sign is enough: the prefer-dark flag, or a theme name ending in "-dark", so
// "Adwaita-dark" counts as dark by its name alone. Without a default settings object, which means
// no display, the answer is false.
bool prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  const bool named_dark = theme && g_str_has_suffix(theme, "-dark");
  g_free(theme);
  return dark || named_dark;
}

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The unsigned value inside however many variant wrappers the portal used; -1 when it
// holds none.
int color_scheme_of(GVariant* value) {
  // The loop holds one reference at a time: the inner value is taken before its wrapper is
  // released. A variant around a variant around uint32 1 is unwrapped twice and gives 1; a string
  // at the centre gives -1.
  GVariant* v = g_variant_ref(value);
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  int scheme = -1;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) scheme = static_cast<int>(g_variant_get_uint32(v));
  if (v) g_variant_unref(v);
  return scheme;
}

}  // namespace

// The desktop's colour scheme comes from the settings portal when there is one (1 is
// dark); GTK's own prefer-dark flag is ours to write, so it cannot tell the system's
// choice. Without a portal the GTK settings are read as before.
void GtkApp::watch_settings_portal() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return;
  }
  // Subscribed before the first read below, so a change that happens between the two still
  // arrives. The namespace is passed as the first-argument filter, which keeps changes to
  // unrelated settings from waking the process.
  portal_signal_ = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          gpointer self) {
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // `&s` borrows the two strings from `parameters`, while `v` hands out a new reference;
        // that is why `value` alone is released at the end.
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        if (value && g_strcmp0(ns, kAppearanceNamespace) == 0 && g_strcmp0(key, kColorScheme) == 0) {
          static_cast<GtkApp*>(self)->portal_scheme_ = color_scheme_of(value);
          // The scheme is stored before the event goes out, so a window_theme call made in
          // response already sees the new value.
          wiring::app_setup::on_main_window_event(*static_cast<GtkApp*>(self),
                                                  wiring::app_setup::MainWindowEvent::theme_changed);
        }
        if (value) g_variant_unref(value);
      },
      this, nullptr);
  // Asynchronous with a limit of two seconds, so a slow portal does not hold up the window. The
  // reply is a tuple around a variant that may wrap another one, which color_scheme_of unwraps.
  g_dbus_connection_call(
      bus, kPortalName, kPortalPath, kPortalSettings, "Read", g_variant_new("(ss)", kAppearanceNamespace, kColorScheme),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply) return;  // no portal: the GTK settings answer
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (value) {
          static_cast<GtkApp*>(self)->portal_scheme_ = color_scheme_of(value);
          g_variant_unref(value);
        }
        g_variant_unref(reply);
      },
      this);
  // The reference from g_bus_get_sync is kept because the destructor needs the connection to
  // unsubscribe, and releases it afterwards.
  portal_bus_ = bus;
}

GtkApp::GtkApp(AppContext context) : context_(std::move(context)) {}

GtkApp::~GtkApp() {
  shutdown_runtime();
  if (portal_bus_) {
    // The signal callback carries a raw `this`, so the subscription has to end before the object
    // does.
    if (portal_signal_) g_dbus_connection_signal_unsubscribe(portal_bus_, portal_signal_);
    g_object_unref(portal_bus_);
  }
}

// ---------------------------------------------------------------- lifecycle

GApplication* GtkApp::make_application(GApplicationFlags flags) {
  // The signals are connected right after creation because registering can already emit `startup`;
  // a handler connected later would miss it.
  GApplication* app = g_application_new(context_.identifier.c_str(), flags);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), this);
  return app;
}

int GtkApp::run(int argc, char** argv) {
  g_set_prgname("quorvi");
  g_set_application_name(context_.product_name.c_str());
  app_ = make_application(G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  // On a primary instance, registering emits `startup`, so start_primary has already run when this
  // returns, and it needs `app_` to be set by then. In a second start the signal is not emitted
  // and `started_` stays false.
  if (!g_application_register(app_, nullptr, &error)) {
    std::fprintf(stderr, "[single-instance] registration failed (%s): running without the hand-over\n",
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_object_unref(app_);
    // The object that failed is replaced by one that skips the single-instance negotiation. Its
    // `startup` then comes from g_application_run, which registers an application that is not
    // registered yet.
    app_ = make_application(GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  } else if (!g_application_get_dbus_connection(app_)) {
    // GLib runs an application that cannot reach the session bus as a lone instance.
    std::fprintf(stderr, "[single-instance] the session bus is not reachable: running without the hand-over\n");
  }
  // For the primary this blocks until the loop ends. For a second start it forwards the command
  // line to the primary and returns the status that one answered.
  const int status = g_application_run(app_, argc, argv);
  const bool primary = started_;
  if (primary) wiring::app_exit::cleanup_on_exit(*this);  // the loop ended: a no-op after a held-back request
  g_object_unref(app_);
  app_ = nullptr;
  // A second start answers the first instance's status (0); the primary ends with 0.
  return primary ? 0 : status;
}

void GtkApp::on_startup(GApplication*, gpointer data) { static_cast<GtkApp*>(data)->start_primary(); }

void GtkApp::start_primary() {
  started_ = true;
  // gtk_init would end the process itself when there is no display; the check form leaves the
  // message and the exit status to this code. `_Exit` runs no destructors and flushes no streams,
  // hence the flush before it.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while building Quorvi Brask application: cannot open the display\n");
    std::fflush(stderr);
    std::_Exit(kPanicExitStatus);
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // Saved before window_set_theme can write the flag. It is what "follow the system" falls back
    // on when no portal scheme is known.
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    initial_prefer_dark_ = dark ? 1 : 0;
  }
  watch_settings_portal();
  // Held, so the last window closing is an exit request rather than the loop's end.
  g_application_hold(app_);
  // These handlers run as ordinary main loop callbacks, not in signal context, so on_signal may
  // allocate, lock and post work.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &GtkApp::on_signal, this);

  MainWindowHandlers handlers;
  handlers.view.on_invoke = [this](std::string command, std::string args, InvokeReply reply) {
    on_invoke(std::move(command), std::move(args), std::move(reply));
  };
  handlers.view.on_document_reset = [this] {
    document_.fetch_add(1, std::memory_order_acq_rel);  // the old page's channels end
    pump_.page_reset();
  };
  handlers.on_close_request = [this] { return on_close_request(); };
  handlers.on_event = [this](WindowEvent event) {
    using wiring::app_setup::MainWindowEvent;
    // A window event other than resized and focus_gained is passed on as theme_changed, so a new
    // WindowEvent value needs its own arm here.
    const MainWindowEvent mapped = event == WindowEvent::resized        ? MainWindowEvent::resized
                                   : event == WindowEvent::focus_gained ? MainWindowEvent::focus_gained
                                                                        : MainWindowEvent::theme_changed;
    wiring::app_setup::on_main_window_event(*this, mapped);
  };
  handlers.on_destroyed = [this] { on_window_destroyed(); };
  handlers.emit = [this](std::string name, std::string payload) { emit_text(name, std::move(payload)); };

  auto data_dir = storage::app_data_dir();
  // A missing data directory is folded into the same Result as a failed window, so one check below
  // reports both.
  Result<MainWindow*> window = data_dir ? MainWindow::create(*data_dir / "webview", std::move(handlers))
                                        : Result<MainWindow*>(fail(data_dir.error()));
  if (!window) {
    std::fprintf(stderr, "error while building Quorvi Brask application: %s\n", window.error().c_str());
    std::fflush(stderr);
    std::_Exit(kPanicExitStatus);
  }
  window_ = *window;
  window_alive_ = true;
  pump_.attach(window_->view());
  // Events that already reached the main thread go to the page ahead of an answer. Without this
  // they would wait for the pump's own flush at the end of the pass, and the page could see the
  // answer to a call before the events emitted during it.
  set_before_answers([this] { pump_.flush(); });
#if QUORVI_TEST_HOOKS
  pump_.set_tap([](const std::string& name, const std::string& payload) { TestControl::publish_event(name, payload); });
  start_test_control();
#endif
}

// Runs in the primary instance, both for its own arguments and for those forwarded by later
// starts. `startup` comes first, so the window exists when the setup hook runs. The 0 returned for
// a forwarded command line becomes the exit status of the process that sent it.
int GtkApp::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  const auto args = command_line_arguments(command_line);
  // The primary's own first command line is the start itself; every later one is a
  // second start handing over its arguments.
  if (!g_application_command_line_get_is_remote(command_line) && !self->setup_done_) {
    // Set before the hook runs, so a command line handled from inside the hook would count as a
    // second start and not run the setup twice.
    self->setup_done_ = true;
    if (auto set_up = wiring::app_setup::run_setup_hook(*self, args); !set_up) {
      std::fprintf(stderr, "Failed to setup app: %s\n", set_up.error().c_str());
      std::fflush(stderr);
      std::_Exit(kPanicExitStatus);
    }
  } else {
    wiring::app_setup::on_second_start(*self, args);
  }
  return 0;
}

gboolean GtkApp::on_signal(gpointer data) {
  static_cast<GtkApp*>(data)->request_exit(0);
  // Keeps the source installed, so a signal repeated while an exit is still being decided is
  // simply one more request.
  return G_SOURCE_CONTINUE;
}

// The work is posted, so a caller on another thread does not touch the loop. The loop ends when
// on_exit_requested calls the function it is given, which may be later than this request.
void GtkApp::request_exit(int) {
  // The status a request carries is never used: the process ends with 0.
  post_to_main([this] { wiring::app_exit::on_exit_requested(*this, [this] { quit_loop(); }); });
}

void GtkApp::quit_loop() {
  if (quitting_) return;
  // Set before the window is destroyed: destroying it leads to on_window_destroyed, which would
  // otherwise take this for the user closing the last window and request another exit. It also
  // makes a second call do nothing.
  quitting_ = true;
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_->window()));
  if (app_) g_application_quit(app_);
}

// Answers whether the window may close now. The first request is refused and put to the wiring
// code; when that calls back, `close_confirmed_` is set and the window is closed again, and this
// time the answer is true.
bool GtkApp::on_close_request() {
  if (close_confirmed_) return true;
  wiring::app_setup::on_main_window_close_requested(*this, [this] {
    post_to_main([this] {
      close_confirmed_ = true;
      // Checked on the main thread at the moment of use, since the window can be gone by the time
      // the posted step runs.
      if (window_) window_->close();
    });
  });
  return false;
}

void GtkApp::on_window_destroyed() {
  window_ = nullptr;
  window_alive_ = false;
  // The document number goes up as it does on a reload, so channels made for the old page fail
  // their next send and their senders stop.
  document_.fetch_add(1, std::memory_order_acq_rel);
  // The hook goes first, then detach drops the pump's reference to the view and the events still
  // held. Events emitted later are accepted but cleared at the next flush, because there is no
  // view.
  set_before_answers(nullptr);
  pump_.detach();
  if (!quitting_) request_exit(0);  // the last window closed
}

// ---------------------------------------------------------------- invoke

void GtkApp::on_invoke(std::string command, std::string args_json, InvokeReply reply) {
  // Checked ahead of every branch below, so a name missing from the context gets an error reply
  // even where this function has code for it.
  if (!command_allowed(context_, command)) {
    reply.error("command " + command + " is not allowed");
    return;
  }
  if (command == kReadyCommand) {
    // Order matters: the held events are delivered, then the call is answered, and the one-time
    // callback runs last, with the page already listening.
    pump_.page_ready();
    reply.ok("null");
    // The exchange empties the member before the callback runs, so a later ready call from a
    // reloaded page does not run it again. Without a window the callback stays stored.
    if (page_ready_once_ && window_) std::exchange(page_ready_once_, nullptr)(*window_);
    return;
  }
  if (command == kStartDraggingCommand) {
    if (!window_) return reply.error("the main window is gone");
    auto started = window_->start_dragging();
    return started ? reply.ok("null") : reply.error(started.error());
  }
#if QUORVI_TEST_HOOKS
  if (command == kTestEchoCommand) {
    reply.ok(std::move(args_json));  // the arguments as the page wrote them
    return;
  }
  if (command == kTestEchoLaterCommand) {
    std::thread([reply = std::move(reply), args = std::move(args_json)]() mutable { reply.ok(std::move(args)); })
        .detach();
    return;
  }
#endif
  // Held through a shared pointer so that the completion callback can be copied while there is
  // still one reply object to answer.
  auto pending = std::make_shared<InvokeReply>(std::move(reply));
  invoke(std::move(command), std::move(args_json), std::string(kMainLabel), [pending](Result<std::string> outcome) {
    if (outcome) {
      pending->ok(std::move(*outcome));
    } else {
      pending->error(std::move(outcome.error()));
    }
  });
}

// ---------------------------------------------------------------- App: events and windows

void GtkApp::emit_text(std::string_view event, std::string payload_json) {
  // `payload_json` must be a complete JSON text; the pump replaces anything else with `null` and
  // logs it. A plain string therefore has to arrive with its quotes.
  pump_.emit(std::string(event), std::move(payload_json));
}

// Reads the atomic flag and not `window_`, which is changed on the main thread without a lock, so
// this can be asked from other threads.
bool GtkApp::has_window(std::string_view label) { return label == kMainLabel && window_alive_.load(); }

// For the main thread, as it reads `window_` directly. An unknown label, a window not yet built
// and one already destroyed all give null, which the methods below turn into the same "not found"
// error.
MainWindow* GtkApp::window_for(const std::string& label) const {
  return label == kMainLabel && window_ && window_->alive() ? window_ : nullptr;
}

Task<VoidResult> GtkApp::window_action(std::string label, WindowAction action) {
  return on_main<VoidResult>([this, label, action]() -> VoidResult {
    // Looked up inside the job, not when the action is requested: the window can be destroyed
    // while the job waits in the queue, and a pointer taken earlier would then dangle.
    MainWindow* window = window_for(label);
    if (!window) return fail(no_window_text(label));
    switch (action) {
      case WindowAction::show: window->show(); break;
      case WindowAction::hide: window->hide(); break;
      case WindowAction::minimize: window->minimize(); break;
      case WindowAction::unminimize: window->unminimize(); break;
      case WindowAction::maximize: window->maximize(); break;
      case WindowAction::unmaximize: window->unmaximize(); break;
      case WindowAction::close: window->close(); break;
      case WindowAction::focus: window->focus(); break;
    }
    return {};
  });
}

Task<Result<bool>> GtkApp::window_query(std::string label, WindowQuery query) {
  return on_main<Result<bool>>([this, label, query]() -> Result<bool> {
    MainWindow* window = window_for(label);
    if (!window) return fail(no_window_text(label));
    const WindowStateSnapshot state = window->state();
    switch (query) {
      case WindowQuery::visible: return state.visible;
      case WindowQuery::minimized: return state.minimized;
      case WindowQuery::maximized: return state.maximized;
      case WindowQuery::fullscreen: return state.fullscreen;
      // Asked from GTK directly; the other four answers come from the snapshot taken above.
      case WindowQuery::focused: return static_cast<bool>(gtk_window_is_active(window->window()));
    }
    // Satisfies the return type for a value outside the enumeration; the cases above all return.
    return false;
  });
}

Task<VoidResult> GtkApp::window_set_title(std::string label, std::string title) {
  return on_main<VoidResult>([this, label, title]() -> VoidResult {
    MainWindow* window = window_for(label);
    if (!window) return fail(no_window_text(label));
    window->set_title(title.c_str());
    return {};
  });
}

Task<Result<std::string>> GtkApp::window_theme(std::string label) {
  return on_main<Result<std::string>>([this, label]() -> Result<std::string> {
    if (!window_for(label)) return fail(no_window_text(label));
    // Loaded once, so the test and the choice use the same value even if the portal reports a
    // change. Portal value 1 is dark, while 0 (no preference) and 2 (light) both give "light". A
    // negative value means that none was read, and GTK's settings decide.
    const int scheme = portal_scheme_.load();
    if (scheme >= 0) return std::string(scheme == 1 ? "dark" : "light");
    return std::string(prefers_dark() ? "dark" : "light");
  });
}

Task<VoidResult> GtkApp::window_set_theme(std::string label, ThemeChoice theme) {
  return on_main<VoidResult>([this, label, theme]() -> VoidResult {
    if (!window_for(label)) return fail(no_window_text(label));
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return fail("the desktop settings are not available");
    // Following the system means the portal's scheme when it is known, else the flag saved at
    // start-up. The live flag will not do, as an earlier choice may have overwritten it: with a
    // saved 0 and dark chosen since, going back to the system gives light.
    const gboolean dark = theme == ThemeChoice::dark ||
                          (theme == ThemeChoice::follow_system &&
                           (portal_scheme_.load() >= 0 ? portal_scheme_.load() == 1 : initial_prefer_dark_ == 1));
    // GTK notifies on every set, even of an unchanged value; each notify is a theme
    // change that applies the appearance again, which would set it again, forever.
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    // A gboolean is an int in which any non-zero value is true, so both sides are reduced to true
    // or false before they are compared.
    if ((current != FALSE) != (dark != FALSE))
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    return {};
  });
}

Task<VoidResult> GtkApp::window_set_background(std::string label, BackgroundTarget target, Rgba colour) {
  return on_main<VoidResult>([this, label, target, colour]() -> VoidResult {
    MainWindow* window = window_for(label);
    if (!window) return fail(no_window_text(label));
    // GDK takes each channel as 0 to 1: a byte of 255 becomes 1.0 and 51 becomes 0.2.
    const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
    if (target == BackgroundTarget::webview) {
      webkit_web_view_set_background_color(window->view(), &rgba);
      return {};
    }
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window->window()));
    // One provider is kept per window, stored on the window object itself. Later calls load new
    // CSS into it; adding a provider on each call would pile them up in the style context.
    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(window->window()), "quorvi-background"));
    if (!provider) {
      provider = gtk_css_provider_new();
      gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      // Hands the creation reference to the window, which releases it when it is finalised. The
      // style context holds a reference of its own.
      g_object_set_data_full(G_OBJECT(window->window()), "quorvi-background", provider, g_object_unref);
    }
    gchar* css = g_strdup_printf("window { background-color: rgba(%u,%u,%u,%.4f); }", colour.r, colour.g, colour.b,
                                 colour.a / 255.0);
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    g_free(css);
    return {};
  });
}

Task<VoidResult> GtkApp::window_set_effects(std::string label, std::vector<std::string> effects) {
  // Window effects (blur, acrylic, mica) have no GTK equivalent. Refusing them makes
  // the appearance fall back to solid colours; accepting them would leave a transparent
  // window with nothing behind it. Clearing (an empty list) succeeds.
  return on_main<VoidResult>([this, label, clearing = effects.empty()]() -> VoidResult {
    // The label is checked before the effects, so an unknown window is reported as such even when
    // the list is empty.
    if (!window_for(label)) return fail(no_window_text(label));
    if (!clearing) return fail(std::string(kEffectsUnsupported));
    return {};
  });
}

Task<VoidResult> GtkApp::window_eval(std::string label, std::string script) {
  return on_main<VoidResult>([this, label, script]() -> VoidResult {
    MainWindow* window = window_for(label);
    if (!window) return fail(no_window_text(label));
    // Success says that the script was handed to the window. What it evaluates to, or an error
    // inside it, is not part of the answer.
    window->evaluate(script);
    return {};
  });
}

// ---------------------------------------------------------------- App: tray, dialogs, desktop

VoidResult GtkApp::tray_create(TraySpec spec) {
  // This returns its result directly and cannot wait for a posted job, so a call from another
  // thread is refused instead of moved over.
  if (!on_main_thread()) return fail("the tray is created on the main thread");
  auto data = storage::app_data_dir();
  if (!data) return fail(std::move(data.error()));
  auto host = tray_host::TrayHost::create(std::move(spec), *data / "tray");
  if (!host) return fail(std::move(host.error()));
  tray_ = std::move(*host);
  // Set after `tray_` is in place, so a thread that sees the flag can post tray work knowing that
  // the host was created.
  tray_created_.store(true);
  return {};
}

bool GtkApp::has_tray(std::string_view id) { return tray_created_.load() && id == "main"; }

// Success means queued, not shown: the flag is tested on the calling thread and the menu is
// applied later on the main one. `build` is handed to the tray host unchanged, as it is for the
// tooltip.
VoidResult GtkApp::tray_set_menu(std::string id, std::vector<TrayMenuItem> menu, std::uint64_t build) {
  if (!has_tray(id)) return fail("tray " + id + " not found");
  post_to_main([this, menu = std::move(menu), build] {
    if (tray_) tray_->set_menu(menu, build);
  });
  return {};
}

VoidResult GtkApp::tray_set_tooltip(std::string id, std::string tooltip, std::uint64_t build) {
  if (!has_tray(id)) return fail("tray " + id + " not found");
  post_to_main([this, tooltip = std::move(tooltip), build] {
    if (tray_) tray_->set_tooltip(tooltip, build);
  });
  return {};
}

Task<Result<std::optional<std::string>>> GtkApp::file_dialog(FileDialog dialog) {
  using Answer = Result<std::optional<std::string>>;
#if QUORVI_TEST_HOOKS
  // Tests answer dialogs ahead of time through the control socket.
  {
    std::lock_guard lock(dialog_answers_mutex_);
    if (!dialog_answers_.empty()) {
      std::optional<std::string> queued = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
      // The answer is a parameter and not a capture: a coroutine keeps its parameters in its own
      // frame, while captures live in the lambda object, which is destroyed as soon as this
      // statement returns.
      return [](std::optional<std::string> answer) -> Task<Answer> {
        co_return Answer(std::move(answer));
      }(std::move(queued));
    }
  }
#endif
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Answer)>(
      [this](auto handler, FileDialog request) {
        // Same shape as on_main, except that the value is not ready when the job ends. It comes
        // with the dialog's response, so the handler has to outlive this closure.
        post_to_main([this, handler = std::move(handler), request = std::move(request)]() mutable {
          const GtkFileChooserAction action = request.mode == FileDialog::Mode::save_file ? GTK_FILE_CHOOSER_ACTION_SAVE
                                              : request.mode == FileDialog::Mode::pick_folder
                                                  ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
          GtkWindow* parent = window_ ? window_->window() : nullptr;
          GtkFileChooserNative* chooser =
              gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
          GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
          gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
          for (const auto& filter : request.filters) {
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter.name.c_str());
            for (const auto& extension : filter.extensions) {
              // Extensions are given without the dot, so "yaml" becomes "*.yaml". A lone "*" is
              // passed as it is; "*.*" would leave out names that have no dot.
              gtk_file_filter_add_pattern(f, extension == "*" ? "*" : ("*." + extension).c_str());
            }
            // The chooser takes ownership of the new filter's floating reference, so nothing is
            // released here.
            gtk_file_chooser_add_filter(files, f);
          }
          if (!request.initial_folder.empty()) {
            gtk_file_chooser_set_current_folder(files, request.initial_folder.c_str());
          }
          // A suggested name makes sense when saving; in the open and folder modes it is ignored.
          if (!request.initial_name.empty() && request.mode == FileDialog::Mode::save_file) {
            gtk_file_chooser_set_current_name(files, request.initial_name.c_str());
          }
          using Handler = decltype(handler);
          // A C callback carries one pointer, so the handler moves to the heap. The response
          // callback takes it back into a unique_ptr, which frees it after the answer is given.
          auto* pending = new Handler(std::move(handler));
          g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                             std::unique_ptr<Handler> done(static_cast<Handler*>(data));
                             // Stays empty when the dialog is cancelled or closed, or when the
                             // choice has no local path. That is a successful answer without a
                             // value, not an error.
                             std::optional<std::string> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                               if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                                 chosen = base::json_text::lossy_utf8(path);
                                 g_free(path);
                               }
                             }
                             // Native dialogs are not owned by GTK or by their parent, so the
                             // reference from creation is released here, after the file name has
                             // been copied out.
                             g_object_unref(native);
                             auto executor = boost::asio::get_associated_executor(*done);
                             boost::asio::post(executor,
                                               [done = std::move(done), chosen = std::move(chosen)]() mutable {
                                                 std::move (*done)(Answer(std::move(chosen)));
                                               });
                           }),
                           pending);
          // Returns at once; the main loop keeps serving the page while the dialog is open.
          gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
      },
      boost::asio::use_awaitable, std::move(dialog));
}

// on_main has to carry a value back to the waiting task, so the job is wrapped to return a bool
// that is thrown away. The task resumes after the job has finished.
Task<void> GtkApp::run_on_main(std::function<void()> job) {
  (void)co_await on_main<bool>([job = std::move(job)] {
    job();
    return true;
  });
}

VoidResult GtkApp::open_url(std::string url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "the address could not be opened";
    if (error) g_error_free(error);
    return fail(text);
  }
  return {};
}

VoidResult GtkApp::open_path(std::string path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string text = uri ? uri : "";
  g_free(uri);
  return open_url(std::move(text));
}

// ---------------------------------------------------------------- channels

namespace {

// A page-side channel: each body goes to the page, through the event pump in order, as
// the event "brask://channel/<id>" whose payload is the body in Base64; the page's
// Channel object turns it back into bytes. Once the document it was made for is gone
// (a reload, a new page, the window closed) delivery fails, and the sender stops.
class PageChannel final : public Channel {
 public:
  PageChannel(GtkApp& app, std::uint64_t id, std::uint64_t document)
      : app_(app), event_(std::string(app::events::kChannelPrefix) + std::to_string(id)), document_(document) {}
  bool send(std::string body) override {
    // False tells the sender to stop. It is tested before encoding, so nothing is spent on a body
    // whose page is gone.
    if (!app_.document_is(document_)) return false;
    std::string payload;
    // The two extra bytes are the quotes. Base64 uses no character that JSON must escape, so
    // quoting alone makes a valid JSON string: a body of three bytes gives four characters and six
    // in all.
    payload.reserve(base::base64::encoded_size(body.size()) + 2);
    payload += '"';
    base::base64::encode_append(payload, body);
    payload += '"';
    app_.emit_text(event_, std::move(payload));
    return true;
  }

 private:
  GtkApp& app_;
  std::string event_;
  std::uint64_t document_;
};

}  // namespace

Result<std::shared_ptr<Channel>> GtkApp::channel(const nlohmann::json& arg) {
  // What the page's Channel object writes: {"channel": <id>}.
  const auto it = arg.is_object() && arg.size() == 1 ? arg.find("channel") : arg.end();
  // Strict about the shape: an extra member, a negative number, a fraction or an id given as text
  // is refused.
  if (it == arg.end() || !it->is_number_unsigned()) return fail("invalid channel: expected a page channel");
  // Binds the channel to the document current at this moment. A reload raises the number, and the
  // channel's sends then return false.
  return std::make_shared<PageChannel>(*this, it->get<std::uint64_t>(), document_.load(std::memory_order_acquire));
}

// ---------------------------------------------------------------- test control

#if QUORVI_TEST_HOOKS
void GtkApp::start_test_control() {
  // The slots keep `this` and look at `window_` when they are called, not now, because the window
  // can close while the control is still in use.
  ControlTarget target;
  target.eval = [this](const std::string& body, std::function<void(Result<std::string>)> done) {
    if (!window_ || !window_->view()) return done(fail("the main window is gone"));
    // Moved to the heap for the same reason as the dialog's handler: the C callback gets a single
    // pointer, and owns and frees what it points to.
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        window_->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> done(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // No value means that the script threw or the page went away; GLib's message is then the
          // answer.
          if (!value) {
            (*done)(fail(error ? error->message : "evaluation failed"));
            if (error) g_error_free(error);
            return;
          }
          // A body that returns nothing yields undefined, which JSON cannot express, so the answer
          // is the text "null".
          std::string text = "null";
          if (!jsc_value_is_undefined(value)) {
            if (char* json = jsc_value_to_json(value, 0)) {
              text = json;
              g_free(json);
            }
          }
          g_object_unref(value);
          (*done)(std::move(text));
        },
        callback);
  };
  target.window_action = [this](const std::string& action) -> VoidResult {
    if (!window_) return fail("the main window is gone");
    if (action == "close") window_->close();
    else if (action == "show")
      window_->show();
    else if (action == "hide")
      window_->hide();
    else if (action == "minimize")
      window_->minimize();
    else if (action == "maximize")
      window_->maximize();
    else if (action == "unmaximize")
      window_->unmaximize();
    else
      return fail("unknown window action: " + action);
    return {};
  };
  target.state = [this]() {
    // Without a window a default snapshot fills the fields and "exists" is false, so the reply has
    // the same keys either way.
    const WindowStateSnapshot s = window_ ? window_->state() : WindowStateSnapshot{};
    return nlohmann::json{
        {"exists", window_ != nullptr}, {"visible", s.visible}, {"minimized", s.minimized}, {"maximized", s.maximized},
        {"fullscreen", s.fullscreen},   {"width", s.width},     {"height", s.height}};
  };
  target.exit = [this](int code) { request_exit(code); };
  target.quit = [this] { wiring::app_exit::request_app_quit(*this); };
  target.emit = [this](std::string event, std::string payload) { emit_text(event, std::move(payload)); };
  target.drop = [this](const std::vector<std::string>& uris) {
    if (window_) window_->drop_uris(uris, std::nullopt);
  };
  target.queue_dialog_answer = [this](std::optional<std::string> answer) {
    // file_dialog takes these first in, first out, one per dialog, and does so on its caller's
    // thread, hence the lock. An empty answer plays a cancelled dialog.
    std::lock_guard lock(dialog_answers_mutex_);
    dialog_answers_.push_back(std::move(answer));
  };
  // Copied because `target` is moved away at the end, while a click still needs the evaluator for
  // its first step.
  auto evaluate = target.eval;
  target.click = [this, evaluate](const std::string& selector, int button, const std::string& mods,
                                  std::function<void(Result<std::string>)> done) {
    auto mask = test_input::parse_modifiers(mods);
    if (!mask) return done(fail(mask.error()));
    if (button < 1 || button > 5) return done(fail("button must be 1 to 5"));
    // A JSON string with everything outside ASCII escaped is also a JavaScript literal, so quotes
    // in the selector cannot end it early: a[href="x"] is written as "a[href=\"x\"]".
    const std::string literal = nlohmann::json(selector).dump(-1, ' ', true);
    const std::string body = "const el = document.querySelector(" + literal +
                             ");\n"
                             "if (!el) return null;\n"
                             "el.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});\n"
                             "const r = el.getBoundingClientRect();\n"
                             "return {x: r.left + r.width / 2, y: r.top + r.height / 2};";
    // The click takes two asynchronous steps, first the element's centre from the page, then the
    // input event. `done` moves along with them and is called at whichever step ends the work.
    evaluate(body, [this, selector, button, mask = *mask, done = std::move(done)](Result<std::string> found) mutable {
      if (!found) return done(fail(found.error()));
      const auto point = base::json_text::parse(*found);
      // The script returns null when nothing matches, and that parses to a value that is not an
      // object.
      if (!point.is_object()) return done(fail("no element matches the selector: " + selector));
      // Checked again here, since the window can close while the page works out the position.
      if (!window_ || !window_->view()) return done(fail("the main window is gone"));
      // The page measures in CSS pixels and the widget in its own, so the zoom is applied: at zoom
      // 1.5 a centre at x 200 is clicked at 300.
      const double zoom = webkit_web_view_get_zoom_level(window_->view());
      const double x = point.value("x", 0.0) * zoom;
      const double y = point.value("y", 0.0) * zoom;
      test_input::click(window_->view(), x, y, static_cast<guint>(button), mask, [x, y, done = std::move(done)] {
        done(base::json_text::dump(nlohmann::json{{"x", x}, {"y", y}}));
      });
    });
  };
  target.keys = [this](const std::vector<std::string>& combos) -> VoidResult {
    if (!window_ || !window_->view()) return fail("the main window is gone");
    return test_input::keys(window_->window(), window_->view(), combos);
  };
  target.type = [this](const std::string& text) -> VoidResult {
    if (!window_ || !window_->view()) return fail("the main window is gone");
    return test_input::type(window_->window(), window_->view(), text);
  };
  target.screenshot = [this](const std::string& file) -> Result<nlohmann::json> {
    if (!window_) return fail("the main window is gone");
    // Emptiness is tested first because front() on an empty string is undefined.
    if (file.empty() || file.front() != '/') return fail("the screenshot file must be an absolute path");
    return test_input::screenshot(window_->window(), file);
  };
  TestControl::start_from_env(std::move(target));
}
#endif

}  // namespace quorvi::shell
