// The floor of the window benchmarks: a bare WebKitGTK 4.1 window of the application's
// size showing the exported pages from the same embedded table, served on the same
// scheme with the same headers, and no back end. WebKit's defaults are left as they are.
//
//   webview-floor [--stub FILE] [--replies DIR] [--report JS] [--timeout S] [--exit] [URI]
//   webview-floor --bare
//
// --stub FILE    script run at document start in the top frame (it may stand in for
//                the shell's script API)
// --replies DIR  files served as brask://localhost/__floor/reply/NAME from DIR/NAME
// --report JS    body of an async function polled every 20 ms until it answers a value
//                that is neither null nor false; then "ready VALUE" (JSON) is printed
// --exit         quit once the report is printed
// --bare         GTK alone: a realised, hidden window and no web view; prints "ready"
//
// Prints "error TEXT" and exits 1 when it cannot start, when the page fails to load or
// its web process ends, and when a report has not answered within --timeout seconds
// (default 120); the text then says what the page showed.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "floor_assets.h"

#define WIDTH 1180
#define HEIGHT 780

static const char* replies_dir = NULL;
static const char* report_body = NULL;
static gboolean exit_after_report = FALSE;
static gboolean reported_once = FALSE;
static int report_timeout = 120;

static void fail(const char* text) {
  printf("error %s\n", text);
  fflush(stdout);
  exit(1);
}

static gboolean app_uri(const char* uri) { return uri && g_str_has_prefix(uri, "brask://localhost/"); }

static void answer(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const gboolean head = method && strcmp(method, "HEAD") == 0;
  GBytes* body = NULL;
  int status = 200;
  char* content_type = NULL;
  char* csp = NULL;
  const char* reply_prefix = "/__floor/reply/";
  if (replies_dir && app_uri(uri) && path && g_str_has_prefix(path, reply_prefix)) {
    const char* name = path + strlen(reply_prefix);
    char* contents = NULL;
    gsize size = 0;
    char* file = g_build_filename(replies_dir, name, NULL);
    if (!strchr(name, '/') && strcmp(name, "..") != 0 && g_file_get_contents(file, &contents, &size, NULL)) {
      body = g_bytes_new_take(contents, size);
    } else {
      status = 404;
      body = g_bytes_new_static("", 0);
    }
    g_free(file);
    content_type = g_strdup("text/plain; charset=utf-8");
  } else {
    FloorAsset asset;
    status = floor_asset(app_uri(uri) && path ? path : "/\x01", &asset);
    body = g_bytes_new_static(asset.bytes, asset.size);
    content_type = g_strndup(asset.content_type, asset.content_type_size);
    if (asset.csp_size) csp = g_strndup(asset.csp, asset.csp_size);
  }
  const gsize length = g_bytes_get_size(body);
  GInputStream* stream;
  if (head) {
    stream = g_memory_input_stream_new();
  } else {
    stream = g_memory_input_stream_new_from_bytes(body);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, head ? 0 : (gint64)length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, (guint)status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  char* length_text = g_strdup_printf("%" G_GSIZE_FORMAT, length);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  soup_message_headers_replace(headers, "Content-Length", length_text);
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  if (csp) soup_message_headers_replace(headers, "Content-Security-Policy", csp);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_bytes_unref(body);
  g_free(length_text);
  g_free(content_type);
  g_free(csp);
}

static gboolean poll_report(gpointer view);

static void reported(GObject* source, GAsyncResult* result, gpointer unused) {
  (void)unused;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, NULL);
  gboolean done = FALSE;
  if (value) {
    if (!jsc_value_is_null(value) && !jsc_value_is_undefined(value) &&
        !(jsc_value_is_boolean(value) && !jsc_value_to_boolean(value))) {
      char* text = jsc_value_to_json(value, 0);
      printf("ready %s\n", text ? text : "null");
      fflush(stdout);
      g_free(text);
      done = TRUE;
      reported_once = TRUE;
    }
    g_object_unref(value);
  }
  if (!done) {
    g_timeout_add(20, poll_report, source);
  } else if (exit_after_report) {
    gtk_main_quit();
  }
}

static gboolean poll_report(gpointer view) {
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), report_body, -1, NULL, NULL, NULL, NULL,
                                                 reported, NULL);
  return G_SOURCE_REMOVE;
}

// What the page shows when the report never answered: its address and the start of
// its text.
static const char* kSnapshot =
    "return location.href + ' shows: ' + (document.body ? document.body.innerText : '').replace(/\\s+/g, ' ')"
    ".slice(0, 400);";

static void snapshot_taken(GObject* source, GAsyncResult* result, gpointer unused) {
  (void)unused;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  char* shown = value ? jsc_value_to_string(value) : g_strdup(error ? error->message : "nothing");
  char* text = g_strdup_printf("the page never reported ready within %d s; %s", report_timeout, shown);
  g_free(shown);
  fail(text);
}

static gboolean report_timed_out(gpointer view) {
  if (reported_once) return G_SOURCE_REMOVE;
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kSnapshot, -1, NULL, NULL, NULL, NULL,
                                                 snapshot_taken, NULL);
  return G_SOURCE_REMOVE;
}

static gboolean load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error,
                            gpointer unused) {
  (void)view, (void)event, (void)unused;
  // A load replaced by another one is not a failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  char* text = g_strdup_printf("cannot load %s: %s", uri, error ? error->message : "unknown error");
  fail(text);
  return TRUE;
}

static void web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer unused) {
  (void)view, (void)unused;
  fail(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web process exceeded its memory limit"
                                                          : "the web process ended");
}

static gboolean bare_ready(gpointer unused) {
  (void)unused;
  printf("ready true\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

static int start_error(const char* text) {
  printf("error %s\n", text);
  fflush(stdout);
  return 1;
}

int main(int argc, char** argv) {
  const char* stub_file = NULL;
  const char* uri = "brask://localhost/";
  gboolean bare = FALSE;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--stub") == 0 && i + 1 < argc) {
      stub_file = argv[++i];
    } else if (strcmp(argv[i], "--replies") == 0 && i + 1 < argc) {
      replies_dir = argv[++i];
    } else if (strcmp(argv[i], "--report") == 0 && i + 1 < argc) {
      report_body = argv[++i];
    } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      report_timeout = atoi(argv[++i]);
      if (report_timeout <= 0) return start_error("--timeout needs a number of seconds");
    } else if (strcmp(argv[i], "--exit") == 0) {
      exit_after_report = TRUE;
    } else if (strcmp(argv[i], "--bare") == 0) {
      bare = TRUE;
    } else if (argv[i][0] != '-') {
      uri = argv[i];
    } else {
      return start_error("unknown option");
    }
  }
  if (!gtk_init_check(&argc, &argv)) return start_error("no display");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (bare) {
    gtk_widget_realize(window);
    g_idle_add(bare_ready, NULL);
    gtk_main();
    return 0;
  }

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "brask", answer, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "brask");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "brask");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (stub_file) {
    char* source = NULL;
    if (!g_file_get_contents(stub_file, &source, NULL, NULL)) return start_error("cannot read the stub script");
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(source);
  }
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  g_object_unref(context);
  g_object_unref(content);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), NULL);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_ended), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(window);
  if (report_body) {
    g_timeout_add(20, poll_report, view);
    g_timeout_add_seconds((guint)report_timeout, report_timed_out, view);
  }
  gtk_main();
  return 0;
}
