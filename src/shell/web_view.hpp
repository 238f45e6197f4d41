#pragma once
// The web view of the main window: its own web context with a persistent website data
// manager under the application data folder, the app's internal scheme serving the
// embedded pages, the injected script API with its reply-capable message handler, and
// the navigation policy that keeps the top frame on the app's origin.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace quorvi::shell {

// The pending answer to one invoke. Move-only; answer it once with `ok` or `error`
// from any thread (the answer itself is handed to the main thread). Dropping it
// unanswered rejects the page's promise, so no call is left hanging. An answer to a
// page that has gone away (reloaded, closed) is dropped by WebKit.
class InvokeReply {
 public:
  InvokeReply() = default;
  InvokeReply(WebKitScriptMessageReply* reply, JSCContext* context);
  InvokeReply(InvokeReply&& other) noexcept;
  InvokeReply& operator=(InvokeReply&& other) noexcept;
  InvokeReply(const InvokeReply&) = delete;
  InvokeReply& operator=(const InvokeReply&) = delete;
  ~InvokeReply();

  void ok(std::string json_text);  // the reply's JSON text, kept as it is
  void error(std::string text);    // rejects with this plain text

 private:
  void send(std::string tagged);
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
};

// Runs on the main thread right before an answer made on another thread is handed to
// its page (the shell delivers the events that were emitted before it there).
void set_before_answers(std::function<void()> hook);

struct WebViewHandlers {
  // An invoke from the app's page: command name, arguments as JSON text (an object
  // unless the page sent something else), and the reply. Main thread.
  std::function<void(std::string command, std::string args_json, InvokeReply reply)> on_invoke;
  // A new document was committed in the view (reload, navigation). Main thread.
  std::function<void()> on_document_reset;
};

// Creates the view (floating reference sunk by the caller's container). Website data
// and cache live in `data_dir` (created 0700).
Result<WebKitWebView*> create_web_view(const std::filesystem::path& data_dir, WebViewHandlers handlers);

// True when `uri` is a page of the app's own origin.
bool is_app_uri(const char* uri);

}  // namespace quorvi::shell
