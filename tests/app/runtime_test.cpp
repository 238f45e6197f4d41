// The asynchronous runtime: the blocking pool hop, task failures, shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/launch.hpp"
#include "app/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>

using namespace quorvi;

TEST(Runtime, RunBlockingLeavesTheWorkersAndResumesOnTheThreadThatRanIt) {
  Runtime rt;
  EXPECT_EQ(Runtime::current(), nullptr);  // a thread outside every runtime
  auto outcome = rt.block_on([&]() -> Task<std::string> {
    if (!rt.on_worker()) co_return "not started on a worker";
    if (Runtime::current() != &rt) co_return "a worker does not know its runtime";
    const auto worker = std::this_thread::get_id();
    std::thread::id ran_on;
    auto where = co_await rt.run_blocking([&] {
      ran_on = std::this_thread::get_id();
      return !rt.on_worker() && ran_on != worker && Runtime::current() == &rt;
    });
    if (!where) co_return "blocking function ran on a worker, or its thread does not know its runtime";
    // The pool thread is awake already: the task goes on there rather than waking a worker.
    if (std::this_thread::get_id() != ran_on) co_return "not resumed where the blocking function ran";
    co_await rt.run_blocking([] {});  // void functions too
    try {
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(outcome, "caught disk on fire");
}

// A task's run of blocking calls wakes no second pool thread: each call waits for the
// thread the task is running on, which takes it as soon as the task suspends.
TEST(Runtime, ARunOfBlockingCallsStaysOnOneThread) {
  Runtime rt;
  const std::size_t threads = rt.block_on([&]() -> Task<std::size_t> {
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 200; ++i) ran_on.push_back(co_await rt.run_blocking([] { return std::this_thread::get_id(); }));
    std::sort(ran_on.begin(), ran_on.end());
    co_return static_cast<std::size_t>(std::unique(ran_on.begin(), ran_on.end()) - ran_on.begin());
  }());
  EXPECT_EQ(threads, 1u);
  EXPECT_EQ(rt.blocking_pool().thread_count(), 1u);
}

// A task on a strand keeps the strand's promise (one handler at a time): it resumes
// through the strand, on a worker, never on the pool thread.
TEST(Runtime, ATaskOnAStrandResumesThroughItsStrand) {
  Runtime rt;
  const auto strand = boost::asio::make_strand(rt.executor());
  auto task = [](Runtime& rt) -> Task<bool> {
    co_await rt.run_blocking([] {});
    co_return rt.on_worker();
  };
  EXPECT_TRUE(boost::asio::co_spawn(strand, task(rt), boost::asio::use_future).get());
}

TEST(Runtime, ManyBlockingCallsShareABoundedPool) {
  Runtime rt({.workers = 2, .max_blocking = 4});
  std::atomic<int> done{0};
  // Detached coroutines take what they use as parameters: a lambda's captures would
  // be gone once the spawning statement ends.
  auto one = [](Runtime& rt, std::atomic<int>& done) -> Task<void> {
    co_await rt.run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    ++done;
  };
  for (int i = 0; i < 64; ++i) rt.spawn(one(rt, done));
  rt.block_on([&]() -> Task<void> {
    while (done < 64) co_await sleep_for(std::chrono::milliseconds(1));
  }());
  EXPECT_EQ(done, 64);
  EXPECT_LE(rt.blocking_pool().thread_count(), 4u);
}

// Jobs that must run side by side: each waits (up to a limit) until all have started.
// The burst comes while one pool thread still spins after a job of its own and the
// others sleep: the spinner takes one job, sleepers must be woken for the rest.
TEST(Runtime, ABurstOfBlockingJobsRunsSideBySideWhileAThreadSpins) {
  constexpr int kJobs = 4;
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  std::atomic<bool> alone_done{false};
  Runtime rt({.workers = 2, .max_blocking = 8});  // joined before the counters go
  auto meet = [&] {
    started.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (started.load() % kJobs != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (started.load() % kJobs == 0) met.fetch_add(1);
  };
  // Enough threads for the burst, all asleep afterwards.
  for (int i = 0; i < kJobs; ++i) rt.spawn_blocking(meet, "warm-up");
  while (met.load() < kJobs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(rt.blocking_pool().thread_count(), static_cast<std::size_t>(kJobs));

  started = 0;
  met = 0;
  rt.spawn_blocking([&] { alone_done = true; }, "alone");
  while (!alone_done.load()) {
  }
  for (int i = 0; i < kJobs; ++i) rt.spawn_blocking(meet, "burst");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (met.load() < kJobs && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(met.load(), kJobs) << "the burst ran one job after another";
}

TEST(Runtime, AnEscapingExceptionEndsOnlyItsTask) {
  Runtime rt;
  testing::internal::CaptureStderr();
  rt.spawn(
      []() -> Task<void> {
        throw std::runtime_error("bad frame");
        co_return;
      }(),
      "stream reader");
  const int value = rt.block_on([]() -> Task<int> {
    co_await sleep_for(std::chrono::milliseconds(20));
    co_return 42;
  }());
  rt.shutdown();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[runtime] stream reader ended with an exception: bad frame\n");
}

TEST(Runtime, ShutdownDestroysSuspendedTasksWithoutResumingThem) {
  struct Flag {
    std::atomic<bool>& destroyed;
    ~Flag() { destroyed = true; }
  };
  std::atomic<bool> destroyed{false}, resumed{false}, started{false};
  {
    Runtime rt;
    auto task = [](std::atomic<bool>& destroyed, std::atomic<bool>& started, std::atomic<bool>& resumed) -> Task<void> {
      Flag flag{destroyed};
      started = true;
      co_await sleep_for(std::chrono::hours(1));
      resumed = true;
    };
    rt.spawn(task(destroyed, started, resumed));
    while (!started) std::this_thread::yield();
    rt.shutdown();
    EXPECT_TRUE(destroyed);
  }
  EXPECT_FALSE(resumed);
}

// A blocking job that ends while the runtime shuts down leaves its task suspended: the
// task is destroyed with the others, never resumed on the pool thread.
TEST(Runtime, ABlockingJobEndingDuringShutdownDoesNotResumeItsTask) {
  struct Flag {
    std::atomic<bool>& destroyed;
    ~Flag() { destroyed = true; }
  };
  std::atomic<bool> destroyed{false}, resumed{false}, started{false};
  {
    Runtime rt;
    auto task = [](Runtime& rt, std::atomic<bool>& destroyed, std::atomic<bool>& started,
                   std::atomic<bool>& resumed) -> Task<void> {
      Flag flag{destroyed};
      co_await rt.run_blocking([&rt, &started] {
        started = true;
        // Ends only once shutdown has stopped the runtime, however late a loaded machine
        // lets the test get there.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!rt.executor().context().stopped() && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      resumed = true;
    };
    rt.spawn(task(rt, destroyed, started, resumed));
    while (!started) std::this_thread::yield();
    rt.shutdown();
    EXPECT_TRUE(destroyed);
  }
  EXPECT_FALSE(resumed);
}

// A task started with start_here runs on the calling thread until it first waits, then
// on the runtime; a task that never waits ends inside the call. Its first steps see the
// runtime as current, so a blocking call goes on the pool thread that ran it.
TEST(Runtime, StartHereRunsTheFirstStepsOnTheCallingThread) {
  Runtime rt;
  const auto caller = std::this_thread::get_id();
  struct Seen {
    std::thread::id start, after_post, after_blocking, blocking_ran, done;
    bool current_at_start = false;
  };
  std::atomic<int> finished{0};

  // Never waits: ends inside start_here, on this thread.
  Seen quick;
  start_here(
      rt,
      [&]() -> Task<int> {
        quick.start = std::this_thread::get_id();
        co_return 1;
      }(),
      boost::asio::bind_executor(InlineExecutor(rt.io_context()), [&](std::exception_ptr, int) {
        quick.done = std::this_thread::get_id();
        ++finished;
      }));
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(quick.start, caller);
  EXPECT_EQ(quick.done, caller);
  EXPECT_EQ(Runtime::current(), nullptr);  // only while the first steps ran

  // Waits: a post moves it to a worker; a blocking call resumes on the pool thread.
  Seen slow;
  // Named: the task outlives this statement and reads its captures through the lambda.
  auto waiting = [&]() -> Task<int> {
    slow.start = std::this_thread::get_id();
    slow.current_at_start = Runtime::current() == &rt;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    slow.after_post = std::this_thread::get_id();
    if (!rt.on_worker()) co_return 0;
    slow.blocking_ran = co_await rt.run_blocking([] { return std::this_thread::get_id(); });
    slow.after_blocking = std::this_thread::get_id();
    co_return 2;
  };
  start_here(rt, waiting(),
             boost::asio::bind_executor(InlineExecutor(rt.io_context()), [&](std::exception_ptr error, int value) {
               if (!error && value == 2) ++finished;
             }));
  for (int i = 0; i < 500 && finished.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(finished.load(), 2);
  EXPECT_EQ(slow.start, caller);
  EXPECT_TRUE(slow.current_at_start);
  EXPECT_NE(slow.after_post, caller);
  EXPECT_EQ(slow.after_blocking, slow.blocking_ran);

  // Once shut down, nothing starts.
  rt.shutdown();
  bool ran = false;
  start_here(
      rt,
      [&]() -> Task<int> {
        ran = true;
        co_return 3;
      }(),
      boost::asio::bind_executor(InlineExecutor(rt.io_context()), [](std::exception_ptr, int) {}));
  EXPECT_FALSE(ran);
}

// Each call started from the previous one's completion, as a caller keeping a number
// of calls in flight does: the calls that answer at once must not nest without bound.
TEST(Runtime, StartHereChainedFromCompletionsKeepsTheStackBounded) {
  Runtime rt;
  constexpr int kCalls = 200'000;
  std::atomic<int> finished{0};
  std::promise<void> all;
  std::function<void()> next = [&] {
    start_here(
        rt, []() -> Task<int> { co_return 1; }(),
        boost::asio::bind_executor(InlineExecutor(rt.io_context()), [&](std::exception_ptr, int) {
          if (++finished == kCalls) {
            all.set_value();
            return;
          }
          next();
        }));
  };
  next();
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(finished.load(), kCalls);
}
