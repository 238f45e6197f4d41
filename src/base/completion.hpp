#pragma once
// The stored continuation of one waiting task: `complete(args...)` resumes it through
// its own executor, never inside the caller. The waiting side keeps its executor busy
// (outstanding work) until then.
//
//   co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
//       [&](auto handler) { waiter = make_completion<bool>(std::move(handler)); }, asio::use_awaitable);
#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <optional>

namespace quorvi::base {

template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  // Call at most once.
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class CompletionImpl final : public Completion<Args...> {
 public:
  explicit CompletionImpl(Handler h)
      : handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}
  void complete(Args... args) override {
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::post(ex,
                      [h = std::move(handler_), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    work_.reset();
  }

 private:
  using Work = decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                            boost::asio::execution::outstanding_work.tracked));
  Handler handler_;
  std::optional<Work> work_;
};

template <class... Args, class Handler>
std::unique_ptr<Completion<Args...>> make_completion(Handler handler) {
  return std::make_unique<CompletionImpl<Handler, Args...>>(std::move(handler));
}

}  // namespace quorvi::base
