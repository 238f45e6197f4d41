/*
 * Carries work from any thread to the GTK main loop through GLib idle sources, either one source
 * per job or one shared queue drained in a batch. The queue and its scheduled flag share a mutex,
 * while the running flag is touched only by the main thread.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvi::shell {

namespace {
using Job = std::move_only_function<void()>;
}  // namespace

void post_to_main(Job fn) {
  auto* boxed = new Job(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<Job*>(data); });
}

namespace {

std::mutex g_ordered_mutex;
std::vector<Job> g_ordered;        // guarded by g_ordered_mutex
bool g_ordered_scheduled = false;  // guarded by g_ordered_mutex
bool g_ordered_running = false;    // main thread only: a pass is running its jobs

gboolean run_ordered(gpointer) {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(g_ordered_mutex);
    // Swapping out the whole queue lets the jobs run without the mutex held, so a job may itself
    // call post_in_order(); that work waits for a new pass.
    jobs.swap(g_ordered);
    g_ordered_scheduled = false;
  }
  // The old value is put back rather than false, so a pass nested inside a job leaves the outer
  // pass marked as running.
  const bool outer = std::exchange(g_ordered_running, true);  // a job may run a nested loop
  for (auto& job : jobs) job();
  g_ordered_running = outer;
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_in_order(Job fn) {
  bool schedule = false;
  {
    std::lock_guard lock(g_ordered_mutex);
    g_ordered.push_back(std::move(fn));
    if (!g_ordered_scheduled) g_ordered_scheduled = schedule = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, run_ordered, nullptr, nullptr);
}

bool order_is_clear() {
  if (!on_main_thread() || g_ordered_running) return false;
  std::lock_guard lock(g_ordered_mutex);
  return g_ordered.empty();
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace quorvi::shell
