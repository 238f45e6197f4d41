#pragma once
// The first waits of a socket exchange made on a blocking-pool thread of the calling
// task's runtime (base::unix_http::blocking_exchange): the thread stays awake for a
// moment, then sleeps in poll() until the peer answers, like a plain blocking client.
// Waiting through the reactor instead costs several thread wake-ups per exchange: the
// thread in epoll_wait wakes for the answer, wakes another to take over the reactor,
// and the task resumes on a cold core. A task on the runtime's own executor resumes on
// that pool thread (runtime.hpp), so a run of exchanges stays on one warm thread. The
// descriptor must not be in the reactor meanwhile: there, every answer would still
// wake a reactor thread.
//
//   std::string_view unsent = request;
//   std::optional<base::unix_http::Outcome> outcome;
//   if (PoolTurn turn; turn) outcome = co_await exchange_on_pool(turn, fd, unsent, reader, limit);
//   if (!outcome) { /* the rest, `unsent` on, through the reactor: base::unix_http::exchange */ }
//
// At most kPoolExchanges exchanges wait on pool threads at once, and each of their waits
// lasts at most base::unix_http::kBlockingWait there, so slow answers never hold the
// pool threads that database calls need.
#include <chrono>
#include <optional>
#include <string_view>

#include "app/runtime.hpp"
#include "base/unix_http.hpp"

namespace quorvi {

inline constexpr int kPoolExchanges = 4;

// A place among the kPoolExchanges; false outside a runtime or when none is free.
class PoolTurn {
 public:
  PoolTurn();
  ~PoolTurn();
  PoolTurn(const PoolTurn&) = delete;
  PoolTurn& operator=(const PoolTurn&) = delete;
  explicit operator bool() const { return runtime_ != nullptr; }
  Runtime& runtime() const { return *runtime_; }

 private:
  Runtime* runtime_ = nullptr;
};

// The exchange on the connected socket `fd` with a held `turn`; `request` is cut to the
// bytes not yet written. The outcome when the exchange ended on the pool, or nothing
// when a wait outlasted kBlockingWait. With `wait_limit`, each wait has that limit as
// in base::unix_http::exchange (one over kBlockingWait starts afresh in the reactor).
Task<std::optional<base::unix_http::Outcome>> exchange_on_pool(const PoolTurn& turn, int fd,
                                                               std::string_view& request,
                                                               base::unix_http::Reader& reader,
                                                               std::optional<std::chrono::milliseconds> wait_limit);

}  // namespace quorvi
