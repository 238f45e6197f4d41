// Node records to sing-box, Surge, Quantumult X and Shadowrocket configurations.
#include "converter/output.hpp"

#include <vector>

#include "base/base64.hpp"
#include "base/big_buffer.hpp"
#include "converter/links.hpp"
#include "converter/text.hpp"
#include "base/json_text.hpp"

namespace quorvi::converter {
namespace {

using nlohmann::json;
using detail::is_true;
using detail::member;

std::string text_or(const json& node, std::string_view key, std::string_view fallback = {}) {
  return std::string(proxy_str(node, key).value_or(fallback));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Line formats have no quoting: a control character in a text (a line break above
// all) would split or forge lines, so every one becomes a space before lines are built.
bool has_controls(std::string_view s) {
  for (const char c : s) {
    // Without the cast, bytes of 0x80 and above would be negative where `char` is signed, and the
    // parts of UTF-8 letters would be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

const json& without_controls(const json& node, std::optional<json>& storage) {
  // The first pass only reads, so the usual node is returned without a copy. The result refers
  // either to `node` or to `storage`, and both must outlive its use. An explicit stack replaces
  // recursion, so deep nesting does not use up the call stack.
  std::vector<const json*> pending{&node};
  bool found = false;
  while (!pending.empty() && !found) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      found = has_controls(v->get_ref<const std::string&>());
    } else if (v->is_structured()) {
      for (const auto& child : *v) pending.push_back(&child);
    }
  }
  if (!found) return node;
  // Only the copy is changed; the caller's node keeps its text. The pointers on the stack stay
  // valid because characters are replaced in place and nothing is added or removed. Member names
  // are not visited, only values.
  storage = node;
  std::vector<json*> todo{&*storage};
  while (!todo.empty()) {
    json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      for (char& c : v->get_ref<std::string&>()) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      }
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
  return *storage;
}

// What every line builder needs of a node; nothing when one of them is missing.
struct Head {
  std::string_view name, server, type;
  std::uint64_t port;
};

std::optional<Head> head_of(const json& node) {
  // The texts in the result are views into `node`, so a `Head` must not outlive the node or a
  // change to it.
  const auto name = proxy_str(node, "name");
  const auto server = proxy_str(node, "server");
  const auto port = proxy_u64(node, "port");
  const auto type = proxy_str(node, "type");
  if (!name || !server || !port || !type) return std::nullopt;
  return Head{*name, *server, *type, *port};
}

// Runs `line_of` over the nodes (each cleared of control characters) and collects the
// names and lines of the nodes it writes.
template <class F>
bool collect_lines(const NodeList& nodes, F line_of, std::vector<std::string>& names, std::vector<std::string>& lines) {
  for (const auto& raw : nodes) {
    // One storage per node: `node` and the views in `head` may point into it, so the name is
    // copied into `names` before the turn ends.
    std::optional<json> storage;
    const json& node = without_controls(raw, storage);
    const auto head = head_of(node);
    if (!head) continue;
    auto line = line_of(node, *head);
    if (!line) continue;
    // Name and line are added together, after both checks, so `names[i]` belongs to `lines[i]` and
    // a group never lists a node that has no line.
    names.emplace_back(head->name);
    lines.push_back(std::move(*line));
  }
  return !lines.empty();
}

std::string group_members(std::string_view first, const std::vector<std::string>& names) {
  // "Auto, DIRECT" with the names A and B gives "Auto, DIRECT, A, B"; without names, `first` comes
  // back alone.
  std::string out(first);
  for (const auto& n : names) {
    out += ", ";
    out += n;
  }
  return out;
}

std::string resolvers(std::string_view separator) {
  std::string out;
  for (const auto r : defaults::kResolvers) {
    if (!out.empty()) out += separator;
    out += r;
  }
  return out;
}

// ---- sing-box ----

// The document without the outbounds, which `converter_sing_box_json` writes itself.
json sing_box_document() {
  // The tags named here ("proxy", "direct", "dns-out") must match those written by
  // `append_fixed_outbounds`. The empty `outbounds` array only holds the place of the key, so that
  // the writer meets it in the right order.
  return json{
      {"log", {{"level", "info"}}},
      {"dns",
       {{"final", "dns_proxy"},
        {"servers",
         json::array({{{"address", defaults::kDohResolvers[0]}, {"detour", "proxy"}, {"tag", "dns_proxy"}},
                      {{"address", defaults::kResolvers[0]}, {"detour", "direct"}, {"tag", "dns_direct"}}})}}},
      {"inbounds",
       json::array({{{"listen", "127.0.0.1"}, {"listen_port", 7890}, {"tag", "mixed-in"}, {"type", "mixed"}}})},
      {"outbounds", json::array()},
      {"route",
       {{"auto_detect_interface", true},
        {"final", "proxy"},
        {"rules", json::array({{{"outbound", "dns-out"}, {"protocol", "dns"}}})}}},
  };
}

// Appends the pretty text of an object whose members are `members` (keys in ascending
// order); `write` appends the value of a member, which sits `depth + 1` levels deep.
template <class Members, class Write>
void append_pretty_object(std::string& text, const Members& members, std::size_t depth, Write write) {
  // The opening brace goes where the text stands, so the caller has already written the indent. At
  // depth 2 the members are indented by 6 spaces and the closing brace by 4. `members` must not be
  // empty, or a blank line would stand between the braces.
  constexpr std::size_t kIndent = 2;
  text += '{';
  bool first = true;
  for (const auto& key : members) {
    text += first ? "\n" : ",\n";
    first = false;
    text.append((depth + 1) * kIndent, ' ');
    base::json_text::append_string(text, key);
    text += ": ";
    write(key);
  }
  text += '\n';
  text.append(depth * kIndent, ' ');
  text += '}';
}

// Appends the pretty text of the array `leading` followed by `tags` (never both empty),
// the array sitting `depth` levels deep. The group lists name every node, so they are
// written from the node names and never held as a tree.
void append_tag_list(std::string& text, std::initializer_list<std::string_view> leading,
                     const std::vector<std::string_view>& tags, std::size_t depth) {
  constexpr std::size_t kIndent = 2;
  text += '[';
  bool first = true;
  auto item = [&](std::string_view tag) {
    text += first ? "\n" : ",\n";
    first = false;
    text.append((depth + 1) * kIndent, ' ');
    base::json_text::append_string(text, tag);
  };
  // `leading` and `tags` share one `first` flag, so the comma is right whether or not there are
  // leading tags. At depth 3 the items are indented by 8 spaces and the closing bracket by 6.
  for (const auto t : leading) item(t);
  for (const auto t : tags) item(t);
  text += '\n';
  text.append(depth * kIndent, ' ');
  text += ']';
}

// The fixed outbounds in front of the nodes', the first item of an array whose items
// sit `depth` levels deep.
void append_fixed_outbounds(std::string& text, const std::vector<std::string_view>& tags, std::size_t depth) {
  constexpr int kIndent = 2;
  // The padding is that of the items themselves: at depth 2 each outbound begins after 4 spaces,
  // the same indent the caller writes by hand before the nodes' outbounds.
  const std::string pad(depth * kIndent, ' ');
  bool first = true;
  auto next = [&] {
    text += first ? "\n" : ",\n";
    first = false;
    text += pad;
  };
  // Keys are listed in ascending order by hand, to match the sorted members of the objects written
  // from a JSON tree. A key added here also needs its own branch in the callback, or it is written
  // without a value.
  const std::string_view selector_keys[] = {"default", "outbounds", "tag", "type"};
  next();
  append_pretty_object(text, selector_keys, depth, [&](std::string_view key) {
    if (key == "default") base::json_text::append_string(text, "auto");
    // The selector offers "auto" and "direct" ahead of the node tags; with the nodes A and B its
    // list is auto, direct, A, B. The list sits one level below the object, hence `depth + 1`.
    if (key == "outbounds") append_tag_list(text, {"auto", "direct"}, tags, depth + 1);
    if (key == "tag") base::json_text::append_string(text, "proxy");
    if (key == "type") base::json_text::append_string(text, "selector");
  });
  const std::string_view urltest_keys[] = {"interval", "outbounds", "tag", "type", "url"};
  next();
  append_pretty_object(text, urltest_keys, depth, [&](std::string_view key) {
    if (key == "interval") base::json_text::append_string(text, "5m");
    // There are no leading tags here, so `tags` must not be empty. `converter_sing_box_json` makes
    // sure of that by failing before it writes anything.
    if (key == "outbounds") append_tag_list(text, {}, tags, depth + 1);
    if (key == "tag") base::json_text::append_string(text, "auto");
    if (key == "type") base::json_text::append_string(text, "urltest");
    if (key == "url") base::json_text::append_string(text, defaults::kCheckUrlHttps);
  });
  const json rest = json::array({
      {{"type", "direct"}, {"tag", "direct"}},
      {{"type", "block"}, {"tag", "block"}},
      // The DNS route rule needs an outbound of its own to name.
      {{"type", "dns"}, {"tag", "dns-out"}},
  });
  for (const auto& o : rest) {
    next();
    base::json_text::append_pretty(text, o, kIndent, depth);
  }
}

// The sing-box type of a node that makes an outbound, or nothing.
std::optional<std::string_view> sing_box_outbound_type(const json& node) {
  // A type is given only to a node with a complete head, so callers that get one may unwrap
  // `head_of` and the name without a further test.
  if (!head_of(node)) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"ss", "shadowsocks"}, {"vmess", "vmess"},         {"vless", "vless"},
      {"trojan", "trojan"},  {"hysteria2", "hysteria2"}, {"tuic", "tuic"}};
  const auto type = *proxy_str(node, "type");
  // Types are matched exactly, and only those in the table make an outbound; an http or socks5
  // node gives nothing here although the line formats accept it.
  for (const auto& [from, to] : kTypes) {
    if (type == from) return to;
  }
  return std::nullopt;
}

// ---- Surge ----

std::optional<std::string> surge_line(const json& node, const Head& h) {
  std::string_view kind;
  // The type keeps its name except for tuic, which is written as "tuic-v5". Other types, vless
  // among them, give no line, and `collect_lines` then leaves the node out of the groups too.
  if (h.type == "ss" || h.type == "vmess" || h.type == "trojan" || h.type == "hysteria2" || h.type == "http" ||
      h.type == "socks5") {
    kind = h.type;
  } else if (h.type == "tuic") {
    kind = "tuic-v5";
  } else {
    return std::nullopt;
  }
  std::string line;
  // An ss node A on port 8388 begins as "A = ss, host, 8388", and each later `part` adds ", " and
  // its text, such as ", password=pw".
  line.append(h.name).append(" = ").append(kind).append(", ").append(h.server).append(", ").append(
      std::to_string(h.port));
  auto part = [&line](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    line.append(", ").append(a).append(b).append(c);
  };
  auto sni = [&] {
    if (auto s = converter_sni(node)) part("sni=", *s);
  };
  auto websocket = [&] {
    // An absent `network` compares unequal to "ws" as well, so plain nodes leave here with nothing
    // added.
    if (proxy_str(node, "network") != "ws") return;
    part("ws=true");
    if (auto p = converter_ws_path(node)) part("ws-path=", *p);
    if (auto host = converter_ws_host(node)) part("ws-headers=Host:", *host);
  };
  if (h.type == "ss") {
    // Missing texts do not drop the node: the cipher falls back to aes-128-gcm and the password is
    // written as an empty value.
    part("encrypt-method=", text_or(node, "cipher", "aes-128-gcm"));
    part("password=", text_or(node, "password"));
  } else if (h.type == "vmess") {
    part("username=", text_or(node, "uuid"));
    if (is_true(member(node, "tls"))) part("tls=true");
    sni();
    websocket();
  } else if (h.type == "trojan") {
    part("password=", text_or(node, "password"));
    sni();
    websocket();
  } else if (h.type == "hysteria2") {
    part("password=\"", text_or(node, "password"), "\"");
    sni();
  } else if (h.type == "tuic") {
    if (auto u = proxy_str(node, "uuid")) part("uuid=", *u);
    if (auto p = proxy_str(node, "password")) part("password=\"", *p, "\"");
    sni();
  } else {
    // Only http and socks5 get this far, given the type test at the top. Their credentials are
    // optional, so absent ones leave no field behind, unlike the empty password of ss.
    if (auto u = proxy_str(node, "username")) part("username=", *u);
    if (auto p = proxy_str(node, "password")) part("password=", *p);
  }
  if (is_true(member(node, "udp"))) part("udp-relay=true");
  if (is_true(member(node, "skip-cert-verify"))) part("skip-cert-verify=true");
  return line;
}

// ---- Quantumult X ----

std::optional<std::string> quantumult_x_line(const json& node, const Head& h) {
  std::string line;
  // The type stands first on the line, ahead of server and port, so each branch must call `head`
  // before its first `part`. The name comes last, as the tag.
  auto head = [&](std::string_view kind) {
    line.append(kind).append("=").append(h.server).append(":").append(std::to_string(h.port));
  };
  auto part = [&line](std::string_view a, std::string_view b = {}) { line.append(", ").append(a).append(b); };
  if (h.type == "ss") {
    head("shadowsocks");
    part("method=", text_or(node, "cipher", "aes-128-gcm"));
    part("password=", text_or(node, "password"));
  } else if (h.type == "vmess") {
    head("vmess");
    // The uuid takes the place of the password, and the method is fixed: the node's own `cipher`
    // is not read for this format.
    part("method=chacha20-poly1305, password=", text_or(node, "uuid"));
    const bool tls = is_true(member(node, "tls"));
    if (proxy_str(node, "network") == "ws") {
      // Transport and TLS share the single `obfs` field: ws with TLS gives "wss", ws alone "ws",
      // TLS alone "over-tls", and neither leaves the field out.
      part(tls ? "obfs=wss" : "obfs=ws");
      if (auto p = converter_ws_path(node)) part("obfs-uri=", *p);
      if (auto host = converter_ws_host(node)) part("obfs-host=", *host);
    } else if (tls) {
      part("obfs=over-tls");
    }
  } else if (h.type == "trojan") {
    head("trojan");
    part("password=", text_or(node, "password"));
    part("over-tls=true");
    if (auto s = converter_sni(node)) part("tls-host=", *s);
  } else if (h.type == "hysteria2") {
    head("hysteria2");
    part("password=", text_or(node, "password"));
    if (auto s = converter_sni(node)) part("sni=", *s);
  } else if (h.type == "http" || h.type == "socks5") {
    head(h.type);
    if (auto u = proxy_str(node, "username")) part("username=", *u);
    if (auto p = proxy_str(node, "password")) part("password=", *p);
  } else {
    return std::nullopt;
  }
  // The meaning is turned round: a node that skips the certificate check gets verification set to
  // false. Without the flag nothing is written.
  if (is_true(member(node, "skip-cert-verify"))) part("tls-verification=false");
  // The policies refer to a node by this tag, so it has to be the same name that `collect_lines`
  // puts in `names`.
  part("tag=", h.name);
  return line;
}

// ---- Shadowrocket ----

std::optional<std::string> shadowrocket_link(const json& node, const Head& h) {
  // The name ends up behind "#" in a link, where a space, "%" or another "#" in it would change
  // how the link is read.
  const std::string name = percent_encode(h.name);
  const std::string address = std::string(h.server) + ":" + std::to_string(h.port);
  auto with_query = [](std::string link, const std::string& query) {
    // A "?" is written only when a parameter follows, so a node without any gets no dangling mark
    // before the "#".
    if (!query.empty()) link.append("?").append(query);
    return link;
  };
  if (h.type == "ss") {
    // Cipher and password are encoded as one text: aes-128-gcm with the password pw becomes
    // "YWVzLTEyOC1nY206cHc=". Address and name stay outside it in plain form.
    return "ss://" + base::base64::encode(text_or(node, "cipher", "aes-128-gcm") + ":" + text_or(node, "password")) +
           "@" + address + "#" + name;
  }
  if (h.type == "vmess") {
    // Both spellings are accepted; `alterId` wins when both are present, and 0 stands in when
    // neither can be read as a number.
    std::uint64_t aid = proxy_u64(node, "alterId").value_or(proxy_u64(node, "alter-id").value_or(0));
    // The whole record travels as Base64 of JSON, so nothing in it is percent-encoded and the name
    // goes into `ps` instead of behind a "#". Port and alter id are written as texts, so 443
    // becomes "443".
    const json doc{{"add", h.server},
                   {"aid", std::to_string(aid)},
                   {"id", text_or(node, "uuid")},
                   {"net", text_or(node, "network", "tcp")},
                   {"port", std::to_string(h.port)},
                   {"ps", h.name},
                   {"scy", text_or(node, "cipher", "auto")},
                   {"sni", std::string(converter_sni(node).value_or(""))},
                   {"tls", is_true(member(node, "tls")) ? "tls" : ""},
                   {"type", "none"},
                   {"v", "2"}};
    return "vmess://" + base::base64::encode(base::json_text::dump(doc));
  }
  if (h.type == "vless") {
    // `security` has a value in either case, "tls" or "none", which is why the link below can
    // write its "?" without a test.
    QueryPairs pairs{{"security", is_true(member(node, "tls")) ? "tls" : "none"}};
    if (auto flow = proxy_str(node, "flow")) pairs.emplace_back("flow", std::string(*flow));
    std::string query = converter_join_query(pairs);
    // The extra parameters are added only when there are some, so the query never ends in a bare
    // "&".
    if (const std::string extra = converter_uri_query(node); !extra.empty()) query.append("&").append(extra);
    return "vless://" + percent_encode(text_or(node, "uuid")) + "@" + address + "?" + query + "#" + name;
  }
  if (h.type == "trojan") {
    return with_query("trojan://" + percent_encode(text_or(node, "password")) + "@" + address,
                      converter_uri_query(node)) +
           "#" + name;
  }
  const std::string sni(converter_sni(node).value_or(""));
  // An empty text, not "0", stands for a node that does check certificates; the same value serves
  // the hysteria2 and tuic links.
  const std::string insecure = is_true(member(node, "skip-cert-verify")) ? "1" : "";
  if (h.type == "hysteria2") {
    return with_query("hysteria2://" + percent_encode(text_or(node, "password")) + "@" + address,
                      converter_join_query({{"sni", sni}, {"insecure", insecure}})) +
           "#" + name;
  }
  if (h.type == "tuic") {
    return with_query("tuic://" + percent_encode(text_or(node, "uuid")) + ":" +
                          percent_encode(text_or(node, "password")) + "@" + address,
                      converter_join_query({{"sni", sni},
                                            {"congestion_control", text_or(node, "congestion-controller")},
                                            {"insecure", insecure}})) +
           "#" + name;
  }
  if (h.type == "http" || h.type == "socks5") {
    std::string credentials;
    const auto user = proxy_str(node, "username");
    const auto password = proxy_str(node, "password");
    // Credentials are written only when both parts are there; a user without a password, or the
    // reverse, gives a link without either.
    if (user && password) credentials = percent_encode(*user) + ":" + percent_encode(*password) + "@";
    // socks5 is tested first, so `tls` matters only to http nodes, which become https when it is
    // set.
    const std::string scheme = h.type == "socks5" ? "socks5" : is_true(member(node, "tls")) ? "https" : "http";
    return scheme + "://" + credentials + address + "#" + name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<json> sing_box_tls(const json& node, bool forced) {
  const auto* tls = member(node, "tls");
  // Unless forced, TLS needs the boolean true: a text "true", a number or a missing member leaves
  // the block out. A forced call does not look at the member's value, so even `tls: false` gives a
  // block.
  const bool applies = forced || (tls != nullptr && tls->is_boolean() && tls->get<bool>());
  if (!applies) return std::nullopt;
  json block{{"enabled", true}};
  const auto* name = member(node, "servername");
  // The fallback to `sni` depends on the kind of `servername`, not its content: a blank text there
  // still wins, and `server_name` is then left out.
  if (name == nullptr || !name->is_string()) name = member(node, "sni");
  if (auto text = detail::non_blank(name)) block["server_name"] = std::string(*text);
  if (is_true(member(node, "skip-cert-verify"))) block["insecure"] = true;
  if (auto fp = proxy_str(node, "client-fingerprint")) block["utls"] = json{{"enabled", true}, {"fingerprint", *fp}};
  return block;
}

// Only ws and grpc make a transport block; another or missing network gives nothing, and the
// caller then writes no `transport` member.
std::optional<json> sing_box_transport(const json& node) {
  const auto network = proxy_str(node, "network");
  if (network == "ws") {
    const auto* opts = member(node, "ws-opts");
    const auto* headers = opts != nullptr ? member(*opts, "headers") : nullptr;
    std::string path = "/";
    // A ws node without options, or without a path in them, gets "/". Headers are taken over as
    // they stand, with an empty object when there are none.
    if (opts != nullptr) path = text_or(*opts, "path", "/");
    return json{{"type", "ws"}, {"path", std::move(path)}, {"headers", headers ? *headers : json::object()}};
  }
  if (network == "grpc") {
    const auto* opts = member(node, "grpc-opts");
    return json{{"type", "grpc"}, {"service_name", opts ? text_or(*opts, "grpc-service-name") : std::string()}};
  }
  return std::nullopt;
}

std::optional<json> sing_box_outbound(const json& node) {
  const auto type = sing_box_outbound_type(node);
  if (!type) return std::nullopt;
  // Cannot be empty here, because the type lookup above already required a complete head.
  const auto h = *head_of(node);
  json out{{"tag", h.name}, {"server", h.server}, {"server_port", h.port}, {"type", *type}};
  // Shadowsocks returns at once, so TLS and transport members of such a node are not carried over.
  if (h.type == "ss") {
    out["method"] = text_or(node, "cipher", "aes-128-gcm");
    out["password"] = text_or(node, "password");
    return out;
  }
  // vmess and vless carry TLS only when asked; the others always do.
  bool forced_tls = true;
  if (h.type == "vmess") {
    out["uuid"] = text_or(node, "uuid");
    out["security"] = text_or(node, "cipher", "auto");
    auto alter = proxy_u64(node, "alterId");
    if (!alter) alter = proxy_u64(node, "alter-id");
    // Left out when the node has neither spelling, whereas the vmess link of Shadowrocket writes 0
    // in that case.
    if (alter) out["alter_id"] = *alter;
    forced_tls = false;
  } else if (h.type == "vless") {
    out["uuid"] = text_or(node, "uuid");
    if (auto flow = proxy_str(node, "flow")) out["flow"] = *flow;
    forced_tls = false;
  } else if (h.type == "tuic") {
    out["uuid"] = text_or(node, "uuid");
    out["password"] = text_or(node, "password");
    if (auto cc = proxy_str(node, "congestion-controller")) out["congestion_control"] = *cc;
  } else {
    // What remains is trojan and hysteria2, which are described by a password alone and keep the
    // forced TLS.
    out["password"] = text_or(node, "password");
  }
  if (auto tls = sing_box_tls(node, forced_tls)) out["tls"] = std::move(*tls);
  // hysteria2 and tuic are passed over even when the node has a `network` member.
  if (h.type == "vmess" || h.type == "vless" || h.type == "trojan") {
    if (auto t = sing_box_transport(node)) out["transport"] = std::move(*t);
  }
  return out;
}

Result<std::string> converter_sing_box_json(const NodeList& nodes) {
  // The result is the pretty form of the whole document, but the outbounds and the
  // group lists go straight into the text, so a long list never exists as a tree. The
  // first pass only learns the tags the groups list (views of the nodes' names).
  constexpr int kIndent = 2;
  std::vector<std::string_view> tags;
  for (const auto& node : nodes) {
    // The views point into the names held by `nodes`, so the list must stay unchanged until the
    // text is complete.
    if (sing_box_outbound_type(node)) tags.push_back(*proxy_str(node, "name"));
  }
  // Besides reporting the error, this keeps the tag lists written below from being empty, which
  // `append_tag_list` requires.
  if (tags.empty()) return fail("没有可转换为 sing-box 的代理节点");

  const json doc = sing_box_document();
  // Room for the usual outbound (a few hundred bytes) and two group lines per node, so
  // a long text is not copied again and again while it grows; pages never written
  // cost nothing.
  std::size_t estimate = 4096;
  // Each name is counted twice, once per group list. A 16-byte name adds 2 * (16 + 16) + 768 = 832
  // bytes, so 1000 such nodes ask for 836096 in all. This is only a reservation: a wrong guess
  // does not change the result.
  for (const auto t : tags) estimate += 2 * (t.size() + 16) + 768;
  std::string text;
  base::big_buffer::reserve(text, estimate);
  text += '{';
  bool first = true;
  // The JSON object yields its keys sorted: dns, inbounds, log, outbounds, route. The hand-written
  // list thus lands in the place the tree would give it.
  for (const auto& [key, value] : doc.items()) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    base::json_text::append_string(text, key);
    text += ": ";
    if (key != "outbounds") {
      base::json_text::append_pretty(text, value, kIndent, 1);
      continue;
    }
    text += '[';
    // Must come before the nodes: it writes the first items of the array, which is why each node
    // below can start with a comma.
    append_fixed_outbounds(text, tags, 2);
    for (const auto& node : nodes) {
      // Built from the same type test as the first pass, so the nodes written here are exactly
      // those whose tags the groups list. Each outbound is dropped again after its text is
      // appended.
      const auto out = sing_box_outbound(node);
      if (!out) continue;
      text += ",\n    ";
      base::json_text::append_pretty(text, *out, kIndent, 2);
    }
    // Closes the array at the indent of its key, two spaces, as the items sit at four.
    text += "\n  ]";
  }
  text += "\n}";
  return text;
}

Result<std::string> converter_surge_config(const NodeList& nodes) {
  std::vector<std::string> names, lines;
  if (!collect_lines(nodes, surge_line, names, lines)) return fail("没有可转换为 Surge 的代理节点");
  const std::string check(defaults::kCheckUrlHttp);
  // Each entry is one line or a ready block, and an empty one makes the blank line between
  // sections. The result has no line break at its end. With the nodes A and B, Proxy reads
  // "select, Auto, DIRECT, A, B" and Auto "url-test, A, B" with its check address and interval.
  return join(
      {"[General]", "loglevel = notify", "dns-server = " + resolvers(", "),
       "skip-proxy = 127.0.0.1, 192.168.0.0/16, 10.0.0.0/8, 172.16.0.0/12, localhost, *.local", "", "[Proxy]",
       join(lines, "\n"), "", "[Proxy Group]", "Proxy = select, " + group_members("Auto, DIRECT", names),
       "Auto = url-test, " + join(names, ", ") + ", url=" + check + ", interval=300", "", "[Rule]", "FINAL,Proxy"},
      "\n");
}

Result<std::string> converter_quantumult_x_config(const NodeList& nodes) {
  std::vector<std::string> names, lines;
  if (!collect_lines(nodes, quantumult_x_line, names, lines)) return fail("没有可转换为 Quantumult X 的代理节点");
  const std::string check(defaults::kCheckUrlHttp);
  // Copied into strings because `join` takes a vector of them.
  std::vector<std::string> exclusions(std::begin(defaults::kDnsExclusionList), std::end(defaults::kDnsExclusionList));
  // The built-in policy is spelled "direct" in this format, not "DIRECT" as in the other two line
  // formats. Nodes come under "[server_local]", after the policies that name them by tag.
  return join({"[general]", "server_check_url=" + check, "dns_exclusion_list=" + join(exclusions, ", "), "", "[dns]",
               "server=" + std::string(defaults::kResolvers[0]), "server=" + std::string(defaults::kResolvers[1]),
               "server=" + std::string(defaults::kResolvers[2]), "", "[policy]",
               "static=Proxy, " + group_members("Auto, direct", names),
               "url-latency-benchmark=Auto, " + join(names, ", ") + ", check-interval=300, url=" + check, "",
               "[server_local]", join(lines, "\n"), "", "[filter_local]", "FINAL,Proxy"},
              "\n");
}

Result<std::string> converter_shadowrocket_config(const NodeList& nodes) {
  std::vector<std::string> names, links;
  if (!collect_lines(nodes, shadowrocket_link, names, links)) return fail("没有可转换为 Shadowrocket 的代理节点");
  const std::string check(defaults::kCheckUrlHttp);
  // The "[Proxy]" section holds share links here instead of "name = type" lines, while the groups
  // below still list the nodes by their plain names.
  return join(
      {"[General]", "bypass-system = true",
       "skip-proxy = 192.168.0.0/16, 10.0.0.0/8, 172.16.0.0/12, localhost, *.local, " +
           std::string(defaults::kCaptivePortalHost),
       "dns-server = " + resolvers(", "), "", "[Proxy]", join(links, "\n"), "", "[Proxy Group]",
       "Proxy = select, " + group_members("Auto, DIRECT", names),
       "Auto = url-test, " + join(names, ", ") + ", url=" + check + ", interval=300", "", "[Rule]", "FINAL,Proxy"},
      "\n");
}

}  // namespace quorvi::converter
