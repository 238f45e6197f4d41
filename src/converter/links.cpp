// Share links to node records.
#include "converter/links.hpp"

#include "base/json_text.hpp"
#include "converter/text.hpp"

namespace quorvi::converter {
namespace {

using nlohmann::json;
using detail::is_blank;
using detail::member;

// Sets `key` from a parameter that is present and not blank (the text kept untrimmed).
void insert_string(json& node, const char* key, const QueryMap& query, const char* param) {
  const auto it = query.find(param);
  if (it != query.end() && !is_blank(it->second)) node[key] = it->second;
}

// The first of two parameters that is present, then as `insert_string`.
void insert_string_either(json& node, const char* key, const QueryMap& query, const char* first, const char* second) {
  // Presence decides, not content: if `first` is present but blank, it is still the one chosen and
  // `key` stays unset, even when `second` holds a text.
  insert_string(node, key, query, query.contains(first) ? first : second);
}

// Sets `key` from a present parameter: true for "1", "yes", "true", "allow" (any case).
void insert_bool_param(json& node, const char* key, const QueryMap& query, const char* param) {
  const auto it = query.find(param);
  if (it == query.end()) return;
  std::string v = it->second;
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A present parameter with some other text writes false instead of leaving the key out, so a
  // later call for the same key can take back an earlier true.
  node[key] = v == "1" || v == "yes" || v == "true" || v == "allow";
}

// Returns the value as it stands, blank included, or null when the parameter is absent. The
// pointer leads into the map and must not outlive it.
const std::string* param(const QueryMap& query, const char* key) {
  const auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

json base_record(const UserHostPort& uhp, const std::string& name, const char* type) {
  json node = json::object();
  // A link without a name is called after its address: host "srv" and port 443 give "srv:443".
  node["name"] = name.empty() ? uhp.host + ":" + std::to_string(uhp.port) : name;
  node["type"] = type;
  node["server"] = uhp.host;
  node["port"] = uhp.port;
  return node;
}

// Both members are written in each case: "/" and an empty `Host` stand in for absent parameters. A
// `path` that is present but empty stays empty, since the fallback depends on absence.
json ws_opts_from_query(const QueryMap& query) {
  const auto* path = param(query, "path");
  const auto* host = param(query, "host");
  return json{{"path", path ? *path : "/"}, {"headers", {{"Host", host ? *host : ""}}}};
}

json grpc_opts_from_query(const QueryMap& query) {
  const auto* service = param(query, "serviceName");
  return json{{"grpc-service-name", service ? *service : ""}};
}

std::string_view plugin_name(std::string_view name) {
  return name == "simple-obfs" || name == "obfs-local" ? std::string_view("obfs") : name;
}

std::optional<json> parse_ss(std::string_view line) {
  auto uri = converter_split_uri(line, "ss://");
  if (!uri) return std::nullopt;
  std::string body = std::move(uri->main);
  // Two link forms are read. Without a visible "@" the whole body has to be Base64 of
  // "cipher:password@host:port"; with one, the host is in plain text and at most the part before
  // it is encoded.
  if (body.find('@') == std::string::npos) {
    auto decoded = decode_base64_text(body);
    if (!decoded) return std::nullopt;
    body = std::move(*decoded);
  }
  auto uhp = converter_split_user_host_port(body);
  if (!uhp) return std::nullopt;
  // A user part that does not decode is taken as plain text, so both spellings reach the colon
  // test below.
  if (auto decoded = decode_base64_text(uhp->user)) uhp->user = std::move(*decoded);
  // Split at the first colon, so the password may hold further ones: "aes-256-gcm:a:b" gives the
  // password "a:b".
  const size_t colon = uhp->user.find(':');
  if (colon == std::string::npos) return std::nullopt;

  json node = base_record(*uhp, uri->name, "ss");
  node["cipher"] = uhp->user.substr(0, colon);
  node["password"] = uhp->user.substr(colon + 1);

  if (const auto* plugin = param(uri->query, "plugin"); plugin && !is_blank(*plugin)) {
    // SIP003: the plugin name, then options "name=value" separated by ";".
    std::string_view rest = *plugin;
    size_t semi = rest.find(';');
    node["plugin"] = std::string(plugin_name(detail::trim(rest.substr(0, semi))));
    json opts = json::object();
    // Each round first moves past the last ";" and finds the next, so the `continue` for an item
    // without "=" still makes progress. "obfs-local;obfs=http;obfs-host=srv" gives the plugin
    // "obfs" with the options mode "http" and host "srv".
    while (semi != std::string_view::npos) {
      rest = rest.substr(semi + 1);
      semi = rest.find(';');
      const std::string_view item = rest.substr(0, semi);
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = detail::trim(item.substr(0, eq));
      // The two keys are renamed whatever the plugin is; other keys are passed on as written, and
      // a repeated key keeps its last value.
      if (key == "obfs") key = "mode";
      else if (key == "obfs-host")
        key = "host";
      opts[std::string(key)] = std::string(detail::trim(item.substr(eq + 1)));
    }
    if (!opts.empty()) node["plugin-opts"] = std::move(opts);
  }
  insert_bool_param(node, "udp-over-tcp", uri->query, "uot");
  return node;
}

std::optional<json> parse_vmess(std::string_view line) {
  // The caller has already matched the scheme, so the line holds at least these eight characters
  // and `substr` cannot throw. What follows is one Base64 block holding a JSON object, not a URI
  // with a query.
  const auto decoded = decode_base64_text(line.substr(std::string_view("vmess://").size()));
  if (!decoded) return std::nullopt;
  const json doc = base::json_text::parse(*decoded);
  if (doc.is_discarded()) return std::nullopt;
  const auto add = proxy_str(doc, "add");
  if (!add) return std::nullopt;

  // The port may be a number or a text of digits. Absent, negative, fractional or unreadable ports
  // become 443, but 0 or 70000 is kept as read; `converter_port_usable` later makes the conversion
  // drop such a node.
  std::uint64_t port = 443;
  if (const auto* p = member(doc, "port")) {
    if (p->is_number_unsigned()) port = p->get<std::uint64_t>();
    else if (p->is_number_integer() && p->get<std::int64_t>() >= 0)
      port = static_cast<std::uint64_t>(p->get<std::int64_t>());
    else if (p->is_string())
      port = detail::parse_u64(p->get_ref<const std::string&>()).value_or(443);
  }
  const auto network = proxy_str(doc, "net").value_or("tcp");
  const bool tls = proxy_str(doc, "tls") == "tls";
  // Copies the value with the type it has in the link: an `aid` written as the text "0" stays a
  // text. The fallback applies to absent members alone.
  const auto as_found = [&](const char* key, json fallback) {
    const auto* v = member(doc, key);
    return v ? *v : fallback;
  };

  json node = json::object();
  // The vmess name falls back to the server only, never to "server:port".
  node["name"] = std::string(detail::non_blank(member(doc, "ps")).has_value() ? *proxy_str(doc, "ps") : *add);
  node["type"] = "vmess";
  node["server"] = std::string(*add);
  node["port"] = port;
  node["uuid"] = as_found("id", "");
  node["alterId"] = as_found("aid", 0);
  node["cipher"] = as_found("scy", "auto");
  node["network"] = std::string(network);
  if (tls) {
    node["tls"] = true;
    const auto* sni = member(doc, "sni");
    // `host` is looked at only when `sni` is absent. A blank `sni` therefore leaves `servername`
    // unset, even beside a usable `host`.
    if (auto name = detail::non_blank(sni ? sni : member(doc, "host"))) node["servername"] = std::string(*name);
  }
  if (network == "ws") {
    json headers = json::object();
    // Unlike `ws_opts_from_query`, this leaves the `Host` header out when the link has no text for
    // it.
    if (auto host = proxy_str(doc, "host")) headers["Host"] = std::string(*host);
    node["ws-opts"] =
        json{{"path", std::string(proxy_str(doc, "path").value_or("/"))}, {"headers", std::move(headers)}};
  } else if (network == "grpc") {
    // In this link form the gRPC service name is carried by `path`; there is no separate member
    // for it.
    node["grpc-opts"] = json{{"grpc-service-name", std::string(proxy_str(doc, "path").value_or(""))}};
  }
  return node;
}

std::optional<json> parse_trojan(std::string_view line) {
  auto uri = converter_split_uri(line, "trojan://");
  if (!uri) return std::nullopt;
  auto uhp = converter_split_user_host_port(uri->main);
  if (!uhp) return std::nullopt;
  const auto& q = uri->query;
  json node = base_record(*uhp, uri->name, "trojan");
  node["password"] = uhp->user;
  insert_string_either(node, "sni", q, "sni", "peer");
  insert_string(node, "network", q, "type");
  // Both spellings write the same key, and the second call wins when both are present:
  // allowInsecure=1 with insecure=0 gives false. An absent parameter leaves the earlier result
  // alone.
  insert_bool_param(node, "skip-cert-verify", q, "allowInsecure");
  insert_bool_param(node, "skip-cert-verify", q, "insecure");
  const auto* type = param(q, "type");
  if (type && *type == "ws") node["ws-opts"] = ws_opts_from_query(q);
  else if (type && *type == "grpc")
    node["grpc-opts"] = grpc_opts_from_query(q);
  return node;
}

std::optional<json> parse_vless(std::string_view line) {
  auto uri = converter_split_uri(line, "vless://");
  if (!uri) return std::nullopt;
  auto uhp = converter_split_user_host_port(uri->main);
  if (!uhp) return std::nullopt;
  const auto& q = uri->query;
  const auto* type = param(q, "type");
  // `network` is written for each vless node, "tcp" without a `type`, whereas a trojan node
  // without a `type` gets no such key.
  const std::string network = type ? *type : "tcp";
  const auto* security = param(q, "security");

  json node = base_record(*uhp, uri->name, "vless");
  node["uuid"] = uhp->user;
  node["network"] = network;
  if (security && (*security == "tls" || *security == "reality")) node["tls"] = true;
  insert_string(node, "servername", q, "sni");
  insert_string(node, "flow", q, "flow");
  insert_string(node, "client-fingerprint", q, "fp");
  // Collected in an object of its own so that a node without either parameter gets no empty
  // `reality-opts`. The parameters decide this, not `security`, which controls the `tls` flag
  // alone.
  json reality = json::object();
  insert_string(reality, "public-key", q, "pbk");
  insert_string(reality, "short-id", q, "sid");
  if (!reality.empty()) node["reality-opts"] = std::move(reality);
  insert_bool_param(node, "skip-cert-verify", q, "allowInsecure");
  if (network == "grpc") node["grpc-opts"] = grpc_opts_from_query(q);
  else if (network == "ws")
    node["ws-opts"] = ws_opts_from_query(q);
  return node;
}

std::optional<json> parse_hysteria2(std::string_view line, std::string_view prefix) {
  auto uri = converter_split_uri(line, prefix);
  if (!uri) return std::nullopt;
  auto uhp = converter_split_user_host_port(uri->main);
  if (!uhp) return std::nullopt;
  const auto& q = uri->query;
  json node = base_record(*uhp, uri->name, "hysteria2");
  node["password"] = uhp->user;
  insert_string(node, "sni", q, "sni");
  insert_string(node, "obfs", q, "obfs");
  insert_string(node, "obfs-password", q, "obfs-password");
  insert_bool_param(node, "skip-cert-verify", q, "insecure");
  return node;
}

}  // namespace

std::optional<json> converter_parse_tuic(std::string_view line) {
  auto uri = converter_split_uri(line, "tuic://");
  if (!uri) return std::nullopt;
  auto uhp = converter_split_user_host_port(uri->main);
  if (!uhp) return std::nullopt;
  // The user part must be "uuid:password"; a link without the colon is rejected. The first colon
  // separates them, so a password may contain more.
  const size_t colon = uhp->user.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto& q = uri->query;
  json node = base_record(*uhp, uri->name, "tuic");
  node["uuid"] = uhp->user.substr(0, colon);
  node["password"] = uhp->user.substr(colon + 1);
  insert_string(node, "sni", q, "sni");
  // The underscore spelling is preferred when both are present.
  insert_string_either(node, "congestion-controller", q, "congestion_control", "congestion-controller");
  insert_bool_param(node, "skip-cert-verify", q, "allowInsecure");
  return node;
}

std::optional<json> converter_proxy_from_line(std::string_view raw) {
  const std::string_view trimmed = detail::trim(raw);
  const size_t sep = trimmed.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string line(trimmed);
  for (size_t i = 0; i < sep; ++i) {
    if (line[i] >= 'A' && line[i] <= 'Z') line[i] = static_cast<char>(line[i] - 'A' + 'a');
  }
  const std::string_view scheme = std::string_view(line).substr(0, sep + 3);
  if (scheme == "ss://") return parse_ss(line);
  if (scheme == "vmess://") return parse_vmess(line);
  if (scheme == "trojan://") return parse_trojan(line);
  if (scheme == "vless://") return parse_vless(line);
  if (scheme == "hysteria2://" || scheme == "hy2://") return parse_hysteria2(line, scheme);
  if (scheme == "tuic://") return converter_parse_tuic(line);
  return std::nullopt;
}

bool converter_port_usable(const json& node) {
  // An entry without a port, or one that is not an object, passes this test and is left to the
  // later steps.
  if (!node.is_object() || !node.contains("port")) return true;
  const auto port = proxy_u64(node, "port");
  return port && *port >= 1 && *port <= 65535;
}

}  // namespace quorvi::converter
