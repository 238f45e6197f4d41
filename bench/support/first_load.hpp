#pragma once
// Runs code as the first page load of the process begins, before its document exists
// (scripts added then run in that document). Include after <webkit2/webkit2.h>.
#include <functional>
#include <utility>

namespace quorvi::bench {

inline void on_first_load_started(std::function<void(WebKitWebView*)> fn) {
  static std::function<void(WebKitWebView*)> pending;
  pending = std::move(fn);
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  g_signal_add_emission_hook(
      g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
        if (g_value_get_enum(&params[1]) != WEBKIT_LOAD_STARTED) return TRUE;
        auto run = std::move(pending);
        run(WEBKIT_WEB_VIEW(g_value_get_object(&params[0])));
        return FALSE;
      },
      nullptr, nullptr);
}

// Adds a script that runs at document start in the top frame.
inline void add_start_script(WebKitWebView* view, const char* source, const char* const* allow = nullptr) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

}  // namespace quorvi::bench
