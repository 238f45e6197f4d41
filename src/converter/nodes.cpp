// Source texts to node lists: the lenient reader, the node preview and the strict
// import conversion; and the core's YAML configuration built from a node list.
#include "converter/nodes.hpp"

#include <algorithm>

#include "converter/links.hpp"
#include "converter/text.hpp"
#include "base/text_format.hpp"
#include "base/yaml_text.hpp"

namespace quorvi::converter {
namespace {

using nlohmann::json;

// Calls `f` with each line (without "\n" and a "\r" before it) until `f` answers false.
template <class F>
void for_each_line(std::string_view text, F f) {
  size_t start = 0;
  // The `<=` lets an empty text, and the end of a text closed by "\n", still give one empty line:
  // "a\n" calls `f` with "a" and then with "". Callbacks must therefore cope with empty lines.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == text.size()) return;
    start = nl + 1;
  }
}

// The node list of a YAML text: the `proxies` sequence of a root mapping, or a root
// sequence. Nothing when the text is not YAML or holds no such sequence.
std::optional<json> yaml_node_sequence(std::string_view text) {
  if (!detail::may_hold_yaml_list(text)) return std::nullopt;
  auto root = base::yaml_text::scan_root(text);
  if (!root) return std::nullopt;
  if (root->kind == base::yaml_text::RootKind::mapping) {
    // The key list from the scan is checked first, so a mapping without `proxies` is turned down
    // before any value is parsed.
    if (std::find(root->keys.begin(), root->keys.end(), "proxies") == root->keys.end()) return std::nullopt;
    auto value = base::yaml_text::parse_top_level_value(text, "proxies");
    if (!value || !value->has_value() || !(*value)->is_array()) return std::nullopt;
    // The stars unwrap the result and then the optional inside it; both were tested just above, as
    // was that the value is an array.
    return json(std::move(**value));
  }
  if (root->kind == base::yaml_text::RootKind::sequence) {
    auto value = base::yaml_text::parse_config(text);
    if (!value || !value->is_array()) return std::nullopt;
    return std::move(*value);
  }
  return std::nullopt;
}

NodeList take_entries(json&& array) {
  // `array` must hold a JSON array, since `get_ref` throws on any other kind. Entries are moved
  // over in order whatever their kind, so texts and numbers also end up in the list.
  NodeList out;
  auto& items = array.get_ref<json::array_t&>();
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

json mihomo_document(json proxies, const std::vector<std::string>& names) {
  // For nodes A and B the group Proxy offers Auto, DIRECT, A, B while Auto tests A and B only. The
  // single rule sends all traffic to Proxy, so the group names here and in the rule must stay the
  // same.
  json selector = json::array({"Auto", "DIRECT"});
  for (const auto& n : names) selector.push_back(n);
  json doc{
      {"allow-lan", false},
      {"dns",
       {{"enable", true},
        {"enhanced-mode", "fake-ip"},
        {"fake-ip-range", "198.18.0.1/16"},
        {"nameserver", json::array({defaults::kDohResolvers[0], defaults::kDohResolvers[1]})}}},
      {"log-level", "info"},
      {"mixed-port", 7890},
      {"mode", "rule"},
      {"proxy-groups", json::array({{{"name", "Proxy"}, {"type", "select"}, {"proxies", std::move(selector)}},
                                    {{"name", "Auto"},
                                     {"type", "url-test"},
                                     {"proxies", names},
                                     {"url", defaults::kCheckUrlHttp},
                                     {"interval", 300}}})},
      {"rules", json::array({"MATCH,Proxy"})},
  };
  doc["proxies"] = std::move(proxies);
  return doc;
}

// The decoded text when the source is a Base64 body of links or a list; nothing when
// the source is to be read as it is.
std::optional<std::string> decoded_source(std::string_view text) {
  const std::string_view trimmed = detail::trim(text);
  // Neither marker can occur in Base64, whose alphabet has no colon, so this shortcut never keeps
  // an encoded body from being decoded.
  if (trimmed.find("://") != std::string_view::npos || trimmed.find("proxies:") != std::string_view::npos) {
    return std::nullopt;
  }
  // Plain text may happen to decode as Base64, so the result counts only when it holds one of the
  // markers; otherwise the source is read as it came.
  auto decoded = decode_base64_text(trimmed);
  if (decoded && (decoded->find("://") != std::string::npos || decoded->find("proxies:") != std::string::npos)) {
    return decoded;
  }
  return std::nullopt;
}

}  // namespace

std::string converter_source_text(std::string_view text) {
  auto decoded = decoded_source(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

NodeList converter_parse_proxies(std::string_view text) {
  const auto decoded = decoded_source(text);
  // `source` may be a view into `decoded`, which has to live as long as the reading below goes on.
  const std::string_view source = decoded ? std::string_view(*decoded) : text;
  // An empty sequence does not end the search: the text is then read line by line like any other.
  if (auto sequence = yaml_node_sequence(source); sequence && !sequence->empty()) {
    return take_entries(std::move(*sequence));
  }
  NodeList nodes;
  for_each_line(source, [&](std::string_view line) {
    if (auto node = converter_proxy_from_line(line)) nodes.push_back(std::move(*node));
    return true;
  });
  return nodes;
}

json parse_proxy_names(std::string_view text) {
  // The reader below runs the decoding test again on this text. A decoded text holds one of the
  // markers, so it is left alone and not decoded twice.
  std::string source = converter_source_text(text);
  json proxies = json::array();
  for (const auto& entry : converter_parse_proxies(source)) {
    const auto name = proxy_str(entry, "name");
    // Entries without a name are left out of the preview, so `count` is the number of listed
    // entries and can be lower than the number read.
    if (!name) continue;
    const auto* server = detail::member(entry, "server");
    const auto* port = detail::member(entry, "port");
    proxies.push_back(json{{"name", *name},
                           {"type", proxy_str(entry, "type").value_or("unknown")},
                           {"server", server ? *server : json()},
                           {"port", port ? *port : json()}});
  }
  // Taken before the list is moved into the reply, since a braced list is evaluated from left to
  // right and the moved list would count as empty.
  const auto count = proxies.size();
  return json{{"success", true}, {"proxies", std::move(proxies)}, {"count", count}, {"content", std::move(source)}};
}

Result<std::string> convert_import_nodes(std::string_view text) {
  NodeList nodes;
  std::optional<json> sequence;
  // Stricter than the lenient reader: only a root sequence is taken as a list. A mapping with
  // `proxies` goes to the line form, and the text as a whole is not Base64-decoded.
  if (detail::may_hold_yaml_sequence(text)) {
    if (auto parsed = base::yaml_text::parse_config(text); parsed && parsed->is_array()) sequence = std::move(*parsed);
  }
  if (sequence) {
    // Entry form: texts are share links, other entries are taken as they are.
    std::size_t number = 0;
    for (auto& entry : sequence->get_ref<json::array_t&>()) {
      ++number;
      if (entry.is_string()) {
        auto node = converter_proxy_from_line(entry.get_ref<const std::string&>());
        if (!node || !converter_port_usable(*node)) return fail(format_text("第 {} 个节点格式未识别", number));
        nodes.push_back(std::move(*node));
      } else {
        if (!converter_port_usable(entry)) return fail(format_text("第 {} 个节点格式无效", number));
        nodes.push_back(std::move(entry));
      }
    }
  } else {
    // Line form: numbered among the lines that are neither blank nor comments.
    std::size_t number = 0;
    std::optional<std::string> error;
    for_each_line(text, [&](std::string_view raw) {
      const std::string_view line = detail::trim(raw);
      if (line.empty() || line.front() == '#') return true;
      ++number;
      auto node = converter_proxy_from_line(line);
      if (!node || !converter_port_usable(*node)) {
        error = format_text("第 {} 行节点格式未识别，请检查节点链接", number);
        // Ends the walk at the first bad line; the error is returned below, so no part of the list
        // is imported.
        return false;
      }
      nodes.push_back(std::move(*node));
      return true;
    });
    if (error) return fail(std::move(*error));
  }
  if (nodes.empty()) return fail("未找到可导入的节点");

  detail::UniqueNames names;
  names.reserve(nodes.size());
  std::size_t number = 0;
  for (auto& node : nodes) {
    ++number;
    // Entries of the sequence form come here unchanged, so this check has to precede the write to
    // `name` below.
    if (!node.is_object() || !proxy_str(node, "type")) {
      return fail(format_text("第 {} 个节点缺少类型或不是节点对象", number));
    }
    auto name = detail::non_blank(detail::member(node, "name"));
    // A third node with a blank or missing name asks for "Node 3". The groups refer to nodes by
    // name, so each one is claimed through `names` before the document is built.
    node["name"] = names.claim(name ? std::string(*name) : format_text("Node {}", number));
  }
  return detail::mihomo_yaml_borrowing(nodes);
}

Result<std::string> detail::mihomo_yaml_borrowing(NodeList& nodes) {
  // The records move into the document for the write and back out afterwards.
  std::vector<std::string> names;
  json proxies = json::array();
  auto& items = proxies.get_ref<json::array_t&>();
  items.reserve(nodes.size());
  for (auto& node : nodes) {
    // The name must be read before the move on the next line empties the record. A node without
    // one is still written under `proxies` but is listed in no group.
    if (auto name = proxy_str(node, "name")) names.emplace_back(*name);
    items.push_back(std::move(node));
  }
  json doc = mihomo_document(std::move(proxies), names);
  auto text = base::yaml_text::write(doc);
  auto& back = doc["proxies"].get_ref<json::array_t&>();
  // Runs before the result is looked at, so the caller gets its records back even when the write
  // failed. It relies on the array keeping the order and count of `nodes`.
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = std::move(back[i]);
  return text;
}

Result<std::string> converter_mihomo_yaml(const NodeList& nodes) {
  // The borrowing writer moves records out for a while, which a const list does not allow, so it
  // works on a copy.
  NodeList copy = nodes;
  return detail::mihomo_yaml_borrowing(copy);
}

}  // namespace quorvi::converter
