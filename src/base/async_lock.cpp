/*
 * Gives coroutines a shared/exclusive lock and a counted semaphore, both served in arrival order.
 * Each keeps its counts and a queue under mutex_. A request that cannot be met is queued, and the
 * call that makes room updates the counts on the waiter's behalf before waking it, so a newcomer
 * cannot take the place in between.
 */
#include "base/async_lock.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <vector>

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvi::base {

AsyncRwLock::~AsyncRwLock() = default;

bool AsyncRwLock::try_lock_shared() {
  std::lock_guard lk(mutex_);
  // Refuses while anyone is queued, even if only readers hold the lock; otherwise a steady stream
  // of readers could keep a waiting writer out for good.
  if (writer_ || !queue_.empty()) return false;
  ++readers_;
  return true;
}

bool AsyncRwLock::try_lock() {
  std::lock_guard lk(mutex_);
  if (writer_ || readers_ > 0 || !queue_.empty()) return false;
  writer_ = true;
  return true;
}

// Queues first and then admits, so a free lock is granted within this call. Grants run after
// mutex_ is dropped, since a resumed waiter may call back into the lock.
void AsyncRwLock::enqueue(bool exclusive, std::unique_ptr<Waiter> waiter) {
  std::vector<std::unique_ptr<Waiter>> ready;
  {
    std::lock_guard lk(mutex_);
    queue_.push_back({exclusive, std::move(waiter)});
    admit(ready);
  }
  for (auto& w : ready) w->grant();
}

// Call with mutex_ held; the caller grants what lands in out. With a free lock and the queue R R W
// R, both readers enter and W stops the loop; the last R waits until W has unlocked.
void AsyncRwLock::admit(std::vector<std::unique_ptr<Waiter>>& out) {
  while (!queue_.empty()) {
    Queued& front = queue_.front();
    if (front.exclusive) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
      out.push_back(std::move(front.waiter));
      queue_.pop_front();
      return;
    }
    if (writer_) return;
    ++readers_;
    out.push_back(std::move(front.waiter));
    queue_.pop_front();
  }
}

void AsyncRwLock::unlock_shared() {
  std::vector<std::unique_ptr<Waiter>> ready;
  {
    std::lock_guard lk(mutex_);
    if (readers_ > 0) --readers_;
    admit(ready);
  }
  for (auto& w : ready) w->grant();
}

void AsyncRwLock::unlock() {
  std::vector<std::unique_ptr<Waiter>> ready;
  {
    std::lock_guard lk(mutex_);
    writer_ = false;
    admit(ready);
  }
  for (auto& w : ready) w->grant();
}

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- AsyncSemaphore -----------------------------------------------------------------------

bool AsyncSemaphore::try_acquire() {
  std::lock_guard lk(mutex_);
  if (available_ == 0 || !queue_.empty()) return false;
  --available_;
  return true;
}

asio::awaitable<bool> AsyncSemaphore::acquire(std::optional<Duration> limit) {
  if (try_acquire()) co_return true;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> timer;  // owned here, never by its own handler
  // The cap of about 100 years keeps now + limit from overflowing the clock. Without a limit there
  // is no timer and the wait is unbounded.
  if (limit) timer.emplace(ex, Clock::now() + std::min<Duration>(*limit, std::chrono::hours(24 * 365 * 100)));
  const bool granted = co_await wait_in_queue(timer ? &*timer : nullptr);
  if (timer) timer->cancel();
  co_return granted;
}

asio::awaitable<bool> AsyncSemaphore::wait_in_queue(asio::steady_timer* timer) {
  // A plain function: the lambda is not made inside a coroutine.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, timer](auto handler) {
        enqueue(std::shared_ptr<Waiter>(make_completion<bool>(std::move(handler))), timer);
      },
      asio::use_awaitable);
}

void AsyncSemaphore::enqueue(std::shared_ptr<Waiter> waiter, asio::steady_timer* timer) {
  {
    std::lock_guard lk(mutex_);
    // Tested again under the mutex, because a permit may have come back since try_acquire failed.
    if (available_ == 0 || !queue_.empty()) {
      queue_.push_back(waiter);
    } else {
      --available_;
      waiter->complete(true);
      return;
    }
  }
  if (!timer) return;
  // The waiter leaves the queue on expiry or in release(): whoever takes it out
  // completes it.
  std::weak_ptr<Waiter> queued = waiter;
  waiter.reset();
  // Holds only a weak reference, so a pending timer does not keep a finished waiter alive. Whoever
  // erases the waiter from queue_ completes it, which makes the result arrive once: false here,
  // true from release.
  timer->async_wait([this, queued](const boost::system::error_code& ec) {
    if (ec) return;
    std::shared_ptr<Waiter> w = queued.lock();
    if (!w) return;
    {
      std::lock_guard lk(mutex_);
      auto it = std::find(queue_.begin(), queue_.end(), w);
      if (it == queue_.end()) return;
      queue_.erase(it);
    }
    w->complete(false);
  });
}

// The new permit is used up at once, so available_ stays as it is. With 2 permits held and A
// queued, total_ becomes 3, A resumes and this caller waits at the back.
asio::awaitable<bool> AsyncSemaphore::add_permit_and_acquire() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](auto handler) {
        std::shared_ptr<Waiter> self(make_completion<bool>(std::move(handler)));
        std::shared_ptr<Waiter> head;
        {
          std::lock_guard lk(mutex_);
          ++total_;
          if (!queue_.empty()) {
            // The longest waiter gets the new permit; this caller waits behind the rest.
            head = std::move(queue_.front());
            queue_.erase(queue_.begin());
            queue_.push_back(self);
            self = nullptr;
          }
        }
        if (head) head->complete(true);
        if (self) self->complete(true);
      },
      asio::use_awaitable);
}

// With a waiter present the permit passes straight to it and available_ is not raised, so
// try_acquire cannot grab it in between.
void AsyncSemaphore::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mutex_);
    if (queue_.empty()) {
      ++available_;
    } else {
      next = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
  }
  if (next) next->complete(true);
}

void AsyncSemaphore::add_permits(std::size_t n) {
  {
    std::lock_guard lk(mutex_);
    total_ += n;
  }
  // Runs outside the mutex because release takes it itself. With n = 3 and one waiter, that waiter
  // resumes and available_ rises by 2.
  for (std::size_t i = 0; i < n; ++i) release();
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lk(mutex_);
  return available_;
}

std::size_t AsyncSemaphore::total() const {
  std::lock_guard lk(mutex_);
  return total_;
}

}  // namespace quorvi::base
