// The asynchronous runtime: the blocking pool hop, task failures, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/runtime.hpp"

using namespace quorvi;

TEST(Runtime, RunBlockingLeavesTheWorkersAndComesBack) {
  Runtime rt;
  auto outcome = rt.block_on([&]() -> Task<std::string> {
    if (!rt.on_worker()) co_return "not started on a worker";
    const auto worker = std::this_thread::get_id();
    auto where = co_await rt.run_blocking([&] { return !rt.on_worker() && std::this_thread::get_id() != worker; });
    if (!where) co_return "blocking function ran on a worker";
    if (!rt.on_worker()) co_return "not resumed on a worker";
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
