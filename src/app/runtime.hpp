#pragma once
// The asynchronous runtime every IPC call, background task and stream runs on.
//
// - Workers: a Boost.Asio `io_context` run by a small pool of threads (2 to 4). Work
//   on it is written as C++20 coroutines (`Task<T>` = `boost::asio::awaitable<T>`);
//   every IPC call is its own task. Code on a worker never blocks: no file, database,
//   HTTP or subprocess wait, no sleeping, no long computation.
// - Blocking pool: separate threads for work that blocks (SQLite, libcurl transfers,
//   archives, subprocess waits, file dialogs' follow-up work). `co_await
//   runtime.run_blocking(fn)` runs `fn` there and resumes the awaiting task with its
//   value; the pool grows on demand up to a cap and keeps idle threads for reuse, so a
//   call costs no thread creation once warm.
// - Hand-offs: a thread that sleeps and is woken runs its next piece of work on a cold
//   core, which on this kind of machine costs more than the work itself for short
//   database calls (measured: a settings read through the driver took 1.8 times the
//   bare call with plain sleeping threads). So:
//   - the task that awaited `run_blocking` resumes on the pool thread that ran `fn`,
//     which is awake already, when the task runs on the workers' own executor (not a
//     strand) and the runtime is running; otherwise it is posted to its executor. Task
//     code never blocks, so it may run on any of the runtime's threads. Blocking jobs
//     that the resumed task submits before it suspends again wait for that same thread
//     (it is about to be free) instead of waking another, so a task's run of blocking
//     calls stays on one warm thread;
//   - a blocking-pool thread, and the first worker, stay awake (yielding) for 200
//     microseconds after their last job before they sleep; a run of calls then passes
//     between warm threads.
// - Timers and time limits: `sleep_for`, or an Asio `steady_timer` on the task's
//   executor.
// - Shutdown (`shutdown()`, also run by the destructor): the workers stop at once and
//   are joined, blocking jobs already running finish and the pool's threads are
//   joined, then every task still suspended is destroyed (its locals' destructors run;
//   it never resumes). Nothing is lost that a caller was promised: callers that need
//   an answer await it before shutting down.
//
// Compiler fault to steer around (g++ 12): inside a coroutine, a temporary made by
// aggregate initialisation (`Invocation{...}`, a brace-initialised struct) or a lambda
// that captures non-trivial values by copy, created within a `co_await` expression, is
// destroyed twice. Name such a value in a local variable first and pass it with
// std::move; lambdas given to `run_blocking` capture by reference.
//
// Exceptions: a handler should answer errors as values (`Result`). An exception that
// escapes a detached task is printed on standard error tagged "[runtime]" and ends only
// that task; an exception thrown by a `run_blocking` function is rethrown in the
// awaiting task.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvi {

template <class T>
using Task = boost::asio::awaitable<T>;

// Threads for blocking work. Jobs run in submission order as threads become free.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // runs shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // A move-only job: any callable without arguments.
  template <class F>
  void submit(F fn) {
    push(std::make_unique<JobImpl<F>>(std::move(fn)));
  }
  // Lets queued and running jobs finish, then joins every thread. Jobs submitted
  // afterwards are dropped (destroyed without running).
  void shutdown();
  std::size_t thread_count() const;

  // While one lives on a thread of this pool (inside a job), a job submitted from that
  // thread into an otherwise empty queue wakes no other thread: this one takes it as
  // soon as its current job returns. Only for code that returns promptly (a resumed
  // task up to its next suspension), never around a wait.
  class ContinuationScope {
   public:
    explicit ContinuationScope(BlockingPool& pool) noexcept;
    ~ContinuationScope();
    ContinuationScope(const ContinuationScope&) = delete;
    ContinuationScope& operator=(const ContinuationScope&) = delete;

   private:
    const BlockingPool* previous_;
  };

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobImpl final : Job {
    explicit JobImpl(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  friend class Runtime;
  void push(std::unique_ptr<Job> job);
  void thread_main();

  static constexpr std::chrono::microseconds kSpin{200};
  const std::size_t max_threads_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> spinning_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  const void* owner_ = nullptr;  // the runtime this pool serves, set before any thread starts
};

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;           // 0: the number of cores, clamped to 2..4
    std::size_t max_blocking = 64;  // upper bound of the blocking pool
  };
  using executor_type = boost::asio::io_context::executor_type;

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  executor_type executor() noexcept { return io_.get_executor(); }
  boost::asio::io_context& io_context() noexcept { return io_; }
  BlockingPool& blocking_pool() noexcept { return blocking_; }
  unsigned worker_count() const noexcept { return static_cast<unsigned>(workers_.size()); }

  // Starts `task` as its own detached task; `what` names it in the line printed when
  // an exception escapes it.
  void spawn(Task<void> task, std::string what = "task");

  // Runs `fn` on the blocking pool; the awaiting task resumes on a worker with its
  // result (or its exception). `fn` is kept in the awaiting task's frame, so it may
  // refer to that task's locals.
  template <class F>
  Task<std::invoke_result_t<F&>> run_blocking(F fn);

  // Runs `fn` on the blocking pool without waiting for it. An exception escaping it
  // is printed tagged "[runtime]".
  template <class F>
  void spawn_blocking(F fn, std::string what = "blocking task") {
    blocking_.submit([fn = std::move(fn), what = std::move(what)]() mutable {
      try {
        fn();
      } catch (...) {
        report_escaped(what, std::current_exception());
      }
    });
  }

  // Runs `task` on the workers and blocks the calling thread until it ends, returning
  // its value (or rethrowing its exception). Only for threads outside the runtime
  // (the main thread, a driver's input loop): called from a worker or a blocking-pool
  // thread it stops the process, since it could wait forever.
  template <class T>
  T block_on(Task<T> task) {
    refuse_inside("block_on");
    return boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future).get();
  }

  // True on one of this runtime's worker threads.
  bool on_worker() const noexcept;
  // The runtime whose worker or blocking-pool thread the caller runs on, or null.
  static Runtime* current() noexcept;

  // Stops the workers, drains and joins the blocking pool, destroys suspended tasks.
  // Idempotent; the destructor calls it.
  void shutdown();

  static void report_escaped(const std::string& what, std::exception_ptr error);

 private:
  // An io_context whose suspended tasks can be destroyed at a chosen moment (while
  // the objects their frames refer to are still alive), not only in its destructor.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::shutdown;
  };
  static constexpr std::chrono::microseconds kWorkerSpin{200};
  void run_spinning();
  // Resumes a task whose blocking job has ended (see Hand-offs above).
  template <class Handler>
  void resume_after_blocking(Handler handler);
  bool resumes_in_place(const boost::asio::any_io_executor& ex) const noexcept;
  void refuse_inside(const char* operation) const;
  bool on_blocking_thread() const noexcept;

  Context io_;
  std::optional<boost::asio::executor_work_guard<executor_type>> work_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
};

// An executor that runs what it is given at once, on the calling thread. A task's
// completion handler bound to it (`boost::asio::bind_executor`) runs on the thread
// that finished the task, with no hand-off: only for handlers that are safe on any of
// the runtime's threads and return promptly.
class InlineExecutor {
 public:
  explicit InlineExecutor(boost::asio::execution_context& context) noexcept : context_(&context) {}
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.always;
  }
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.context_ == b.context_; }
  friend bool operator!=(const InlineExecutor& a, const InlineExecutor& b) noexcept { return !(a == b); }

 private:
  boost::asio::execution_context* context_;
};

// Suspends the current task for `duration` without blocking its thread.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

template <class F>
Task<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Stored> value;
  std::exception_ptr error;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this, &fn, &value, &error](auto handler) {
        blocking_.submit([this, handler = std::move(handler), &fn, &value, &error]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              value.emplace(true);
            } else {
              // Builds the result straight into `value`: no temporary to move from
              // and destroy (GCC 12 also misreads that destroy of an expected as a
              // free of a non-heap object).
              struct Result {
                F& fn;
                operator R() const { return fn(); }
              };
              value.emplace(Result{fn});
            }
          } catch (...) {
            error = std::current_exception();
          }
          resume_after_blocking(std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

template <class Handler>
void Runtime::resume_after_blocking(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  if constexpr (std::is_same_v<decltype(ex), boost::asio::any_io_executor>) {
    if (resumes_in_place(ex)) {
      BlockingPool::ContinuationScope scope(blocking_);
      std::move(handler)();
      return;
    }
  }
  boost::asio::post(ex, std::move(handler));
}

}  // namespace quorvi
