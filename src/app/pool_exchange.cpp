/*
 * Counts the exchanges waiting on blocking-pool threads in one process-wide counter, and runs an
 * exchange there for a task that holds a place.
 */
#include "app/pool_exchange.hpp"

#include <atomic>

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvi {

namespace {
std::atomic<int> g_pool_exchanges{0};
}  // namespace

PoolTurn::PoolTurn() {
  Runtime* runtime = Runtime::current();
  if (!runtime) return;
  // Adding before checking keeps two threads from sharing the last place: with 3 held, one reads 3
  // and enters, the other reads 4 and undoes its increment.
  if (g_pool_exchanges.fetch_add(1) < kPoolExchanges) runtime_ = runtime;
  else
    g_pool_exchanges.fetch_sub(1);
}

PoolTurn::~PoolTurn() {
  if (runtime_) g_pool_exchanges.fetch_sub(1);
}

Task<std::optional<base::unix_http::Outcome>> exchange_on_pool(const PoolTurn& turn, int fd,
                                                               std::string_view& request,
                                                               base::unix_http::Reader& reader,
                                                               std::optional<std::chrono::milliseconds> wait_limit) {
  const std::string_view unsent = request;
  base::unix_http::BlockingOutcome done = co_await turn.runtime().run_blocking(
      [&] { return base::unix_http::blocking_exchange(fd, unsent, reader, wait_limit); });
  // Done even without an outcome, so the caller carries on after the bytes already written and
  // sends none twice.
  request.remove_prefix(done.written);
  co_return std::move(done.outcome);
}

}  // namespace quorvi
