// The conversion request, the converter's settings rules and its template list.
#include "converter/converter.hpp"

#include <re2/re2.h>

#include "base/big_buffer.hpp"
#include "base/json_members.hpp"
#include "converter/links.hpp"
#include "converter/nodes.hpp"
#include "converter/output.hpp"
#include "converter/text.hpp"

namespace quorvi::converter {
namespace {

using nlohmann::json;
using base::json_members::text_member;
using detail::member;

// Builds the failure reply that the conversion returns for each problem it finds. Checks that fail
// before the source is parsed pass 0 as `input_count`; later ones pass the number of entries read.
json error_reply(std::string message, std::size_t input_count) {
  return json{{"success", false},
              {"output", ""},
              {"outputProxyCount", 0},
              {"inputProxyCount", input_count},
              {"errorMessage", std::move(message)}};
}

struct Options {
  bool udp = true;
  bool tfo = false;
  bool skip_cert = false;
};

// A value that is not an object yields the defaults, and `enableUdp` or `enableTcpFastOpen` of the
// wrong type counts as absent: {"enableUdp": "false"} leaves `udp` true.
Options read_options(const json& value) {
  Options o;
  if (!value.is_object()) return o;
  auto flag = [&](std::string_view key) -> std::optional<bool> {
    const auto* v = member(value, key);
    if (v == nullptr) return std::nullopt;
    return v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::optional<bool>(std::nullopt);
  };
  o.udp = flag("enableUdp").value_or(true);
  o.tfo = flag("enableTcpFastOpen").value_or(false);
  // A present skipCertificateVerify decides, even when it is not a boolean.
  o.skip_cert = value.contains("skipCertificateVerify") ? flag("skipCertificateVerify").value_or(false)
                                                        : flag("skipCertVerify").value_or(false);
  return o;
}

// The last return takes whatever the branches above do not name, so a target added to
// `known_target` needs its own branch here or it gets Shadowrocket output. `nodes` is not const
// because the clash targets move the records into the document and hand them back; the caller
// still lists them in its reply.
Result<std::string> build(std::string_view target, NodeList& nodes) {
  if (target == "clash" || target == "clash-meta") return detail::mihomo_yaml_borrowing(nodes);
  if (target == "sing-box") return converter_sing_box_json(nodes);
  if (target == "surge") return converter_surge_config(nodes);
  if (target == "quantumult-x") return converter_quantumult_x_config(nodes);
  return converter_shadowrocket_config(nodes);
}

bool known_target(std::string_view t) {
  return t == "clash" || t == "clash-meta" || t == "sing-box" || t == "surge" || t == "quantumult-x" ||
         t == "shadowrocket";
}

}  // namespace

json converter_conversion_payload(std::string_view source, const std::optional<std::string>& target_arg,
                                  const std::optional<std::string>& filter, const std::optional<json>& options,
                                  const std::optional<std::string>& template_id) {
  const std::string target = target_arg.value_or("clash-meta");
  if (!known_target(target)) return error_reply("Brask 暂不支持转换为 " + target, 0);

  json template_value;  // null without a template
  // The template adds nothing but its id and name to the reply; the converted text does not depend
  // on it. A blank id means no template, while an unknown one ends the conversion before the
  // source is parsed.
  if (template_id && !detail::is_blank(*template_id)) {
    const std::string_view wanted = detail::trim(*template_id);
    for (const auto& t : converter_templates()) {
      if (proxy_str(t, "id") == wanted) {
        template_value = t;
        break;
      }
    }
    if (template_value.is_null()) return error_reply("模板不存在: " + std::string(wanted), 0);
  }

  NodeList entries = converter_parse_proxies(source);
  // Taken before entries are dropped, so a reply can show 5 in and 3 out.
  const std::size_t input_count = entries.size();

  std::optional<RE2> pattern;
  if (filter && !detail::is_blank(*filter)) {
    RE2::Options re_options;
    re_options.set_case_sensitive(false);
    re_options.set_log_errors(false);
    // RE2 does not throw on a bad pattern, so `ok()` has to be asked before the first match.
    pattern.emplace(detail::trim(*filter), re_options);
    if (!pattern->ok()) return error_reply(pattern->error(), input_count);
  }

  // One pass over the entries (long lists do not stay in cache): drop the entries whose
  // port no client could use and those the filter rejects; make the names unique and
  // clear of the group and policy names, and for sing-box of its fixed outbound tags
  // (a blank name starts from "Proxy", entries without a text name stay unnamed);
  // apply the options.
  const Options opts = options ? read_options(*options) : Options{};
  detail::UniqueNames names = target == "sing-box" ? detail::UniqueNames(kSingBoxFixedTags) : detail::UniqueNames();
  names.reserve(entries.size());
  NodeList kept;
  kept.reserve(entries.size());
  for (auto& e : entries) {
    if (!converter_port_usable(e)) continue;
    if (pattern) {
      const auto name = proxy_str(e, "name");
      // The match is unanchored and sees the name as it was read, before `claim` may add a number.
      // Once a filter is set, an entry without a text name is dropped, even if the pattern would
      // match an empty text.
      if (!name || !RE2::PartialMatch(*name, *pattern)) continue;
    }
    if (e.is_object()) {
      if (auto it = e.find("name"); it != e.end() && it->is_string()) {
        std::string& name = it->get_ref<std::string&>();
        // `name` refers into the entry itself. `claim` takes its argument by value, so the old
        // text has been moved out before the result is assigned back. Three entries named "A"
        // become "A", "A 2" and "A 3".
        name = names.claim(detail::is_blank(name) ? std::string("Proxy") : std::move(name));
      }
      // When options are given, `udp` is written either way and replaces the entry's own value.
      // The other two can be switched on but not off: an entry that already has `tfo` keeps it
      // when the option is false.
      if (options) {
        e["udp"] = opts.udp;
        if (opts.tfo) e["tfo"] = true;
        if (opts.skip_cert) e["skip-cert-verify"] = true;
      }
    }
    kept.push_back(std::move(e));
  }
  // Releases the old list, by now moved-from or dropped records, before the output text is built.
  entries = NodeList();
  const std::size_t output_count = kept.size();

  // `input_count` tells a source without entries (0) from one whose entries were all dropped
  // above.
  if (kept.empty()) return error_reply("未检测到有效的代理节点", input_count);

  auto built = build(target, kept);
  if (!built) return error_reply(std::move(built.error()), input_count);

  json reply = json::object();
  // Copies of a long result are fresh memory from the system, taken in huge pages.
  reply["content"] = base::big_buffer::copy(*built);
  reply["result"] = base::big_buffer::copy(*built);
  // The same text is sent under three keys. This move has to come after the two copies, because it
  // empties `*built`.
  reply["output"] = std::move(*built);
  reply["inputProxyCount"] = input_count;
  reply["outputProxyCount"] = output_count;
  reply["errorMessage"] = nullptr;
  reply["templateId"] = template_value.is_null() ? json() : template_value.value("id", json());
  reply["templateName"] = template_value.is_null() ? json() : template_value.value("name", json());
  json proxies = json::array();
  proxies.get_ref<json::array_t&>().reserve(kept.size());
  // The records can be moved out now: the output is built and `output_count` was taken earlier.
  for (auto& e : kept) proxies.push_back(std::move(e));
  reply["proxies"] = std::move(proxies);
  return success(std::move(reply));
}

json converter_convert_request(const json& request, bool with_template) {
  // The source text is read where it lies in the request: a long list is not copied.
  std::string_view source;
  // Presence decides between the two keys: a `content` that is not a text still hides `input`, and
  // the source stays empty.
  const auto* input = member(request, "content");
  if (input == nullptr) input = member(request, "input");
  if (input != nullptr && input->is_string()) source = input->get_ref<const std::string&>();
  std::optional<json> options;
  if (const auto* o = member(request, "options")) options = *o;
  return converter_conversion_payload(source, text_member(request, "targetFormat"), text_member(request, "filterRegex"),
                                      options, with_template ? text_member(request, "templateId") : std::nullopt);
}

json converter_default_settings() {
  return json{{"port", kDefaultPort}, {"autoStart", false}, {"userAgent", kDefaultUserAgent}};
}

// Signed and unsigned numbers are read separately because a huge unsigned value read as signed
// would turn negative. 70000, -5 and the text "8080" all give `kDefaultPort`. Ports 1 to 1023 are
// accepted here although saving refuses them.
std::uint16_t converter_port_from(const json& settings) {
  const auto* port = member(settings, "port");
  if (port == nullptr || !port->is_number_integer()) return kDefaultPort;
  if (port->is_number_unsigned()) {
    const auto v = port->get<std::uint64_t>();
    return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : kDefaultPort;
  }
  const auto v = port->get<std::int64_t>();
  return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : kDefaultPort;
}

std::string converter_user_agent(const json& settings) {
  if (auto ua = detail::non_blank(member(settings, "userAgent"))) return std::string(*ua);
  return std::string(kDefaultUserAgent);
}

json converter_templates() {
  return json::array({{{"description", "保留订阅原始结构并补充 Quorvi 运行参数"},
                       {"id", "mihomo-default"},
                       {"name", "Mihomo 默认模板"},
                       {"target", "mihomo"}}});
}

// The id is compared exactly, without trimming, and an unknown one is no error here, unlike in the
// conversion.
json converter_template(std::string_view id) {
  for (const auto& t : converter_templates()) {
    if (proxy_str(t, "id") == id) return t;
  }
  return json{{"id", id}, {"name", id}};
}

}  // namespace quorvi::converter
