#include "shell/web_view.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/deflate.hpp"
#include "base/fs_util.hpp"
#include "base/heap_trim.hpp"
#include "shell/injected_api.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_downloads.hpp"
#include "ui_assets.hpp"

namespace quorvi::shell {

namespace {

constexpr std::string_view kOriginPrefix = "brask://localhost/";

// ---------------------------------------------------------------- large answers

// An answer this large reaches the page as a ticket, "2" and a key, and the page
// fetches its text from the app's scheme. Handed over as a script value, the text was
// copied into this process's JavaScript engine and kept there, two to four copies of
// it, until that engine's next collection.
constexpr std::size_t kTicketedAnswer = std::size_t{1} << 20;
constexpr std::string_view kAnswerPath = "/__brask/answer/";
// Tickets the page has not redeemed (it reloaded before it could): the oldest go first.
constexpr std::size_t kMaxParked = 8;
// A ticket's text made on another thread is packed there (raw deflate) and the page
// inflates it: WebKit hands a scheme's body to the page 8 KiB at a time through this
// process, and each piece was held here in its queue until the page's process took it,
// megabytes per large answer. Packed, a list of proxies is a tenth of that.
constexpr const char* kPackedType = "application/x-brask-deflate";

struct ParkedAnswer {
  std::string key;
  std::string text;
  bool packed = false;
};
std::deque<ParkedAnswer> g_parked;  // main thread only, oldest first

std::optional<std::string> ticket_key() {
  auto random = base::crypto::random_bytes(16);
  if (!random) return std::nullopt;
  return base::crypto::hex(*random);
}

void park_answer(ParkedAnswer answer) {
  if (g_parked.size() >= kMaxParked) g_parked.pop_front();
  g_parked.push_back(std::move(answer));
}

std::optional<ParkedAnswer> redeem_answer(std::string_view key) {
  const auto it = std::find_if(g_parked.begin(), g_parked.end(), [&](const ParkedAnswer& p) { return p.key == key; });
  if (it == g_parked.end()) return std::nullopt;
  ParkedAnswer answer = std::move(*it);
  g_parked.erase(it);
  return answer;
}

// ---------------------------------------------------------------- the app's scheme

// Answers with `body` (taken over); the Content-Length header says `content_length`,
// which for a HEAD request is that of the body a GET would get.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                           GBytes* body, std::size_t content_length, std::string_view csp, const char* cache_control) {
  const gsize body_size = g_bytes_get_size(body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body_size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  soup_message_headers_replace(headers, "Content-Length", std::to_string(content_length).c_str());
  soup_message_headers_replace(headers, "Cache-Control", cache_control);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  if (!csp.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", std::string(csp).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Serves a ticket's text once; the bytes are freed as soon as WebKit has read them.
bool answer_ticket(WebKitURISchemeRequest* request, std::string_view path, bool own_host, bool get) {
  if (!own_host || !get || !path.starts_with(kAnswerPath)) return false;
  auto answer = redeem_answer(path.substr(kAnswerPath.size()));
  if (!answer) return false;
  auto* owned = new std::string(std::move(answer->text));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  finish_scheme_request(request, 200, answer->packed ? kPackedType : "text/plain; charset=utf-8", body, owned->size(),
                        {}, "no-store");
  return true;
}

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Only the one host of the app's origin is served; everything else is "not found".
  const bool own_host = is_app_uri(uri);
  const bool head = method && std::strcmp(method, "HEAD") == 0;
  const bool get = !method || std::strcmp(method, "GET") == 0;
  if (answer_ticket(request, path ? path : "", own_host, get)) return;
  const ui::AssetResponse found = ui::resolve_asset(own_host && path ? path : "/\x01");
  const ui::Asset& asset = *found.asset;

  const std::string_view body = head ? std::string_view() : asset.bytes;
  finish_scheme_request(request, found.status, std::string(asset.content_type), g_bytes_new_static(body.data(), body.size()),
                        asset.bytes.size(), asset.csp, "no-cache");
}

// ---------------------------------------------------------------- navigation policy

gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* target = webkit_navigation_action_get_request(action);
      const char* uri = target ? webkit_uri_request_get_uri(target) : nullptr;
      // The page's own files (`<a download>` of a blob: or data: address it made) are
      // saved, never shown: the view stays on the app's page.
      if (is_app_uri(webkit_web_view_get_uri(view)) && page_downloads::is_page_download(uri)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      // A link clicked with Ctrl, Shift or the middle button asks for another window or
      // tab; the app has one window, so such a click goes nowhere.
      if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
        const guint modifiers = webkit_navigation_action_get_modifiers(action);
        if ((modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK | GDK_META_MASK)) != 0 ||
            webkit_navigation_action_get_mouse_button(action) == 2) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      // The view never leaves the app's origin: links to other sites, file drops and
      // scripted moves elsewhere are refused.
      if (!is_app_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);  // the app has one window
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
        webkit_policy_decision_ignore(decision);  // no downloads into the user's folders
        return TRUE;
      }
      return FALSE;
    }
    default: return FALSE;
  }
}

// ---------------------------------------------------------------- invoke messages

struct ViewData {
  WebViewHandlers handlers;
  WebKitWebView* view = nullptr;                // not owned: the data lives as long as the view
  WebKitUserContentManager* content = nullptr;  // own reference
  gulong message_handler = 0;
  ~ViewData() {
    if (message_handler) g_signal_handler_disconnect(content, message_handler);
    g_object_unref(content);
  }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* data = static_cast<ViewData*>(user_data);
  InvokeReply answer(reply, jsc_value_get_context(value));
  // Only the app's own pages may call the back end, whatever frame or script sent it.
  if (!data->view || !is_app_uri(webkit_web_view_get_uri(data->view))) {
    answer.error("invoke is only available to the app's own pages");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer.error("invalid invoke message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  const auto separator = message.find('\n');
  if (separator == std::string::npos) {
    answer.error("invalid invoke message");
    return TRUE;
  }
  std::string command = message.substr(0, separator);
  message.erase(0, separator + 1);
  if (data->handlers.on_invoke) data->handlers.on_invoke(std::move(command), std::move(message), std::move(answer));
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  auto* data = static_cast<ViewData*>(user_data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  g_parked.clear();  // tickets of the document that is gone
  if (data->handlers.on_document_reset) data->handlers.on_document_reset();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_CRASHED || reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
    std::fprintf(stderr, "[shell] the page's process %s; reloading the page\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "went over its memory limit");
    webkit_web_view_load_uri(view, std::string(kStartPage).c_str());
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);  // no camera, location, notifications, ...
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------- InvokeReply

InvokeReply::InvokeReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

InvokeReply::InvokeReply(InvokeReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

InvokeReply& InvokeReply::operator=(InvokeReply&& other) noexcept {
  if (this != &other) {
    if (reply_) error("the call was dropped");
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

InvokeReply::~InvokeReply() {
  if (reply_) error("the call was dropped");
}

// Tagged in place: a large reply's text is not copied for its first byte.
void InvokeReply::ok(std::string json_text) { send(std::move(json_text.insert(0, 1, '1'))); }
void InvokeReply::error(std::string text) { send(std::move(text.insert(0, 1, '0'))); }

namespace {

// Answers produced on other threads reach the main thread in batches, in one queue with
// the events: one wake-up carries every answer that is ready, however many calls are in
// flight, and an event emitted before an answer reaches the page before it.
struct PendingAnswer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string tagged;
  // Set when `tagged` was packed into a ticket's text already, under this key.
  std::optional<std::string> packed_key;
};

std::function<void()> g_before_answers;  // main thread only

// Events emitted before the answer reach the page first.
void deliver_answer(PendingAnswer& answer) {
  if (g_before_answers) g_before_answers();
  base::heap_trim::note_large_work(answer.tagged.size());
  const bool packed = answer.packed_key.has_value();
  std::optional<std::string> key = std::move(answer.packed_key);
  if (!key && answer.tagged.size() >= kTicketedAnswer) key = ticket_key();
  if (key) {
    park_answer({*key, std::move(answer.tagged), packed});
    answer.tagged = "2" + *key;
  }
  GBytes* bytes = g_bytes_new(answer.tagged.data(), answer.tagged.size());
  JSCValue* value = jsc_value_new_string_from_bytes(answer.context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(answer.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(answer.reply);
  g_object_unref(answer.context);
}

}  // namespace

void set_before_answers(std::function<void()> hook) { g_before_answers = std::move(hook); }

void InvokeReply::send(std::string tagged) {
  if (!reply_) return;
  PendingAnswer answer{std::exchange(reply_, nullptr), std::exchange(context_, nullptr), std::move(tagged), {}};
  // Packing takes tens of milliseconds for megabytes: never on the window's thread, where
  // the text goes as it is.
  if (answer.tagged.size() >= kTicketedAnswer && !on_main_thread()) {
    if (auto key = ticket_key()) {
      if (auto packed = base::deflate::pack_raw(answer.tagged)) {
        base::heap_trim::note_large_work(answer.tagged.size());
        answer.tagged = std::move(*packed);
        answer.packed_key = std::move(key);
      }
    }
  }
  // A call can answer on the main thread (it never waited) after emitting events that
  // are still queued there: it then takes its place behind them.
  if (order_is_clear()) {
    deliver_answer(answer);
    return;
  }
  post_in_order([answer = std::move(answer)]() mutable { deliver_answer(answer); });
}

// ---------------------------------------------------------------- the view

bool is_app_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kOriginPrefix); }

// The page process's memory figure that WebKit's pressure thresholds are fractions of.
constexpr guint kPageMemoryLimitMiB = 400;
constexpr double kPagePollSeconds = 30.0;

Result<WebKitWebView*> create_web_view(const std::filesystem::path& data_dir, WebViewHandlers handlers) {
  const auto cache_dir = data_dir / "cache";
  if (auto made = base::fs_util::ensure_private_dir(data_dir); !made) return fail(made.error());
  if (auto made = base::fs_util::ensure_private_dir(cache_dir); !made) return fail(made.error());

  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The page's process lets go of its caches, unused compiled code and garbage once it
  // passes half of this limit, and more of them at three quarters; it is never ended
  // (no kill threshold). WebKit's default limit (3 GiB) left a dashboard with 10,000
  // proxies holding about a tenth more than it needed.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMiB);
  // Strict first: each threshold is checked against the other's current value, and the
  // default strict one (0.5) refused a conservative one of 0.5.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  // Each check reads the page process's /proc/self/smaps whole on its main thread: with
  // its thousands of mappings that is 15 to 120 ms per check (about 45 ms of CPU for a
  // dashboard of 10,000 proxies), a stalled frame each time and, every 2 s, most of what a
  // hidden page did in lightweight mode. WebKit's own interval keeps the limit at a
  // fraction of the cost.
  webkit_memory_pressure_settings_set_poll_interval(pressure, kPagePollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);

  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_scheme_request, nullptr, nullptr);
  page_downloads::attach(context);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string source(injected_api_source());
  const char* allow[] = {"brask://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler_name(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(context);
  g_object_unref(settings);

  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);

  auto* data = new ViewData{std::move(handlers), view, content};
  // The view data keeps the creation reference of `content` until the view is gone.
  g_object_set_data_full(G_OBJECT(view), "quorvi-view-data", data,
                         [](gpointer p) { delete static_cast<ViewData*>(p); });
  const std::string signal = "script-message-with-reply-received::" + handler_name;
  data->message_handler = g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), data);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  return view;
}

}  // namespace quorvi::shell
