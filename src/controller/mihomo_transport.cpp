#include "controller/mihomo_transport.hpp"

#include "runconf/runtime_config.hpp"

#include "base/json_text.hpp"
#include "net/fetch.hpp"
#include "controller/mihomo_ipc.hpp"
#include "app/state.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // Asio awaitables, g++ 12

namespace quorvi::controller::mihomo_transport {

using nlohmann::json;

namespace {

bool is_absolute(std::string_view target) { return target.starts_with("http://") || target.starts_with("https://"); }

// The running core's endpoint, else the shared one. Unlike
// `active_runtime_controller_endpoint` this leaves the stored running mode alone: that
// bookkeeping opens the database, which on every controller request cost more than
// the request itself. A sidecar's liveness is still checked (without blocking), so the
// record of a core that exited is dropped here as well.
ControllerEndpoint controller_endpoint(App& app) {
  auto recorded = app_state(app).with_runtime([](RuntimeState& rt) {
    if (rt.core_manager.mode == RunningMode::sidecar) (void)rt.core_manager.is_running();
    return rt.core_manager.endpoint;
  });
  if (recorded) return std::move(*recorded);
  return shared_endpoint();
}

}  // namespace

bool reply_ok(const json& reply) {
  if (!reply.is_object()) return false;
  const auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

const json& reply_payload(const json& reply) {
  if (reply.is_object()) {
    if (const auto it = reply.find("data"); it != reply.end()) return *it;
  }
  return reply;
}

namespace {

// `request_inner` up to the controller exchange, which `routed` makes; `as_out` turns
// the replies made here into the caller's form.
template <class Out, class Routed, class AsOut>
Task<Result<Out>> request_inner_as(App& app, std::optional<std::string> target, std::optional<json> options,
                                   Switches switches, Routed routed, AsOut as_out) {
  auto read = net::fetch::read_fetch_options(options ? &*options : nullptr);
  if (!read) co_return fail(std::move(read.error()));
  net::fetch::FetchOptions opts = std::move(*read);

  std::string url = target ? std::move(*target) : opts.url.value_or("");
  if (url.empty()) co_return fail(std::string(kMissingUrl));

  const bool absolute = is_absolute(url);
  if (absolute && switches.allow_fetch) {
    auto fetched = co_await app.runtime().run_blocking([&]() -> Result<json> {
      std::optional<std::string> proxy;
      if (switches.proxy_only) {
        auto chosen = net::fetch::fetch_proxy_url(opts.proxy, runconf::runtime_config::mihomo_mixed_port);
        if (!chosen) return fail(std::move(chosen.error()));
        proxy = std::move(*chosen);
      }
      return net::fetch::http_fetch(url, opts, proxy);
    });
    if (!fetched) co_return fail(std::move(fetched.error()));
    co_return as_out(std::move(*fetched));
  }
  const ControllerEndpoint endpoint = controller_endpoint(app);
  if (absolute || switches.proxy_only) {
    co_return as_out(controller::mihomo_ipc::failure(endpoint, 400, kFallbackDisabled));
  }
  auto exchange = routed(endpoint, std::move(url), std::move(opts));
  co_return co_await std::move(exchange);
}

}  // namespace

Task<Result<json>> request_inner(App& app, std::optional<std::string> target, std::optional<json> options,
                                 Switches switches, controller::mihomo_ipc::BodyView view) {
  return request_inner_as<json>(
      app, std::move(target), std::move(options), switches,
      [view](const ControllerEndpoint& endpoint, std::string url, net::fetch::FetchOptions opts) {
        return controller::mihomo_ipc::request(endpoint, std::move(url), std::move(opts), view);
      },
      [](json reply) { return reply; });
}

Task<Result<std::string>> request_inner_text(App& app, std::optional<std::string> target,
                                             std::optional<json> options, Switches switches) {
  return request_inner_as<std::string>(
      app, std::move(target), std::move(options), switches,
      [](const ControllerEndpoint& endpoint, std::string url, net::fetch::FetchOptions opts) {
        return controller::mihomo_ipc::request_text(endpoint, std::move(url), std::move(opts));
      },
      [](const json& reply) { return base::json_text::dump(reply); });
}

}  // namespace quorvi::controller::mihomo_transport
