#pragma once
// Starting a task on the thread that is awake already: see start_here below.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <functional>
#include <type_traits>

#include "app/runtime.hpp"

namespace quorvi {

namespace detail {
// Where a task's start is parked while start_here spawns it on this thread.
struct LaunchSlot {
  const void* context;  // the io_context whose first hand-off is kept
  std::move_only_function<void()> parked;
  bool running = false;  // the parked start is running on this thread
};
inline thread_local LaunchSlot* tls_launch_slot = nullptr;
// How many starts are running inside one another on this thread: a completion that
// starts the next call would otherwise nest one stack frame set per call.
inline thread_local int tls_launch_depth = 0;
constexpr int kMaxLaunchDepth = 8;
// Makes Runtime::current() name `runtime` on this thread; the previous value.
const void* enter_current_runtime(Runtime& runtime) noexcept;
void restore_current_runtime(const void* previous) noexcept;
}  // namespace detail

// An executor of the runtime's io_context that keeps the first function handed to it
// on a thread that is starting a task there (start_here), for that thread to run as
// soon as the spawn returns. While that start runs, the thread counts as
// running the context: a dispatch (a function that may run inside its caller) runs at
// once, as on a worker, and a post is queued. Every other function goes to the
// io_context exactly as the io_context's own executor takes it.
template <class Inner>
class LaunchExecutor {
 public:
  explicit LaunchExecutor(const Inner& inner) noexcept : inner_(inner) {}
  const Inner& inner() const noexcept { return inner_; }

  template <class Property>
  auto query(const Property& p) const noexcept -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> LaunchExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return LaunchExecutor<std::decay_t<decltype(boost::asio::require(inner_, p))>>(boost::asio::require(inner_, p));
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> LaunchExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return LaunchExecutor<std::decay_t<decltype(boost::asio::prefer(inner_, p))>>(boost::asio::prefer(inner_, p));
  }
  template <class F>
  void execute(F&& f) const {
    detail::LaunchSlot* slot = detail::tls_launch_slot;
    if (slot != nullptr && slot->context == &inner_.context()) {
      if (!slot->running && !slot->parked) {
        slot->parked = [fn = std::forward<F>(f)]() mutable { std::move(fn)(); };
        return;
      }
      if (slot->running &&
          boost::asio::query(inner_, boost::asio::execution::blocking) != boost::asio::execution::blocking.never) {
        std::forward<F>(f)();
        return;
      }
    }
    inner_.execute(std::forward<F>(f));
  }
  friend bool operator==(const LaunchExecutor& a, const LaunchExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const LaunchExecutor& a, const LaunchExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

// Starts `task` as its own task on `runtime`, but runs its first steps on the calling
// thread at once, up to where it first waits (an answer, a socket, a blocking call, a
// timer, a post); from there on it runs on the runtime like any task. A call that
// answers without waiting costs no hand-off at all. `handler` is the completion, as
// for co_spawn. Only for threads that may run task code for as long as a task runs
// between waits (task code never blocks). While the first steps run,
// Runtime::current() names `runtime`, so they use its blocking pool as its own threads
// would. After shutdown the task is dropped unstarted.
template <class T, class Handler>
void start_here(Runtime& runtime, Task<T> task, Handler&& handler) {
  using executor_type = Runtime::executor_type;
  // A stopped context runs nothing: the task is queued there and dropped with it. Past
  // a few nested starts the task goes to the runtime like any other, so a chain of calls
  // each started from the previous one's completion cannot exhaust the stack.
  if (runtime.io_context().stopped() || detail::tls_launch_depth >= detail::kMaxLaunchDepth) {
    boost::asio::co_spawn(runtime.executor(), std::move(task), std::forward<Handler>(handler));
    return;
  }
  detail::LaunchSlot slot{&runtime.io_context(), {}};
  struct Scope {
    detail::LaunchSlot* outer;
    const void* previous = nullptr;
    bool entered = false;
    ~Scope() {
      if (entered) {
        detail::restore_current_runtime(previous);
        --detail::tls_launch_depth;
      }
      detail::tls_launch_slot = outer;
    }
  } scope{std::exchange(detail::tls_launch_slot, &slot)};
  boost::asio::co_spawn(LaunchExecutor<executor_type>(runtime.executor()), std::move(task),
                        std::forward<Handler>(handler));
  if (!slot.parked) return;
  scope.previous = detail::enter_current_runtime(runtime);
  scope.entered = true;
  ++detail::tls_launch_depth;
  slot.running = true;
  slot.parked();
}

}  // namespace quorvi
