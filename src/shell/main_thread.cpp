#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace quorvi::shell {

void post_to_main(std::move_only_function<void()> fn) {
  using Job = std::move_only_function<void()>;
  auto* boxed = new Job(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<Job*>(data); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace quorvi::shell
