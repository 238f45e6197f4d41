#include "shell/shell.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "shell/app_context.hpp"
#include "shell/event_pump.hpp"
#include "shell/injected_api.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/test_control.hpp"
#include "storage.hpp"

namespace quorvi::shell {

namespace {

constexpr std::size_t kContextStackBytes = 8388608;
constexpr int kPanicStatus = 101;

struct ContextBuild {
  std::optional<AppContext> context;
  bool panicked = false;
};

// The context is assembled on a thread of its own with an 8 MiB stack.
Result<AppContext> build_context_on_start_thread(int& status) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  ContextBuild build;
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<ContextBuild*>(data);
        try {
          job->context = build_app_context();
        } catch (...) {
          job->panicked = true;
        }
        return nullptr;
      },
      &build);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    status = kPanicStatus;
    return fail("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  if (build.panicked || !build.context) {
    status = kPanicStatus;
    return fail("the generated Brask `Context` panicked during creation");
  }
  return std::move(*build.context);
}

std::vector<std::string> command_line_arguments(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  return args;
}

class DesktopShell {
 public:
  explicit DesktopShell(AppContext context) : context_(std::move(context)) {}

  int run(int argc, char** argv);

  // Any thread.
  void emit(std::string name, std::string payload) { pump_.emit(std::move(name), std::move(payload)); }
  void request_exit(int code) {
    (void)code;  // the status of a request is never used: the process always ends with 0
    post_to_main([this] { on_exit_requested(); });
  }

 private:
  static void on_startup(GApplication*, gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer self);
  static gboolean on_signal(gpointer self);

  GApplication* make_application(GApplicationFlags flags);
  void start_primary();
  void setup(const std::vector<std::string>& args);
  void second_start(const std::vector<std::string>& args);
  void on_invoke(std::string command, std::string args_json, InvokeReply reply);
  bool on_close_request();
  void on_window_event(WindowEvent event);
  void on_window_destroyed();
  void on_exit_requested();
  void cleanup_on_exit();
  void quit_loop();
#if QUORVI_TEST_HOOKS
  void start_test_control();
#endif

  AppContext context_;
  GApplication* app_ = nullptr;
  MainWindow* window_ = nullptr;
  EventPump pump_;
  bool started_ = false;
  bool setup_done_ = false;
  bool quitting_ = false;
  std::atomic<bool> exit_cleanup_started_{false};
};

DesktopShell* g_shell = nullptr;

GApplication* DesktopShell::make_application(GApplicationFlags flags) {
  GApplication* app = g_application_new(context_.identifier.c_str(), flags);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), this);
  return app;
}

int DesktopShell::run(int argc, char** argv) {
  g_set_prgname("quorvi");
  g_set_application_name(context_.product_name.c_str());
  app_ = make_application(G_APPLICATION_HANDLES_COMMAND_LINE);
  // One instance per user through the session bus. Without a bus there is no
  // hand-over: this process runs on its own.
  GError* error = nullptr;
  if (!g_application_register(app_, nullptr, &error)) {
    std::fprintf(stderr, "[single-instance] no session bus (%s): running without the hand-over\n",
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_object_unref(app_);
    app_ = make_application(GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  }
  // GLib runs an application that cannot reach the bus as a lone instance; say so.
  if (g_application_get_is_registered(app_) && !g_application_get_dbus_connection(app_)) {
    std::fprintf(stderr, "[single-instance] the session bus is not reachable: running without the hand-over\n");
  }
  const int status = g_application_run(app_, argc, argv);
  const bool primary = started_;
  if (primary) cleanup_on_exit();  // the loop ended: the clean-up, unless it ran already
  g_object_unref(app_);
  app_ = nullptr;
  // A second start answers the first instance's status (0); the primary always ends
  // with 0 once its loop has run.
  return primary ? 0 : status;
}

void DesktopShell::on_startup(GApplication*, gpointer data) {
  static_cast<DesktopShell*>(data)->start_primary();
}

void DesktopShell::start_primary() {
  started_ = true;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while building Quorvi Brask application: cannot open the display\n");
    std::fflush(stderr);
    std::_Exit(kPanicStatus);
  }
  g_application_hold(app_);  // the last window closing is an exit request, not the end
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &DesktopShell::on_signal, this);

  auto data_dir = storage::app_data_dir();
  MainWindowHandlers handlers;
  handlers.view.on_invoke = [this](std::string command, std::string args, InvokeReply reply) {
    on_invoke(std::move(command), std::move(args), std::move(reply));
  };
  handlers.view.on_document_reset = [this] { pump_.page_reset(); };
  handlers.on_close_request = [this] { return on_close_request(); };
  handlers.on_event = [this](WindowEvent event) { on_window_event(event); };
  handlers.on_destroyed = [this] { on_window_destroyed(); };
  handlers.emit = [this](std::string name, std::string payload) { emit(std::move(name), std::move(payload)); };
  Result<MainWindow*> window =
      data_dir ? MainWindow::create(*data_dir / "webview", std::move(handlers)) : Result<MainWindow*>(fail(data_dir.error()));
  if (!window) {
    std::fprintf(stderr, "error while building Quorvi Brask application: %s\n", window.error().c_str());
    std::fflush(stderr);
    std::_Exit(kPanicStatus);
  }
  window_ = *window;
  pump_.attach(window_->view());
#if QUORVI_TEST_HOOKS
  pump_.set_tap([](const std::string& name, const std::string& payload) { TestControl::publish_event(name, payload); });
  start_test_control();
#endif
}

int DesktopShell::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  const auto args = command_line_arguments(command_line);
  // The primary's own first command line is the start itself; any later one is a
  // second start handing over its arguments.
  if (!g_application_command_line_get_is_remote(command_line) && !self->setup_done_) {
    self->setup_done_ = true;
    self->setup(args);
  } else {
    self->second_start(args);
  }
  return 0;
}

gboolean DesktopShell::on_signal(gpointer data) {
  static_cast<DesktopShell*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

void DesktopShell::setup(const std::vector<std::string>&) {
  if (window_) {
    window_->set_title("Quorvi");
    window_->show();
    window_->focus();
  }
}

void DesktopShell::second_start(const std::vector<std::string>&) {
  if (window_) {
    window_->show();
    window_->unminimize();
    window_->focus();
  }
}

void DesktopShell::on_invoke(std::string command, std::string args_json, InvokeReply reply) {
  if (!command_allowed(context_, command)) {
    reply.error("command " + command + " is not allowed");
    return;
  }
  if (command == kReadyCommand) {
    pump_.page_ready();
    reply.ok("null");
    return;
  }
  if (command == kStartDraggingCommand) {
    if (!window_) return reply.error("the main window is gone");
    auto started = window_->start_dragging();
    return started ? reply.ok("null") : reply.error(started.error());
  }
#if QUORVI_TEST_HOOKS
  if (command == kTestEchoCommand) {
    reply.ok(std::move(args_json));
    return;
  }
#endif
  reply.error("unknown command " + command);
}

bool DesktopShell::on_close_request() {
  if (window_) window_->hide();
  return false;
}

void DesktopShell::on_window_event(WindowEvent) {}

void DesktopShell::on_window_destroyed() {
  window_ = nullptr;
  pump_.detach();
  if (!quitting_) request_exit(0);  // the last window closed
}

void DesktopShell::on_exit_requested() {
  // The first request is held back for the clean-up; the handler's own follow-up (and
  // any later request) goes through.
  if (!exit_cleanup_started_.load()) cleanup_on_exit();
  quit_loop();
}

void DesktopShell::cleanup_on_exit() {
  if (exit_cleanup_started_.exchange(true)) return;
}

void DesktopShell::quit_loop() {
  if (quitting_) return;
  quitting_ = true;
  if (window_) {
    GtkWidget* window = GTK_WIDGET(window_->window());
    gtk_widget_destroy(window);
  }
  if (app_) g_application_quit(app_);
}

#if QUORVI_TEST_HOOKS
void DesktopShell::start_test_control() {
  ControlTarget target;
  target.eval = [this](const std::string& body, std::function<void(Result<std::string>)> done) {
    if (!window_ || !window_->view()) return done(fail("the main window is gone"));
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        window_->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> done(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*done)(fail(error ? error->message : "evaluation failed"));
            if (error) g_error_free(error);
            return;
          }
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
    else if (action == "show") window_->show();
    else if (action == "hide") window_->hide();
    else if (action == "minimize") window_->minimize();
    else if (action == "maximize") window_->maximize();
    else if (action == "unmaximize") window_->unmaximize();
    else return fail("unknown window action: " + action);
    return {};
  };
  target.state = [this]() {
    const WindowStateSnapshot s = window_ ? window_->state() : WindowStateSnapshot{};
    return nlohmann::json{{"exists", window_ != nullptr}, {"visible", s.visible},   {"minimized", s.minimized},
                          {"maximized", s.maximized},      {"fullscreen", s.fullscreen}, {"width", s.width},
                          {"height", s.height}};
  };
  target.exit = [this](int code) { request_exit(code); };
  target.quit = [this] { request_exit(0); };
  target.emit = [this](std::string event, std::string payload) { emit(std::move(event), std::move(payload)); };
  target.drop = [this](const std::vector<std::string>& uris) {
    if (window_) window_->drop_uris(uris, std::nullopt);
  };
  TestControl::start_from_env(std::move(target));
}
#endif

}  // namespace

int run(int argc, char** argv) {
  int status = 0;
  auto context = build_context_on_start_thread(status);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return status;
  }
  static DesktopShell shell(std::move(*context));
  g_shell = &shell;
  return shell.run(argc, argv);
}

}  // namespace quorvi::shell
