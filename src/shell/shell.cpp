#include "shell/shell.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/gtk_app.hpp"
#include "wiring/backend.hpp"

namespace quorvi::shell {

namespace {

constexpr std::size_t kContextStackBytes = 8388608;
constexpr int kPanicStatus = 101;

struct ContextBuild {
  std::optional<AppContext> context;
  bool panicked = false;
};

// The context is assembled on a start-up thread of its own with an 8 MiB stack.
Result<AppContext> build_context_on_start_thread() {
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
  if (created != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (build.panicked || !build.context) return fail("the generated Brask `Context` panicked during creation");
  return std::move(*build.context);
}

}  // namespace

std::unique_ptr<GtkApp> build_application(const std::vector<std::string>& args, int& status) {
  // glibc gives each busy thread its own heap and keeps what a large reply once needed in
  // every one of them; the runtime's workers and the blocking pool take turns with the
  // controller's replies, so with its default (eight heaps per core) the main process held
  // about twice the memory. With a second heap it still held about 10 MB more on the
  // dashboard (free pieces of one heap that the other heap's threads could not reuse, and
  // replies that took new room in whichever heap their thread had): one heap, measured no
  // loss on the request benchmarks (small blocks come from each thread's own cache).
  mallopt(M_ARENA_MAX, 1);
  // The page's process paints on worker threads that allocate through glibc (the web
  // engine's own objects come from its own allocator), each in a heap of its own by
  // default, and what one heap freed the others did not reuse. Measured on the dashboard:
  // with its default heaps the process held about 35 MB more once the page had drawn, and
  // left idle it grew by a fifth in ten minutes; with two it stayed flat. (It inherits
  // this environment; glibc reads it when the process starts.) One heap measured the
  // same; two leave the painting threads a heap besides the main thread's. A value of the
  // user's own stays.
  setenv("MALLOC_ARENA_MAX", "2", 0);
  // WebKit's system-wide memory monitor is a thread of this process that reads
  // /proc/meminfo, /proc/zoneinfo and the cgroup's files every 1 to 5 s (every second once
  // the machine's memory is more than 85 % used) for as long as the process lives: in
  // lightweight mode it was most of what this process did. The page's process keeps its
  // own memory limit (see the web view's pressure settings), which lets go of its caches
  // on its own. Set before any thread starts: WebKit reads it when the web context is made.
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  auto context = build_context_on_start_thread();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    status = kPanicStatus;
    return nullptr;
  }
  auto app = std::make_unique<GtkApp>(std::move(*context));
  if (auto set_up = wiring::backend::install_backend(*app, {.args = args}); !set_up) {
    std::fprintf(stderr, "error while building Quorvi Brask application: %s\n", set_up.error().c_str());
    status = kPanicStatus;
    return nullptr;
  }
  return app;
}

int run(int argc, char** argv) {
  int status = 0;
  auto app = build_application(std::vector<std::string>(argv, argv + argc), status);
  if (!app) return status;
  return app->run(argc, argv);
}

}  // namespace quorvi::shell
