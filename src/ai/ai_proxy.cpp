/*
 * Relays HTTP requests for the assistant, either as one complete reply or as a stream of events. A
 * streamed call registers an abort under its request id, then starts two tasks that share one
 * StreamControl: a blocking transfer and a watchdog that stops it when a deadline passes. The
 * transfer hands its first result to the waiting call through a ReadySlot and, after an ok answer,
 * sends the body as chunk events and then one closing event. Registration has to come before the
 * transfer starts, since a stream removes its own entry, recognised by token, when it ends.
 */
#include "ai/ai_proxy.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "app/events.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"
#include "base/json_text.hpp"
#include "controller/mihomo_transport.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace quorvi::ai::ai_proxy {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kDefaultLimit{60'000};
constexpr std::chrono::seconds kIdleLimit{120};
constexpr std::chrono::seconds kErrorBodyTime{10};
constexpr std::size_t kErrorBodyBytes = 1'048'576;
constexpr std::chrono::milliseconds kWatchPeriod{20};
constexpr int kMaxRedirects = 10;
// Longest the transfer waits for the caller to pick up the ready answer; after that the chunks are
// sent anyway.
constexpr std::chrono::milliseconds kHandOver{200};
// Longer caller limits are as good as none.
constexpr std::uint64_t kLongestLimitMs = 1'000ull * 60 * 60 * 24 * 365;

// --- The ready slot: one JSON value from the stream task to the waiting call ----------

class ReadySlot {
 public:
  // Sends the answer once; later answers are dropped.
  void send(json value) { complete(std::optional<json>(std::move(value))); }
  // The task ended without an answer.
  void close() { complete(std::nullopt); }

  // The waiting call has its answer in hand. The stream waits for this (briefly) before
  // its first event, so that the page sees the answer before the body.
  void mark_taken() {
    std::lock_guard lock(mutex_);
    taken_ = true;
    taken_cv_.notify_all();
  }
  void wait_taken(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    taken_cv_.wait_for(lock, limit, [this] { return taken_; });
  }

  // Completes with the answer, or with none when the slot closed without one.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::optional<json>)>(
        [this](auto handler) {
          // done_ is tested and waiter_ stored under one lock, so an answer arriving between the
          // two cannot be lost: complete() either finds the waiter or has already left the value
          // here.
          std::unique_lock lock(mutex_);
          if (done_) {
            auto value = std::move(value_);
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            // Posted, not called directly: Asio does not let an initiating function run its
            // handler before it returns.
            asio::post(ex, [h = std::move(handler), v = std::move(value)]() mutable { h(std::move(v)); });
            return;
          }
          waiter_ = std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler));
        },
        token);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::optional<json> value) = 0;
  };
  template <class Handler>
  struct WaiterImpl final : Waiter {
    using Work = decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked));
    // `work` reads the executor from the member `handler`, because `h` is moved from by then;
    // `handler` must stay declared before `work`.
    explicit WaiterImpl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    // The handler is moved away, so this can run only once; the slot's complete() ensures that by
    // taking the waiter out. The work guard is dropped after the post, so the executor does not
    // run dry in between.
    void complete(std::optional<json> value) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), v = std::move(value)]() mutable { h(std::move(v)); });
      work.reset();
    }
    Handler handler;
    std::optional<Work> work;  // keeps the waiting call's executor running
  };

  // The first call wins, whether from send() or close(). The value goes to a stored waiter, else
  // it stays in value_ for a later async_wait(). The waiter is called after the lock is released,
  // so no executor code runs under mutex_.
  void complete(std::optional<json> value) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      if (waiter_) waiter = std::move(waiter_);
      else
        value_ = std::move(value);
    }
    if (waiter) waiter->complete(std::move(value));
  }

  std::mutex mutex_;
  std::condition_variable taken_cv_;
  bool taken_ = false;
  bool done_ = false;
  std::optional<json> value_;
  std::unique_ptr<Waiter> waiter_;
};

// --- One stream's control: why it stops, and the deadlines the watchdog checks --------

enum class Stop : int { none = 0, aborted, head_timeout, idle_timeout, error_body_time };

// Shared by the transfer, the watchdog and the registered abort, which may run on different
// threads; hence the atomics.
struct StreamControl {
  explicit StreamControl(std::chrono::milliseconds head_limit) : started(Clock::now()), head_limit(head_limit) {}

  // The first reason wins; the transfer is interrupted at once.
  void stop_with(Stop why) {
    // The exchange succeeds only while stop is still none, so a later reason neither replaces the
    // first nor fires the interrupt again.
    int none = static_cast<int>(Stop::none);
    if (stop.compare_exchange_strong(none, static_cast<int>(why))) interrupt->fire();
  }
  Stop reason() const { return static_cast<Stop>(stop.load()); }
  void touch() { last_data_ns = Clock::now().time_since_epoch().count(); }

  const std::shared_ptr<net::http_client::Interrupt> interrupt = std::make_shared<net::http_client::Interrupt>();
  const Clock::time_point started;
  const std::chrono::milliseconds head_limit;
  std::atomic<int> stop{0};
  std::atomic<bool> done{false};
  std::atomic<bool> head{false};        // a response head arrived
  std::atomic<bool> error_head{false};  // ... with a status outside 200..299
  std::atomic<std::int64_t> last_data_ns{0};
};

// Checks the deadlines of a stream until it is done.
Task<void> watchdog(std::shared_ptr<StreamControl> control) {
  // The sleep comes before the first check, so a head limit of 1 ms is acted on at the first wake,
  // about 20 ms in. Until a head arrives only the head limit counts, measured from the start;
  // afterwards the time since last_data_ns counts. The loop goes on after a stop, until the
  // transfer sets `done`.
  while (!control->done.load()) {
    co_await sleep_for(kWatchPeriod);
    const auto now = Clock::now();
    if (!control->head.load()) {
      if (now - control->started >= control->head_limit) control->stop_with(Stop::head_timeout);
      continue;
    }
    const auto since = now - Clock::time_point(Clock::duration(control->last_data_ns.load()));
    if (control->error_head.load()) {
      // run_stream() does not refresh the time for pieces of an error body, so this is 10 s for
      // the whole body, not between pieces.
      if (since >= kErrorBodyTime) control->stop_with(Stop::error_body_time);
    } else if (since >= kIdleLimit) {
      control->stop_with(Stop::idle_timeout);
    }
  }
}

// Starts at 1, which keeps tokens apart from the 0 of a default AbortSender.
std::uint64_t next_token() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

json ready(bool ok, long status) { return json{{"ok", ok}, {"status", status}}; }
json not_ready(long status, std::string_view error_body) {
  return json{{"errorBody", error_body}, {"ok", false}, {"status", status}};
}

std::string request_id_payload(std::string_view id) {
  std::string out = "{\"requestId\":";
  base::json_text::append_string(out, id);
  out += '}';
  return out;
}

std::string error_payload(std::string_view id, std::string_view error) {
  std::string out = "{\"error\":";
  base::json_text::append_string(out, error);
  out += ",\"requestId\":";
  base::json_text::append_string(out, id);
  out += '}';
  return out;
}

struct StreamJob {
  App* app;
  std::string id;
  std::uint64_t token;
  net::fetch::FetchOptions options;
  std::shared_ptr<StreamControl> control;
  std::shared_ptr<ReadySlot> slot;
};

// The stream task (on the blocking pool: the transfer blocks).
void run_stream(StreamJob job) {
  App& app = *job.app;
  StreamControl& control = *job.control;
  ReadySlot& slot = *job.slot;
  // Runs on every return path and when an exception leaves: the watchdog gets its end signal, a
  // caller still waiting is released without an answer, and the registry entry goes.
  struct Finally {
    StreamJob& job;
    ~Finally() {
      job.control->done = true;
      job.slot->close();  // no effect once answered
      unregister_stream(*job.app, job.id, job.token);
    }
  } finally{job};

  const std::string url = job.options.url.value_or("");
  // Refusals here are ready answers with ok false, not failures of the call.
  if (url.empty()) return slot.send(not_ready(0, controller::mihomo_transport::kMissingUrl));
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return slot.send(not_ready(400, controller::mihomo_transport::kFallbackDisabled));
  }
  if (!net::fetch::is_method_token(job.options.method)) return slot.send(not_ready(0, net::fetch::kInvalidMethod));

  net::http_client::Request request;
  request.method = job.options.method;
  request.url = url;
  request.headers = net::fetch::text_headers(job.options.headers);
  net::fetch::set_request_body(request, job.options.body);
  request.connect_timeout = control.head_limit;
  request.max_redirects = kMaxRedirects;
  request.interrupt = control.interrupt;

  bool answered = false;
  long error_status = 0;
  std::string error_body;
  std::string content_type;
  request.on_head = [&](const net::http_client::ResponseHead& head) {
    if (head.status >= 200 && head.status <= 299) {
      // The time is stored before `head` is raised: the watchdog could otherwise take 0 as the
      // last data time and report an idle timeout at once.
      control.touch();
      control.head = true;
      slot.send(ready(true, head.status));
      // Blocks this pool thread until wait_ready() has the answer or 200 ms pass, which normally
      // keeps the first chunk event behind the answer.
      slot.wait_taken(kHandOver);
      answered = true;
    } else {
      error_status = head.status;
      for (const auto& [name, value] : head.headers) {
        if (base::text_util::ascii_lower(name) == "content-type") content_type = value;
      }
      control.touch();
      // Set before `head`, so that the watchdog applies the error body limit, not the idle limit,
      // from its first look.
      control.error_head = true;
      control.head = true;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (control.error_head.load()) {
      // error_body never exceeds the cap, so the subtraction cannot wrap. With 1,048,000 bytes
      // held and a piece of 1,000, 576 are kept, the size reaches 1,048,576 and the result is
      // false.
      error_body.append(piece.substr(0, kErrorBodyBytes - error_body.size()));
      return error_body.size() < kErrorBodyBytes;
    }
    app.emit_text(app::events::kAiProxyStreamChunk, chunk_payload(job.id, piece));
    control.touch();
    return control.reason() == Stop::none;
  };

  auto outcome = net::http_client::perform(request);
  const Stop stop = control.reason();
  // No ok answer went out, so the result goes to the waiting call and no event is sent. An abort
  // is looked at first; next an error head, whose body is returned even when cut short by size or
  // time.
  if (!answered) {
    if (stop == Stop::aborted) return slot.send(not_ready(0, "aborted"));
    if (control.error_head.load()) {
      return slot.send(not_ready(error_status, net::fetch::decode_body_text(error_body, content_type)));
    }
    if (stop == Stop::head_timeout) return slot.send(not_ready(0, kHeadTimeout));
    return slot.send(not_ready(0, outcome ? std::string() : outcome.error().message));
  }
  // A stop outranks a successful outcome: a stream aborted just as its last piece came still ends
  // with the error event.
  if (outcome && stop == Stop::none) {
    app.emit_text(app::events::kAiProxyStreamEnd, request_id_payload(job.id));
    return;
  }
  std::string error;
  if (stop == Stop::aborted) error = "AbortError";
  else if (stop == Stop::idle_timeout)
    error = kIdleTimeout;
  else
    error = outcome ? std::string("transfer aborted") : outcome.error().message;
  app.emit_text(app::events::kAiProxyStreamError, error_payload(job.id, error));
}

// --- The methods ------------------------------------------------------------------------

json first_argument(const json& args) {
  if (args.is_array() && !args.empty()) return args[0];
  return json::object();
}

Task<Result<Reply>> relay_fetch(App& app, json args) {
  std::optional<json> options = first_argument(args);
  auto op = controller::mihomo_transport::request_inner(app, std::nullopt, std::move(options),
                                                        controller::mihomo_transport::kBackEnd);
  auto reply = co_await std::move(op);
  if (!reply) co_return fail(std::move(reply.error()));
  // Each field is checked for its type and falls back to "", false or 0, so the page gets all
  // three whatever the reply holds; a status of -1 becomes 0.
  const json& r = *reply;
  const auto ok = r.find("ok");
  const auto status = r.find("status");
  const auto text = r.find("text");
  co_return Reply(
      json{{"body", text != r.end() && text->is_string() ? *text : json("")},
           {"ok", ok != r.end() && ok->is_boolean() ? *ok : json(false)},
           {"status",
            status != r.end() && status->is_number_integer() && status->get<std::int64_t>() >= 0 ? *status : json(0)}});
}

// Takes the slot by value, so it lives across the wait. mark_taken() directly follows the resume,
// because the transfer thread may be blocked in wait_taken().
Task<std::optional<json>> wait_ready(std::shared_ptr<ReadySlot> slot) {
  auto answer = co_await slot->async_wait(asio::use_awaitable);
  slot->mark_taken();
  co_return answer;
}

Task<Result<Reply>> start_stream(App& app, json args) {
  const json options = first_argument(args);
  std::string id;
  if (options.is_object()) {
    const auto it = options.find("requestId");
    if (it != options.end() && it->is_string())
      id = base::text_util::trim_unicode_whitespace(it->get_ref<const std::string&>());
  }
  if (id.empty()) co_return fail(std::string(kMissingRequestId));
  auto read = net::fetch::read_fetch_options(&options);
  if (!read) co_return fail(std::move(read.error()));

  // 0 becomes 1. The upper bound of 31,536,000,000 ms keeps the watchdog's comparison from
  // overflowing, where the limit is converted to the clock's finer unit.
  const std::uint64_t limit_ms = read->timeout ? std::clamp<std::uint64_t>(*read->timeout, 1, kLongestLimitMs)
                                               : static_cast<std::uint64_t>(kDefaultLimit.count());
  auto control = std::make_shared<StreamControl>(std::chrono::milliseconds(limit_ms));
  const std::uint64_t token = next_token();
  // A transfer spawned before this could end first, find nothing to unregister and leave this
  // entry behind for good. The lambda shares ownership of the control, so an abort stays valid
  // even when the transfer has just ended.
  register_stream(app, id, AbortSender{token, [control] { control->stop_with(Stop::aborted); }});
  auto slot = std::make_shared<ReadySlot>();

  app.runtime().spawn(watchdog(control), "ai stream watchdog");
  StreamJob job{&app, id, token, std::move(*read), control, slot};
  app.runtime().spawn_blocking([job = std::move(job)]() mutable { run_stream(std::move(job)); }, "ai stream");

  auto answer = co_await wait_ready(slot);
  if (!answer) co_return fail(std::string(kTaskStopped));
  co_return Reply(std::move(*answer));
}

Reply abort_method(App& app, const json& args) {
  std::string id;
  // Without a string id this stays empty, and start_stream() refuses empty ids, so no stream it
  // started matches.
  if (args.is_array() && !args.empty() && args[0].is_string()) id = args[0].get<std::string>();
  return Reply(json{{"aborted", abort_stream(app, id)}, {"success", true}});
}

}  // namespace

// --- Registry ---------------------------------------------------------------------------

namespace {

// The registry: request id -> abort, the relay's own managed state.
struct Streams {
  std::mutex mutex;
  std::map<std::string, AbortSender> by_id;
};

// Runs `fn` on the map with the mutex held. The mutex is not recursive, so `fn` must not call a
// registry function, and it should return values, not references into the map.
template <class F>
decltype(auto) with_streams(App& app, F&& fn) {
  Streams& s = app.state_or_create<Streams>();
  std::lock_guard lk(s.mutex);
  return std::forward<F>(fn)(s.by_id);
}

}  // namespace

void register_stream(App& app, const std::string& id, AbortSender sender) {
  // The old abort is moved out and called once the lock is gone. Say token 4 is replaced by token
  // 5: when stream 4 ends, unregister_stream() finds 5 under the id and leaves it alone.
  AbortSender replaced = with_streams(app, [&](std::map<std::string, AbortSender>& streams) {
    AbortSender old;
    auto [it, inserted] = streams.try_emplace(id);
    if (!inserted) old = std::move(it->second);
    it->second = std::move(sender);
    return old;
  });
  if (replaced.abort) replaced.abort();  // the older stream under this id ends
}

void unregister_stream(App& app, const std::string& id, std::uint64_t token) {
  with_streams(app, [&](std::map<std::string, AbortSender>& streams) {
    const auto it = streams.find(id);
    if (it != streams.end() && it->second.token == token) streams.erase(it);
  });
}

bool abort_stream(App& app, const std::string& id) {
  // True says that an entry was found, not that the transfer has ended; a second abort of the same
  // id gives false, as the entry is erased first.
  std::optional<AbortSender> removed =
      with_streams(app, [&](std::map<std::string, AbortSender>& streams) -> std::optional<AbortSender> {
        const auto it = streams.find(id);
        if (it == streams.end()) return std::nullopt;
        AbortSender sender = std::move(it->second);
        streams.erase(it);
        return sender;
      });
  if (!removed) return false;
  if (removed->abort) removed->abort();
  return true;
}

std::string chunk_payload(std::string_view request_id, std::string_view bytes) {
  // Written by hand, a piece of a long answer costs a few nanoseconds a byte instead of
  // a JSON number each. Every byte takes its digits and a comma: 2 to 4 characters,
  // copied four at a time from a table.
  struct Entry {
    char text[4];
    std::uint8_t length;
  };
  // Built at compile time. For 105 the entry is "105," with length 4, where (105 / 10) % 10 gives
  // the middle 0; for 7 it is "7," with length 2.
  static constexpr auto kTable = [] {
    std::array<Entry, 256> table{};
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) table[b].text[n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) table[b].text[n++] = static_cast<char>('0' + (b / 10) % 10);
      table[b].text[n++] = static_cast<char>('0' + b % 10);
      table[b].text[n++] = ',';
      table[b].length = static_cast<std::uint8_t>(n);
    }
    return table;
  }();
  static constexpr std::string_view kHead = "{\"chunk\":[";
  std::string out;
  // Room for the longest form, 4 characters a byte, which also keeps the fixed 4-byte copies below
  // inside the buffer; the later resize cuts off the unused tail.
  out.resize(kHead.size() + bytes.size() * 4 + 1);
  char* p = out.data();
  std::memcpy(p, kHead.data(), kHead.size());
  p += kHead.size();
  // Read as unsigned char, since a byte of 128 or more could be negative as char and index outside
  // the table. Copying 4 but advancing by `length` lets the next entry overwrite the padding:
  // bytes 7, 42 and 200 give "7,42,200,", and the last comma is dropped.
  for (unsigned char b : bytes) {
    std::memcpy(p, kTable[b].text, 4);
    p += kTable[b].length;
  }
  if (!bytes.empty()) --p;  // the last comma
  out.resize(static_cast<std::size_t>(p - out.data()));
  out += "],\"requestId\":";
  base::json_text::append_string(out, request_id);
  out += '}';
  return out;
}

namespace {

using app::compat::CompatCall;

Task<Result<Reply>> fetch_method(CompatCall& c) { co_return co_await relay_fetch(c.app, c.args); }
Task<Result<Reply>> stream_start_method(CompatCall& c) { co_return co_await start_stream(c.app, c.args); }
Task<Result<Reply>> stream_abort_method(CompatCall& c) { co_return abort_method(c.app, c.args); }

constexpr app::compat::Method kMethods[] = {
    {"aiProxyFetch", fetch_method},
    {"aiProxyStreamAbort", stream_abort_method},
    {"aiProxyStreamStart", stream_start_method},
};
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"ai_proxy", kMethods};

}  // namespace

Task<Result<Reply>> dispatch_compat_call(std::string method, json args, App& app) {
  // The methods take the call by reference, so it lives in this coroutine's frame until dispatch()
  // is finished.
  CompatCall call{app, app_state(app), "main", std::move(method), std::move(args)};
  co_return co_await app::compat::dispatch(kFamily, call, "Unsupported AI proxy method: ");
}

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::ai::ai_proxy
