#include "shell/event_pump.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "shell/injected_api.hpp"
#include "shell/main_thread.hpp"

namespace quorvi::shell {

void EventPump::emit(std::string name, std::string payload) {
  // Batches are joined from payload texts, so each must be one JSON value (texts from
  // our writer always are); GVariant strings must also be UTF-8.
  if (!base::json_text::is_valid_utf8(payload) || !nlohmann::json::accept(payload)) {
    std::fprintf(stderr, "[events] %s: the payload is not JSON; sending null\n",
                 base::json_text::lossy_utf8(name).c_str());
    payload = "null";
  }
  // Through the queue the calls' answers take, so each keeps its place among them.
  post_in_order([this, event = Event(std::move(name), std::move(payload))]() mutable { accept(std::move(event)); });
}

void EventPump::accept(Event event) {
  if (tap_) tap_(event.first, event.second);
  if (held_.size() >= kMaxHeld) {
    held_.pop_front();
    if (!overflow_reported_) {
      overflow_reported_ = true;
      std::fprintf(stderr, "[events] the page is not listening; dropping the oldest held events\n");
    }
  }
  held_.push_back(std::move(event));
  // One delivery for the events of a pass: the flush runs after them in the queue.
  if (!flush_posted_) {
    flush_posted_ = true;
    post_in_order([this] {
      flush_posted_ = false;
      deliver_held();
    });
  }
}

void EventPump::attach(WebKitWebView* view) {
  detach();
  view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
}

void EventPump::detach() {
  if (view_) g_object_unref(view_);
  view_ = nullptr;
  ready_ = false;
  held_.clear();
}

void EventPump::page_ready() {
  ready_ = true;
  overflow_reported_ = false;
  deliver_held();
}

void EventPump::page_reset() { ready_ = false; }

void EventPump::deliver_held() {
  if (!view_) {
    held_.clear();
    return;
  }
  if (!ready_) return;
  while (!held_.empty()) {
    // One JSON text per batch: [[name, payload], ...]. Payloads are JSON texts already
    // (checked on entry), so they are joined as they are.
    std::string batch = "[";
    std::size_t count = 0;
    while (!held_.empty() && count < kMaxBatchEvents && (count == 0 || batch.size() < kMaxBatchBytes)) {
      auto& [name, payload] = held_.front();
      if (count > 0) batch += ',';
      batch += '[';
      base::json_text::append_string(batch, name);
      batch += ',';
      batch += payload;
      batch += ']';
      held_.pop_front();
      ++count;
    }
    batch += ']';
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "b", g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
    // Our own reference: WebKit does not consume a floating argument dictionary, so
    // passing one floating would leak every batch.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(
        view_, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()), arguments, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);  // the page went away meanwhile: nothing to do
        },
        nullptr);
    g_variant_unref(arguments);
  }
}

}  // namespace quorvi::shell
