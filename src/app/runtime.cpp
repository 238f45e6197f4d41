#include "app/runtime.hpp"

#include "app/launch.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

namespace quorvi {

namespace {

// Which runtime (or blocking pool) the current thread serves, for the misuse checks.
thread_local const void* tls_worker_of = nullptr;
thread_local const void* tls_blocking_of = nullptr;
// The runtime a worker or blocking-pool thread serves.
thread_local const void* tls_runtime_of = nullptr;
// The pool whose ContinuationScope is open on this thread.
thread_local const void* tls_continuing_of = nullptr;

}  // namespace

namespace detail {

const void* enter_current_runtime(Runtime& runtime) noexcept { return std::exchange(tls_runtime_of, &runtime); }

void restore_current_runtime(const void* previous) noexcept { tls_runtime_of = previous; }

}  // namespace detail

// --- BlockingPool ----------------------------------------------------------------

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::push(std::unique_ptr<Job> job) {
  std::unique_lock lk(mutex_);
  if (stopping_) return;  // dropped: the pool is shutting down
  queue_.push_back(std::move(job));
  queued_.store(queue_.size());
  // Submitted by a resumed task on one of this pool's threads: that thread takes the
  // job as soon as the task suspends, warm, so nobody is woken for it.
  if (tls_continuing_of == this && queue_.size() == 1) return;
  // Grow only when no thread is free (waiting or still spinning) for the job.
  if (idle_ + spinning_.load() < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { thread_main(); });
  }
  const std::size_t queued = queue_.size();
  lk.unlock();
  // Each spinning thread takes one job without being woken; the jobs beyond them need a
  // sleeper. (Waking nobody while any thread spun left a burst of jobs queued behind the
  // one that spinner took, run one after another instead of side by side.)
  if (queued > spinning_.load()) wake_.notify_one();
}

void BlockingPool::thread_main() {
  tls_blocking_of = this;
  tls_runtime_of = owner_;
  std::unique_lock lk(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
    }
    if (queue_.empty()) return;  // stopping and drained
    auto job = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size());
    lk.unlock();
    job->run();
    job.reset();
    // Blocking calls often come in runs (one task's database calls, a driver's lines):
    // stay awake briefly for the next one. A sleeping thread that is woken runs the
    // next job on a cold core, which costs far more than this spin.
    ++spinning_;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    --spinning_;
    lk.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else
      t.join();
  }
}

BlockingPool::ContinuationScope::ContinuationScope(BlockingPool& pool) noexcept
    : previous_(static_cast<const BlockingPool*>(tls_continuing_of)) {
  tls_continuing_of = tls_blocking_of == &pool ? &pool : nullptr;
}

BlockingPool::ContinuationScope::~ContinuationScope() { tls_continuing_of = previous_; }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(mutex_);
  return threads_.size();
}

// --- Runtime ---------------------------------------------------------------------

Runtime::Runtime(Options options) : blocking_(options.max_blocking) {
  blocking_.owner_ = this;
  unsigned n = options.workers;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  work_.emplace(io_.get_executor());
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this, i] {
      tls_worker_of = this;
      tls_runtime_of = this;
      if (i == 0) run_spinning();
      else
        io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

// The first worker stays awake briefly after its last handler, so that a task resumed
// right after (a blocking call's completion, the next step of a busy task) is taken
// without waking a sleeping thread on a cold core.
void Runtime::run_spinning() {
  while (!io_.stopped()) {
    if (io_.poll_one() > 0) continue;
    const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
    bool ran = false;
    while (!ran && !io_.stopped() && std::chrono::steady_clock::now() < until) {
      ran = io_.poll_one() > 0;
      if (!ran) std::this_thread::yield();
    }
    if (!ran) io_.run_one();
  }
}

void Runtime::shutdown() {
  {
    std::lock_guard lk(shutdown_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  refuse_inside("shutdown");
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // Running blocking jobs finish; their completions land in the stopped context and
  // are destroyed with it below.
  blocking_.shutdown();
  // Destroy every handler still queued, suspended coroutine frames included, without
  // running any of them, while the runtime's members are all alive.
  io_.shutdown();
}

void Runtime::spawn(Task<void> task, std::string what) {
  boost::asio::co_spawn(executor(), std::move(task), [what = std::move(what)](std::exception_ptr error) {
    if (error) report_escaped(what, error);
  });
}

bool Runtime::on_worker() const noexcept { return tls_worker_of == this; }

Runtime* Runtime::current() noexcept { return static_cast<Runtime*>(const_cast<void*>(tls_runtime_of)); }

bool Runtime::resumes_in_place(const boost::asio::any_io_executor& ex) const noexcept {
  // target() does not check the type in this Boost version: ask for the type first.
  const executor_type* plain = nullptr;
  if (ex.target_type() == typeid(executor_type)) {
    plain = ex.target<executor_type>();
  } else if (ex.target_type() == typeid(LaunchExecutor<executor_type>)) {
    const auto* launched = ex.target<LaunchExecutor<executor_type>>();
    plain = launched != nullptr ? &launched->inner() : nullptr;
  }
  return plain != nullptr && &plain->context() == &io_ && !io_.stopped();
}

bool Runtime::on_blocking_thread() const noexcept { return tls_blocking_of == &blocking_; }

void Runtime::refuse_inside(const char* operation) const {
  if (on_worker() || on_blocking_thread()) {
    std::fprintf(stderr, "[runtime] %s called from a thread of the runtime itself; this would never finish\n",
                 operation);
    std::fflush(stderr);
    std::abort();
  }
}

void Runtime::report_escaped(const std::string& what, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] %s ended with an exception: %s\n", what.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] %s ended with an unknown exception\n", what.c_str());
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorvi
