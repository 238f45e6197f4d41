#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace quorvi::shell {

void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace quorvi::shell
