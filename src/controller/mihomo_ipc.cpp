#include "controller/mihomo_ipc.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "converter/text.hpp"
#include "base/heap_trim.hpp"
#include "base/json_text.hpp"
#include "controller/mihomo_local_socket.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::controller::mihomo_ipc {

using nlohmann::json;

namespace {

struct Route {
  std::string_view method;
  std::string_view pattern;  // segments joined by "/"; "*" is any one segment
};

constexpr std::array<Route, 27> kRoutes{{
    {"GET", "group"},
    {"GET", "rules"},
    {"GET", "connections"},
    {"GET", "version"},
    {"GET", "proxies"},
    {"GET", "configs"},
    {"GET", "providers/proxies"},
    {"GET", "providers/rules"},
    {"GET", "proxies/*"},
    {"GET", "group/*"},
    {"GET", "providers/proxies/*"},
    {"GET", "proxies/*/delay"},
    {"GET", "group/*/delay"},
    {"GET", "providers/proxies/*/healthcheck"},
    {"PUT", "configs"},
    {"PUT", "proxies/*"},
    {"PUT", "providers/proxies/*"},
    {"PUT", "providers/rules/*"},
    {"POST", "restart"},
    {"POST", "configs/geo"},
    {"POST", "cache/dns/flush"},
    {"POST", "cache/fakeip/flush"},
    {"PATCH", "configs"},
    {"PATCH", "rules/disable"},
    {"DELETE", "connections"},
    {"DELETE", "connections/*"},
    {"DELETE", "proxies/*"},
}};

bool matches(std::string_view pattern, const std::vector<std::string>& segments) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t slash = pattern.find('/');
    const std::string_view literal = pattern.substr(0, slash);
    if (i >= segments.size()) return false;
    if (literal != "*" && literal != segments[i]) return false;
    ++i;
    if (slash == std::string_view::npos) return i == segments.size();
    pattern.remove_prefix(slash + 1);
  }
}

// The core's answer as a reply (the socket exchange itself is the caller's step).
json local_socket_response(const ControllerEndpoint& endpoint, controller::mihomo_local_socket::Answer answer,
                           BodyView view) {
  if (answer.status >= 200 && answer.status <= 299) {
    json data;
    if (view) {
      data = view(answer.body);
      if (data.is_discarded()) {
        data = std::move(answer.body);
      } else {
        // The body goes with this answer and the view keeps a small part of it: the
        // room it took goes back soon after.
        base::heap_trim::note_large_work(answer.body.size());
      }
      return response(endpoint, true, answer.status, std::move(data), std::string());
    }
    if (!base::text_util::is_blank(answer.body)) {
      auto parsed = base::json_text::parse(answer.body);
      // The caller reads the parse tree and lets it go: its memory goes back soon after.
      base::heap_trim::note_large_work(answer.body.size());
      data = parsed.is_discarded() ? json(answer.body) : std::move(parsed);
    }
    return response(endpoint, true, answer.status, std::move(data), std::move(answer.body));
  }
  if (base::text_util::is_blank(answer.body)) return failure(endpoint, answer.status, kFailureText);
  return failure(endpoint, answer.status, answer.body);
}

// The length of `text` (valid UTF-8) written as a JSON string by append_string.
std::size_t escaped_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t') {
      size += 1;
    } else if (byte < 0x20) {
      size += 5;
    }
  }
  return size;
}

// The text of `local_socket_response(endpoint, answer, nullptr)`, with a 2xx body's data
// written from the body without building its value: the reply `response` makes for an
// empty body, with its two body members written in place.
std::string local_socket_response_text(const ControllerEndpoint& endpoint,
                                       controller::mihomo_local_socket::Answer answer) {
  if (answer.status < 200 || answer.status > 299) {
    return base::json_text::dump(local_socket_response(endpoint, std::move(answer), nullptr));
  }
  const std::string shape = base::json_text::dump(response(endpoint, true, answer.status, json(), std::string()));
  // Keys are written byte-sorted: "data" follows only "controllerMode" (whose value is
  // fixed), and "text" is the last member, so the shape ends `"text":""}`.
  constexpr std::string_view kNullData = R"("data":null)";
  const std::size_t data_value = shape.find(kNullData) + kNullData.size() - 4;  // at `null`
  const std::size_t text_value = shape.size() - 3;                              // at `""}`
  std::string out;
  // Room for the body twice (as data, whose canonical form is rarely longer than a
  // compact body, and as escaped text, measured exactly) and the page's one-byte tag: a
  // large reply is moved to a bigger buffer at most once on its way, and holds no more
  // room than it fills.
  // (The shape's `null` and `""` are replaced by the two.)
  out.reserve(shape.size() - 6 + answer.body.size() + escaped_size(answer.body) + 1);
  out.append(shape, 0, data_value);
  if (base::text_util::is_blank(answer.body)) {
    out += "null";
  } else if (!base::json_text::append_canonical(out, answer.body)) {
    base::json_text::append_string(out, answer.body);
  }
  out.append(shape, data_value + 4, text_value - (data_value + 4));
  base::json_text::append_string(out, answer.body);
  out += '}';
  return out;
}

}  // namespace

// Discards every body, so the body's text itself is moved into the reply's data.
json body_text_view(std::string_view) { return json(json::value_t::discarded); }

std::string_view endpoint_path(std::string_view path) { return path.substr(0, path.find('?')); }

std::vector<std::string> endpoint_segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(converter::decode_url_text(piece));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_supported_route(std::string_view method, const std::vector<std::string>& segments) {
  return std::any_of(kRoutes.begin(), kRoutes.end(),
                     [&](const Route& r) { return r.method == method && matches(r.pattern, segments); });
}

Result<json> fetch_body_json(const std::optional<json>& body) {
  if (!body || body->is_null()) return json();
  if (body->is_string()) {
    const auto& text = body->get_ref<const std::string&>();
    if (base::text_util::is_blank(text)) return *body;
    return net::fetch::read_json_text(text);
  }
  return *body;
}

std::optional<std::string> body_string_field(const json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

json response(const ControllerEndpoint& endpoint, bool ok, std::uint16_t status, json data, std::string text) {
  return json{{"controllerMode", "ipc"},
              {"data", std::move(data)},
              {"headers", json::object()},
              {"httpFallback", false},
              {"ok", ok},
              {"socketArg", endpoint.socket_arg},
              {"socketPath", endpoint.socket_path},
              {"status", status},
              {"statusText", ok ? "" : kFailureText},
              {"text", std::move(text)}};
}

json failure(const ControllerEndpoint& endpoint, std::uint16_t status, std::string_view message) {
  return response(endpoint, false, status, json{{"message", message}}, std::string(message));
}

namespace {

// The core's answer to a whitelisted request, or the reply that refuses it.
using Exchanged = std::variant<controller::mihomo_local_socket::Answer, json>;

Task<Result<Exchanged>> exchange(const ControllerEndpoint& endpoint, std::string path,
                                 net::fetch::FetchOptions options) {
  const std::string method = base::text_util::ascii_upper(options.method);
  const std::vector<std::string> segments = endpoint_segments(endpoint_path(path));
  auto body = fetch_body_json(options.body);
  if (!body) co_return fail(std::move(body.error()));
  if (!is_supported_route(method, segments)) {
    co_return failure(endpoint, 400, format_text("Unsupported Mihomo IPC endpoint: {} {}", method, path));
  }
  if (method == "PUT" && segments.size() == 2 && segments[0] == "proxies" && !body_string_field(*body, "name")) {
    co_return failure(endpoint, 400, kMissingNodeName);
  }
  if (method == "PUT" && segments.size() == 1 && segments[0] == "configs" && !body_string_field(*body, "path")) {
    co_return failure(endpoint, 400, kMissingConfigPath);
  }
  std::string wire_path = path.starts_with('/') ? std::move(path) : "/" + path;
  std::optional<controller::mihomo_local_socket::Millis> timeout;
  if (options.timeout) timeout = controller::mihomo_local_socket::Millis(*options.timeout);
  auto request = controller::mihomo_local_socket::request_json_with_timeout(endpoint.socket_path, timeout, method,
                                                                            std::move(wire_path), std::move(*body));
  auto answer = co_await std::move(request);
  if (!answer) co_return fail(std::move(answer.error()));
  co_return std::move(*answer);
}

}  // namespace

Task<Result<json>> request(ControllerEndpoint endpoint, std::string path, net::fetch::FetchOptions options,
                           BodyView view) {
  auto exchanged = co_await exchange(endpoint, std::move(path), std::move(options));
  if (!exchanged) co_return fail(std::move(exchanged.error()));
  if (auto* refused = std::get_if<json>(&*exchanged)) co_return std::move(*refused);
  co_return local_socket_response(endpoint, std::get<controller::mihomo_local_socket::Answer>(std::move(*exchanged)),
                                  view);
}

Task<Result<std::string>> request_text(ControllerEndpoint endpoint, std::string path,
                                       net::fetch::FetchOptions options) {
  auto exchanged = co_await exchange(endpoint, std::move(path), std::move(options));
  if (!exchanged) co_return fail(std::move(exchanged.error()));
  if (auto* refused = std::get_if<json>(&*exchanged)) co_return base::json_text::dump(*refused);
  co_return local_socket_response_text(endpoint,
                                       std::get<controller::mihomo_local_socket::Answer>(std::move(*exchanged)));
}

}  // namespace quorvi::controller::mihomo_ipc
