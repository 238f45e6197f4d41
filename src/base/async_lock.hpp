#pragma once
// Locks for tasks of the asynchronous runtime: waiting for them suspends the task
// instead of blocking its thread.
//
// AsyncRwLock: any number of readers or one writer, granted strictly in the order of
// asking, so a waiting writer is not starved by readers that come after it.
// AsyncMutex: the same with one holder at a time.
// AsyncSemaphore: a count of permits, granted first-in, first-out, with an optional
// limit on the wait.
//
// They work from any executor: the Asio-style `async_lock`/`async_lock_shared` take any
// completion token (a callback, use_awaitable, use_future), and `read()`, `write()` and
// `lock()` are the coroutine forms that hand back a guard. A waiter is resumed through
// its own associated executor, never inside the call that released the lock.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/completion.hpp"

namespace quorvi::base {

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Holds the lock until destroyed or released.
  template <bool Exclusive>
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncRwLock& lock) : lock_(&lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (!lock_) return;
      if constexpr (Exclusive) lock_->unlock();
      else
        lock_->unlock_shared();
      lock_ = nullptr;
    }
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    AsyncRwLock* lock_ = nullptr;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  // Completion signature void(): the lock is held when the handler runs; release it
  // with unlock_shared() / unlock().
  template <class CompletionToken>
  auto async_lock_shared(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) { enqueue(false, make_waiter(std::move(handler))); }, token);
  }
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) { enqueue(true, make_waiter(std::move(handler))); }, token);
  }

  boost::asio::awaitable<ReadGuard> read() {
    if (!try_lock_shared()) co_await async_lock_shared(boost::asio::use_awaitable);
    co_return ReadGuard(*this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    if (!try_lock()) co_await async_lock(boost::asio::use_awaitable);
    co_return WriteGuard(*this);
  }

  // Succeed only when the lock is free for this kind and nobody is waiting.
  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void grant() = 0;  // posts the handler to its executor
  };

  template <class Handler>
  struct WaiterImpl final : Waiter {
    using Work = decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                              boost::asio::execution::outstanding_work.tracked));
    explicit WaiterImpl(Handler h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    void grant() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
      work.reset();
    }
    Handler handler;
    std::optional<Work> work;  // keeps the waiter's executor running while it waits
  };

  template <class Handler>
  static std::unique_ptr<Waiter> make_waiter(Handler handler) {
    return std::make_unique<WaiterImpl<Handler>>(std::move(handler));
  }

  struct Queued {
    bool exclusive;
    std::unique_ptr<Waiter> waiter;
  };

  void enqueue(bool exclusive, std::unique_ptr<Waiter> waiter);
  // Called with mutex_ held: moves the waiters that can now run into `out`.
  void admit(std::vector<std::unique_ptr<Waiter>>& out);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Queued> queue_;
};

// One holder at a time, in the order of asking.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::WriteGuard;

  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return lock_.async_lock(std::forward<CompletionToken>(token));
  }
  boost::asio::awaitable<Guard> lock() { return lock_.write(); }
  bool try_lock() { return lock_.try_lock(); }
  void unlock() { lock_.unlock(); }

 private:
  AsyncRwLock lock_;
};

// A counting semaphore for tasks: waiters get permits in the order they began to wait.
class AsyncSemaphore {
 public:
  using Duration = std::chrono::nanoseconds;

  explicit AsyncSemaphore(std::size_t permits) : available_(permits), total_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Takes a permit when one is free and nobody waits.
  bool try_acquire();
  // Waits for a permit; with a limit, false when the limit passes first.
  boost::asio::awaitable<bool> acquire(std::optional<Duration> limit = std::nullopt);
  void release();
  // Adds permits for good (the longest waiter gets one first).
  void add_permits(std::size_t n);
  // Adds one permit for good and waits for a permit, as one step: the new permit goes
  // to the longest waiter, or to the caller when nobody waits.
  boost::asio::awaitable<bool> add_permit_and_acquire();  // always true
  std::size_t available() const;
  std::size_t total() const;

 private:
  using Waiter = Completion<bool>;  // completed with true when granted
  // `timer`, when given, limits the wait; it belongs to the waiting task.
  boost::asio::awaitable<bool> wait_in_queue(boost::asio::steady_timer* timer);
  void enqueue(std::shared_ptr<Waiter> waiter, boost::asio::steady_timer* timer);

  mutable std::mutex mutex_;
  std::size_t available_;
  std::size_t total_;
  std::vector<std::shared_ptr<Waiter>> queue_;  // oldest first
};

}  // namespace quorvi::base

// The awaitable locks, as every subsystem names them.
namespace quorvi {
using base::AsyncRwLock;
using base::AsyncMutex;
using base::AsyncSemaphore;
}  // namespace quorvi
