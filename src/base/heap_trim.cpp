/*
 * Merges requests to return free heap memory into few passes on one background thread. A request
 * sets pending_ under mutex_ and wakes the loop, which waits 100 ms, clears the flag and trims
 * with the lock released, so requests are not held up by a running pass.
 */
#include "base/heap_trim.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorvi::base::heap_trim {

namespace {

constexpr auto kDelay = std::chrono::milliseconds(100);

class Trimmer {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      // The pass already asked for has not begun, so it covers this work too.
      if (pending_) return;
      pending_ = true;
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
    wake_.notify_one();
  }

  std::size_t passes() const { return passes_.load(); }

  ~Trimmer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!wake_.wait(lock, stop, [this] { return pending_; })) return;
      // Replies that arrive during the delay share this pass.
      if (wake_.wait_for(lock, stop, kDelay, [] { return false; }); stop.stop_requested()) return;
      // Cleared before the trim, so a request that arrives while it runs brings another pass.
      pending_ = false;
      lock.unlock();
      ::malloc_trim(0);
      passes_.fetch_add(1);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool pending_ = false;  // guarded by mutex_
  std::atomic<std::size_t> passes_{0};
  std::jthread thread_;   // started with the first request
};

Trimmer& trimmer() {
  static Trimmer instance;
  return instance;
}

}  // namespace

void note_large_work(std::size_t bytes) {
  if (bytes >= kLargeReply) trimmer().request();
}

std::size_t passes() { return trimmer().passes(); }

}  // namespace quorvi::base::heap_trim
