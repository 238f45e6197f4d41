// The awaitable locks on a multi-threaded io_context and from plain callbacks.
#include <gtest/gtest.h>

// g++ 12 flags Asio's coroutine frame allocator as a new/delete mismatch (a false
// positive: the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_lock.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using quorvi::AsyncMutex;
using quorvi::AsyncRwLock;
using quorvi::AsyncSemaphore;
using namespace std::chrono_literals;

namespace {

// The atomics are a second account of who is inside the lock, kept apart from the lock itself, so
// that a lock that let two tasks in wrongly would be seen. A task raises its count after being
// granted and lowers it before its guard goes away. overlap is only ever set, so one bad moment in
// the whole run is enough to fail the test.
struct Shared {
  AsyncRwLock lock;
  long counter = 0;  // changed only under the write lock
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> max_readers{0};
};

awaitable<void> writer_task(Shared& s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await s.lock.write();
    // fetch_add returns the count before the addition, so anything but 0 means another writer is
    // already inside.
    if (s.writers.fetch_add(1) != 0 || s.readers.load() != 0) s.overlap = true;
    // The increment is split around a suspension on purpose. If two writers got in together, both
    // could read 5 and both store 6, and the final total would come out short.
    const long before = s.counter;
    // The coroutine may resume on another thread of the pool, so the lock has to belong to the
    // guard and not to the thread that took it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // yield while holding it
    s.counter = before + 1;
    // The count must fall while the guard is still alive. Were it lowered after the unlock, the
    // next writer could enter, see 1 and report an overlap that never happened.
    s.writers.fetch_sub(1);
  }
}

awaitable<void> reader_task(Shared& s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await s.lock.read();
    const int now = s.readers.fetch_add(1) + 1;
    if (s.writers.load() != 0) s.overlap = true;
    int seen = s.max_readers.load();
    // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now.
    // With now 3 and seen 2, if another reader stores 4 first, seen becomes 4 and nothing is
    // written.
    while (now > seen && !s.max_readers.compare_exchange_weak(seen, now)) {
    }
    // Staying inside for 200 microseconds gives other readers time to enter, which the check that
    // max_readers exceeds 1 depends on.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    s.readers.fetch_sub(1);
  }
}

// The name is taken by value because the coroutine goes on after the spawning statement has
// destroyed its temporary string. The lock and the vector are references and must outlive the
// coroutine. The push happens under the guard, so the vector shows the order of the grants.
awaitable<void> record(AsyncRwLock& lock, bool exclusive, std::vector<std::string>& order, std::string name) {
  if (exclusive) {
    auto g = co_await lock.write();
    order.push_back(name);
  } else {
    auto g = co_await lock.read();
    order.push_back(name);
  }
}

// Runs an io_context on a thread of its own. Members are built in the order they are declared, so
// io and work exist before the thread calls run(), and the work guard keeps run() from returning
// while nothing is queued.
struct Runner {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    // The work guard has to go before the join, or run() would wait for more work and the join
    // would never end.
    work.reset();
    thread.join();
  }
};

// Keeps the permit it takes: the test body calls release() itself, so each call there lets in one
// more waiter. The mutex guards the vector, which the test also reads from its own thread.
awaitable<int> take_then_record(AsyncSemaphore& s, int who, std::vector<int>& order, std::mutex& m) {
  co_await s.acquire();
  std::lock_guard lk(m);
  order.push_back(who);
  co_return who;
}

TEST(AsyncSemaphore, GrantsInTheOrderOfWaiting) {
  Runner r;
  AsyncSemaphore s(1);
  // Takes the only permit, so the five coroutines below all have to wait.
  ASSERT_TRUE(s.try_acquire());
  std::vector<int> order;
  std::mutex m;
  std::vector<std::future<int>> waiting;
  for (int who = 0; who < 5; ++who) {
    waiting.push_back(boost::asio::co_spawn(r.io, take_then_record(s, who, order, m), boost::asio::use_future));
    std::this_thread::sleep_for(5ms);  // each begins to wait before the next
  }
  EXPECT_FALSE(s.try_acquire());  // waiters come first
  for (int i = 0; i < 5; ++i) {
    // Waiting for the future of waiter i before the next release ties each permit to one waiter. A
    // permit given to someone else would leave get() blocked.
    s.release();
    EXPECT_EQ(waiting[static_cast<std::size_t>(i)].get(), i);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Six acquisitions and five releases leave the first permit still held by the last waiter. Two
  // more make a total of 3, of which 2 are free.
  s.add_permits(2);
  EXPECT_EQ(s.total(), 3u);
  EXPECT_EQ(s.available(), 2u);
}

TEST(AsyncSemaphore, ALimitedWaitGivesUpAndLeavesNoPermitBehind) {
  Runner r;
  AsyncSemaphore s(1);
  ASSERT_TRUE(s.try_acquire());
  const auto t0 = std::chrono::steady_clock::now();
  auto waited = boost::asio::co_spawn(r.io, s.acquire(100ms), boost::asio::use_future);
  EXPECT_FALSE(waited.get());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  s.release();
  // A waiter that timed out but stayed in the queue would be handed this permit, and the count
  // would be 0 here.
  EXPECT_EQ(s.available(), 1u);
  EXPECT_TRUE(s.try_acquire());
}

}  // namespace

TEST(AsyncRwLock, WritersExcludeEveryoneAndReadersShareAcrossThreads) {
  asio::thread_pool pool(4);
  Shared s;
  constexpr int kWriters = 8, kWrites = 200, kReaders = 8, kReads = 20;
  for (int i = 0; i < kWriters; ++i) asio::co_spawn(pool, writer_task(s, kWrites), asio::detached);
  for (int i = 0; i < kReaders; ++i) asio::co_spawn(pool, reader_task(s, kReads), asio::detached);
  // join() returns when all the spawned coroutines have finished, so the plain counter can be read
  // without the lock. It should be 8 * 200 = 1600.
  pool.join();
  EXPECT_EQ(s.counter, kWriters * kWrites);
  EXPECT_FALSE(s.overlap.load());
  EXPECT_GT(s.max_readers.load(), 1);  // readers did hold it together
}

TEST(AsyncRwLock, GrantsInOrderOfAskingSoWritersAreNotStarved) {
  asio::io_context ioc;
  AsyncRwLock lock;
  std::vector<std::string> order;
  ASSERT_TRUE(lock.try_lock_shared());  // a reader holds it
  asio::co_spawn(ioc, record(lock, true, order, "writer"), asio::detached);
  asio::co_spawn(ioc, record(lock, false, order, "late reader"), asio::detached);
  // The run is bounded in time because neither coroutine can finish while the test holds its
  // shared lock.
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());  // the writer waits for the reader; the late reader waits behind the writer
  // Only a reader holds the lock, yet a new reader is refused, because the writer is already
  // waiting ahead of it.
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock_shared();
  // An io_context that has run out of work stays stopped, and run() would then return at once;
  // restart() clears that state.
  ioc.restart();
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(AsyncMutex, CallbackTokenFromPlainThreadsAndGuardRelease) {
  AsyncMutex mutex;
  asio::thread_pool pool(2);
  long counter = 0;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::promise<void> got;
        // A plain callback, bound to the pool's executor.
        mutex.async_lock(asio::bind_executor(pool.get_executor(), [&] { got.set_value(); }));
        // Blocks this plain thread until the callback has run on the pool. The lock is then held
        // on behalf of this loop, so it is this thread that counts and unlocks, though the grant
        // arrived on another.
        got.get_future().wait();
        ++counter;
        mutex.unlock();
      }
      // Only the thread that brings the count to 4 sets the promise; setting it twice would throw.
      if (++done == kThreads) all.set_value();
    });
  }
  all.get_future().wait();
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, kThreads * kEach);
  {
    asio::io_context ioc;
    // The coroutine reaches its captures through the closure object, so the closure is a named
    // variable that lives until ioc.run() has returned.
    auto task = [&]() -> awaitable<void> {
      auto g = co_await mutex.lock();
      EXPECT_FALSE(mutex.try_lock());
      // release() unlocks before the guard's scope ends, as the try_lock() after it shows. That
      // second hold has no guard and needs its own unlock().
      g.release();
      EXPECT_TRUE(mutex.try_lock());
      mutex.unlock();
    };
    asio::co_spawn(ioc, task(), asio::detached);
    ioc.run();
  }
  pool.join();
}
