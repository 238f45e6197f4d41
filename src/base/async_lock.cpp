#include "base/async_lock.hpp"

#include <vector>

namespace quorvi::base {

AsyncRwLock::~AsyncRwLock() = default;

bool AsyncRwLock::try_lock_shared() {
  std::lock_guard lk(mutex_);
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

void AsyncRwLock::enqueue(bool exclusive, std::unique_ptr<Waiter> waiter) {
  std::vector<std::unique_ptr<Waiter>> ready;
  {
    std::lock_guard lk(mutex_);
    queue_.push_back({exclusive, std::move(waiter)});
    admit(ready);
  }
  for (auto& w : ready) w->grant();
}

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

}  // namespace quorvi::base
