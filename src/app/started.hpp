#pragma once
// A task started at once whose result is awaited later: several of them run side by
// side and are collected in the order the caller chooses, or one is given a time
// limit and left to end on its own when the limit passes first.
//
//   app::Started<int> a(executor, work(1), -1), b(executor, work(2), -1);
//   int first = co_await a.get();       // both ran at the same time
//   auto late = co_await b.get_within(2s);  // none when 2 s passed first
//
// The task owns what it uses (its frame lives on after a timed-out wait). Each
// Started is awaited once.
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "app/runtime.hpp"
#include "base/completion.hpp"

namespace quorvi::app {

template <class T>
class Started {
 public:
  // Starts `task` on `executor` now; a task that ends with an exception (or is
  // destroyed at shutdown before it ends) yields `on_failure`.
  template <class Executor>
  Started(Executor executor, Task<T> task, T on_failure) : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    boost::asio::co_spawn(executor, std::move(task),
                          [state, fallback = std::move(on_failure)](std::exception_ptr error, T value) mutable {
                            state->finish(error ? std::move(fallback) : std::move(value));
                          });
  }

  // The task's result, once it has ended.
  Task<T> get() {
    std::shared_ptr<State> state = state_;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&state](auto handler) { state->wait(base::make_completion<>(std::move(handler))); },
        boost::asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    co_return std::move(*state->value);
  }

  // The task's result when it ends within `limit`, else none (the task runs on).
  Task<std::optional<T>> get_within(std::chrono::steady_clock::duration limit) {
    std::shared_ptr<State> state = state_;
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, limit);
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&state, &timer](auto handler) {
          if (state->wait(base::make_completion<>(std::move(handler)))) {
            timer->async_wait([state, timer](const boost::system::error_code&) { state->wake(); });
          }
        },
        boost::asio::use_awaitable);
    timer->cancel();
    std::lock_guard lock(state->mutex);
    if (!state->value) co_return std::nullopt;
    co_return std::move(*state->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::unique_ptr<base::Completion<>> waiter;

    void finish(T v) {
      std::unique_ptr<base::Completion<>> w;
      {
        std::lock_guard lock(mutex);
        value.emplace(std::move(v));
        w = std::move(waiter);
      }
      if (w) w->complete();
    }
    // Resumes the waiter at once when the value is there (false), else keeps it (true).
    bool wait(std::unique_ptr<base::Completion<>> w) {
      {
        std::lock_guard lock(mutex);
        if (!value) {
          waiter = std::move(w);
          return true;
        }
      }
      w->complete();
      return false;
    }
    void wake() {
      std::unique_ptr<base::Completion<>> w;
      {
        std::lock_guard lock(mutex);
        w = std::move(waiter);
      }
      if (w) w->complete();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvi::app
