/*
 * Times plain HTTP requests sent through the local mixed port and answers two compat calls. Both
 * names enter through one handler, which reads the port and passes it to a dispatcher that picks
 * the work by method name. A connectivity call starts one probe per target, each probe makes up to
 * two timed attempts on blocking workers, and the delays are then collected into a single reply in
 * target order.
 */
#include "diagnostics/network_tools.hpp"

// Asio's awaitable frames trip a false -Wmismatched-new-delete in g++ 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/started.hpp"
#include "base/text_format.hpp"
#include "diagnostics/media_streaming.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "runconf/runtime_config.hpp"

namespace quorvi::diagnostics::network_tools {

using nlohmann::json;
namespace http = net::http_client;

std::vector<Target> connectivity_targets() {
  using net::endpoints::address;
  return {
      {"google", address("connectivityGoogle") + "/generate_204"},
      {"youtube", address("connectivityYoutube") + "/generate_204"},
      {"github", address("connectivityGithub") + "/"},
      {"chatgpt", address("connectivityChatgpt") + "/"},
      {"telegram", address("connectivityTelegram") + "/"},
      {"cloudflare", address("connectivityCloudflare") + "/cdn-cgi/trace"},
  };
}

std::optional<std::uint64_t> connectivity_measure(const std::string& proxy, const std::string& url) {
  http::Request request;
  request.url = url;
  request.proxy = proxy;
  // No redirect is followed, so the time covers one request and not a chain that ends at some
  // other address.
  request.max_redirects = 0;
  request.connect_timeout = kAttemptLimit;
  request.timeout = kAttemptLimit;
  request.headers = {{"User-Agent", std::string(media_streaming::kBrowserUserAgent)}, {"Cache-Control", "no-cache"}};
  // Any status counts; the body is never read.
  request.on_head = [](const http::ResponseHead&) { return false; };
  // The steady clock keeps a change of the system time out of the result. The cast below cuts
  // fractions off: 41.9 ms gives 41, and 0.6 ms gives 0, which is still a success and differs from
  // none.
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = http::perform(request);
  if (!outcome) return std::nullopt;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The strings are taken by value because the coroutine runs on after the expression that started
// it; the lambdas refer to these copies, which live in the frame while it waits for the worker.
Task<std::optional<std::uint64_t>> connectivity_probe(Runtime& runtime, std::string proxy, std::string url) {
  auto first = co_await runtime.run_blocking([&proxy, &url] { return connectivity_measure(proxy, url); });
  if (first) co_return first;
  co_await sleep_for(kRetryPause);
  co_return co_await runtime.run_blocking([&proxy, &url] { return connectivity_measure(proxy, url); });
}

Task<json> check_connectivity(Runtime& runtime, std::uint16_t mixed_port, std::vector<Target> targets) {
  const std::string proxy = format_text("http://127.0.0.1:{}", mixed_port);
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::optional<std::uint64_t> none;
  std::vector<std::unique_ptr<app::Started<std::optional<std::uint64_t>>>> probes;
  for (const auto& target : targets) {
    // Every probe is started before the first is awaited, so the call lasts about as long as its
    // slowest target, not the sum of them.
    probes.push_back(std::make_unique<app::Started<std::optional<std::uint64_t>>>(
        executor, connectivity_probe(runtime, proxy, target.url), none));
  }
  json results = json::array();
  // Reading by index keeps the order of `targets` whichever probe ends first. A target that failed
  // twice gets a null delay, and the reply still says success.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto delay = co_await probes[i]->get();
    results.push_back({{"id", targets[i].id}, {"delay", delay ? json(*delay) : json(nullptr)}});
  }
  co_return json{{"success", true}, {"results", std::move(results)}, {"checkedAt", media_streaming::unix_ms()}};
}

Task<Result<json>> dispatch_compat_call(Runtime& runtime, std::string method, json args, std::uint16_t mixed_port) {
  if (method == "checkConnectivity") co_return co_await check_connectivity(runtime, mixed_port, connectivity_targets());
  if (method == "testMediaStreaming") {
    co_return co_await media_streaming::test_media_streaming(runtime, std::move(args), mixed_port);
  }
  co_return fail(format_text("Unsupported network tools method: {}", method));
}

namespace {

Task<Result<Reply>> handle(app::compat::CompatCall& call) {
  const std::uint16_t port =
      co_await call.app.runtime().run_blocking([] { return runconf::runtime_config::mihomo_mixed_port(); });
  auto result = co_await dispatch_compat_call(call.app.runtime(), call.method, call.args, port);
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

constexpr app::compat::Method kMethods[] = {
    {"checkConnectivity", handle},
    {"testMediaStreaming", handle},
};
// A new row must keep the table sorted by name or the build stops here; it also needs a branch in
// `dispatch_compat_call`, or the call ends in the unsupported-method failure.
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"network_tools", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::diagnostics::network_tools
