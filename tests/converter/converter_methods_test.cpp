// The converter's method table through the driver: conversions, the node preview,
// settings and templates, name matching.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "converter_test_util.hpp"
#include "support/compat_driver.hpp"
#include "base/yaml_text.hpp"

using namespace quorvi::test;
using nlohmann::json;
using quorvi::converter::test::args_of;
using quorvi::converter::test::b64;
using quorvi::converter::test::fixture_links;

namespace {

// The reply object of an {"ok":…} line.
json ok_reply(const std::string& line) {
  // Text that is not JSON makes parse throw, which ends the calling test at once. An {"err":…}
  // line parses well and is caught by the next check instead.
  const json parsed = json::parse(line);
  EXPECT_TRUE(parsed.contains("ok")) << line;
  // An {"err":…} line yields null here, so the failure is recorded and the caller carries on with
  // a null reply.
  return parsed.value("ok", json());
}

// A conversion that fails still arrives under "ok", with success false and an errorMessage, so
// ok_reply lets it through. Callers that need the output have to look at success themselves.
json convert(CompatDriver& d, const std::string& input, const std::string& target) {
  return ok_reply(d.call("converter.convert", args_of({{"input", input}, {"targetFormat", target}})));
}

// The parameter is ordered_json because that type keeps keys in the order they were inserted. The
// plain json type sorts its keys, and a sortedness check on such an object would pass whatever the
// text looked like.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

}  // namespace

// Reads the YAML back and checks its structure instead of comparing text: all 8 nodes survive with
// sorted keys, the fields of their type and unique names, and the groups refer to those names.
TEST(ConverterMethods, FixtureToCoreYaml) {
  CompatDriver d;
  const json reply = convert(d, fixture_links(), "clash-meta");
  // Everything below reads the output, so a failed conversion stops the test here and prints the
  // whole reply with its errorMessage.
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["inputProxyCount"], 8);
  EXPECT_EQ(reply["outputProxyCount"], 8);

  auto doc = quorvi::base::yaml_text::parse(reply["output"].get<std::string>());
  ASSERT_TRUE(doc);
  // The fields the core needs for each type.
  const std::map<std::string, std::vector<std::string>> required{
      {"ss", {"cipher", "password"}}, {"vmess", {"uuid", "alterId", "cipher"}},
      {"trojan", {"password"}},       {"vless", {"uuid"}},
      {"hysteria2", {"password"}},    {"tuic", {"uuid", "password"}},
  };
  // Filled while the nodes are walked, then used for the group check at the end, so the node loop
  // has to come first.
  std::set<std::string> names;
  for (const auto& node : (*doc)["proxies"]) {
    const auto keys = keys_of(node);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << node.dump();
    const std::string type = node["type"];
    // A type without a row in the table makes at() throw, so a new node type in the fixture needs
    // its row in required as well.
    for (const auto& key : required.at(type)) EXPECT_TRUE(node.contains(key)) << type << " " << key;
    EXPECT_TRUE(node["server"].is_string());
    // The integer test comes first, so a port written as quoted text fails here and is not
    // compared with numbers.
    EXPECT_TRUE(node["port"].is_number_integer() && node["port"] >= 1 && node["port"] <= 65535) << node.dump();
    // insert reports false for a name already in the set. Groups refer to nodes by name alone, so
    // two nodes sharing one could not be told apart.
    EXPECT_TRUE(names.insert(node["name"].get<std::string>()).second);
    if (type == "vmess") {
      // The value is the text "0". A numeric 0 would not compare equal to it.
      EXPECT_EQ(node["alterId"], "0");
    }
  }
  EXPECT_EQ(names.size(), 8u);
  EXPECT_TRUE(names.contains("HK") && names.contains("HK 2"));
  // Both groups list every node.
  for (const auto& group : (*doc)["proxy-groups"]) {
    // Only membership is checked: a group may also hold entries that are not nodes, and neither
    // order nor repeats matter here.
    std::set<std::string> members;
    for (const auto& m : group["proxies"]) members.insert(m.get<std::string>());
    for (const auto& n : names) EXPECT_TRUE(members.contains(n)) << group["name"] << " lacks " << n;
  }
}

// Covers the targets other than the core's YAML, then the replies for input, target, template or
// filter that cannot be used.
TEST(ConverterMethods, OtherTargetsAndRefusals) {
  CompatDriver d;
  const std::string links = fixture_links();

  // sing-box: a JSON document in which every tag it names exists.
  const json sing = json::parse(convert(d, links, "sing-box")["output"].get<std::string>());
  // Outbound tags are gathered in full before any reference is checked, because a DNS server's
  // detour names an outbound. The DNS tags are kept apart, since dns.final names a server and not
  // an outbound.
  std::set<std::string> outbound_tags, dns_tags;
  for (const auto& o : sing["outbounds"]) outbound_tags.insert(o["tag"].get<std::string>());
  for (const auto& s : sing["dns"]["servers"]) {
    dns_tags.insert(s["tag"].get<std::string>());
    EXPECT_TRUE(outbound_tags.contains(s["detour"])) << s.dump();
  }
  EXPECT_TRUE(dns_tags.contains(sing["dns"]["final"]));
  for (const auto& o : sing["outbounds"]) {
    // Only group outbounds carry a member list; the empty default lets plain nodes pass through
    // the same loop.
    for (const auto& member : o.value("outbounds", json::array()))
      EXPECT_TRUE(outbound_tags.contains(member)) << member;
  }
  EXPECT_TRUE(outbound_tags.contains(sing["route"]["final"]));
  for (const auto& rule : sing["route"]["rules"]) EXPECT_TRUE(outbound_tags.contains(rule["outbound"])) << rule.dump();

  // Line formats: 14/18/14 lines plus one per node line beyond the first.
  struct Lines {
    const char* target;
    std::size_t count;
  };
  // With one node, Surge and Shadowrocket give 14 lines and Quantumult X 18. Of the 8 fixture
  // nodes Shadowrocket writes all, giving 14 + 7 = 21. Surge leaves out vless, giving 14 + 6 = 20,
  // and Quantumult X leaves out vless and tuic, giving 18 + 5 = 23.
  for (const auto& [target, count] :
       {Lines{"surge", 14 + 6}, Lines{"quantumult-x", 18 + 5}, Lines{"shadowrocket", 14 + 7}}) {
    const std::string out = convert(d, links, target)["output"];
    // The text ends without a line break, so there is one line more than there are breaks.
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) + 1, count) << target;
    EXPECT_TRUE(out.ends_with("\nFINAL,Proxy")) << target;
    // target is a char pointer; wrapping it in a string_view compares the characters and not the
    // addresses.
    if (std::string_view(target) == "quantumult-x") {
      std::size_t at = 0;
      for (int line = 1; line < 11; ++line) at = out.find('\n', at) + 1;
      EXPECT_TRUE(out.substr(at).starts_with("static=Proxy, Auto, direct")) << out;
    }
  }

  // A vless node sent to Surge is parsed first, so inputProxyCount is 1 although nothing can be
  // written. An unsupported target reports 0 even with 8 nodes in the input. The template id is
  // trimmed before it is looked up, so " nope " is reported as "nope".
  expect_lines({
      {method_line("converter.convert", args_of({{"input", "vless://id@h:1#V"}, {"targetFormat", "surge"}})),
       R"({"ok":{"errorMessage":"没有可转换为 Surge 的代理节点","inputProxyCount":1,"output":"","outputProxyCount":0,"success":false}})"},
      {method_line("converter:convert", args_of({{"input", links}, {"targetFormat", "v2ray"}})),
       R"({"ok":{"errorMessage":"Brask 暂不支持转换为 v2ray","inputProxyCount":0,"output":"","outputProxyCount":0,"success":false}})"},
      // Plain convert ignores a template id; the template variant checks it.
      {method_line("converter.convert",
                   args_of({{"input", "trojan://p@h:1#A"}, {"templateId", "nope"}, {"targetFormat", "v2ray"}})),
       R"({"ok":{"errorMessage":"Brask 暂不支持转换为 v2ray","inputProxyCount":0,"output":"","outputProxyCount":0,"success":false}})"},
      {method_line("converter:convert-with-template",
                   args_of({{"input", "trojan://p@h:1#A"}, {"templateId", " nope "}})),
       R"({"ok":{"errorMessage":"模板不存在: nope","inputProxyCount":0,"output":"","outputProxyCount":0,"success":false}})"},
  });

  // A lone "[" is no valid expression. The reply still counts 8 input nodes, and the message is
  // only required to be non-empty, so its wording may change.
  const json bad_filter = ok_reply(d.call("converter.convert", args_of({{"input", links}, {"filterRegex", "["}})));
  EXPECT_EQ(bad_filter["success"], false);
  EXPECT_EQ(bad_filter["inputProxyCount"], 8);
  EXPECT_FALSE(bad_filter["errorMessage"].get<std::string>().empty());
  // The lowercase pattern finds "HK" and "HK 2", so matching ignores case. inputProxyCount would
  // still describe the text, while outputProxyCount counts what the filter leaves.
  const json hk = ok_reply(d.call("converter.convert", args_of({{"input", links}, {"filterRegex", "hk"}})));
  EXPECT_EQ(hk["outputProxyCount"], 2);
  EXPECT_EQ(hk["proxies"][0]["name"], "HK");
  EXPECT_EQ(hk["proxies"][1]["name"], "HK 2");
  const json templated = ok_reply(
      d.call("converter.convertWithTemplate", args_of({{"input", links}, {"templateId", " mihomo-default "}})));
  EXPECT_EQ(templated["templateId"], "mihomo-default");
  EXPECT_EQ(templated["templateName"], "Mihomo 默认模板");
}

// The preview takes the text itself as its first argument, not an object. Base64 input comes back
// decoded in content.
TEST(ConverterMethods, NodePreview) {
  CompatDriver d;
  const std::string links = fixture_links();
  const json preview = ok_reply(d.call("converter.parseProxies", json::array({b64(links)}).dump()));
  EXPECT_EQ(preview["content"], links);
  EXPECT_EQ(preview["count"], 8);
  // Whole objects are compared, so a password or cipher showing up in the preview would fail this
  // line.
  EXPECT_EQ(preview["proxies"][0], json::parse(R"({"name":"HK","port":8388,"server":"1.2.3.4","type":"ss"})"));
  // An argument that is not text counts as empty text: zero nodes, and still a success.
  EXPECT_EQ(d.call("converter:parse-proxies", "[7]"), R"({"ok":{"content":"","count":0,"proxies":[],"success":true}})");
}

// The lines build on one another: what one save stores, the later reads return, so their order is
// part of the test.
TEST(ConverterMethods, SettingsTemplatesAndNames) {
  // One message serves a port of the wrong type, a fraction, a negative number and a number out of
  // range.
  const std::string kBadPort = R"({"ok":{"error":"端口必须是 1024 到 65535 之间的整数","success":false}})";
  // Returned only while nothing has been saved. After a save the stored object comes back without
  // these values filled in, as the last line shows with {}.
  const std::string defaults = R"({"autoStart":false,"port":59999,"userAgent":"Quorvi-Converter/1.0"})";
  // Expected after a save that holds only userAgent: the missing port falls back to 59999 where
  // the status needs it.
  const std::string status_stopped =
      R"({"ok":{"isRunning":false,"mode":"local","port":59999,"running":false,"subscriptionCount":0,"success":true}})";
  // Each save replaces the whole object: after {"port":65535}, a save without arguments leaves {}
  // and the port is gone. The limits are tried from both sides, with 1023 and 65536 refused, 1024
  // and 65535 accepted. A read after the refusals shows the earlier userAgent untouched. For
  // templates, an unknown text id is echoed as id and name, while a non-text argument selects the
  // default template.
  expect_lines({
      {method_line("converter.getSettings", "[]"), R"({"ok":{"settings":)" + defaults + R"(,"success":true}})"},
      {method_line("converter:get-template", R"(["custom"])"),
       R"({"ok":{"success":true,"template":{"id":"custom","name":"custom"}}})"},
      {method_line("converter.getTemplate", "[5]"),
       R"({"ok":{"success":true,"template":{"description":"保留订阅原始结构并补充 Quorvi 运行参数","id":"mihomo-default","name":"Mihomo 默认模板","target":"mihomo"}}})"},
      {method_line("converter.getTemplates"),
       R"({"ok":{"success":true,"templates":[{"description":"保留订阅原始结构并补充 Quorvi 运行参数","id":"mihomo-default","name":"Mihomo 默认模板","target":"mihomo"}]}})"},
      {method_line("converter.Convert", "[]"), R"({"err":"Unsupported converter method: converter.Convert"})"},
      {method_line("converter.conver", "[]"), R"({"err":"Unsupported converter method: converter.conver"})"},
      // Saved values come back as saved; a missing key only falls back where it is used.
      {method_line("converter.saveSettings", R"([{"userAgent":"  "}])"), R"({"ok":{"success":true}})"},
      {method_line("converter.getSettings"), R"({"ok":{"settings":{"userAgent":"  "},"success":true}})"},
      {method_line("converter.serverStatus"), status_stopped},
      // A value of the wrong type or outside its range is refused, and nothing stored.
      {method_line("converter.saveSettings", R"([{"port":"8080"}])"), kBadPort},
      {method_line("converter:save-settings", R"([{"port":65536}])"), kBadPort},
      {method_line("converter:save-settings", R"([{"port":70000}])"), kBadPort},
      {method_line("converter:save-settings", R"([{"port":1023}])"), kBadPort},
      {method_line("converter:save-settings", R"([{"port":8080.5}])"), kBadPort},
      {method_line("converter:save-settings", R"([{"port":-1}])"), kBadPort},
      {method_line("converter:save-settings", "[\"x\"]"), R"({"ok":{"error":"转换设置必须是对象","success":false}})"},
      {method_line("converter:save-settings", R"([{"autoStart":"yes"}])"),
       R"({"ok":{"error":"autoStart 必须是布尔值","success":false}})"},
      {method_line("converter:save-settings", R"([{"userAgent":5}])"),
       R"({"ok":{"error":"userAgent 必须是文本","success":false}})"},
      {method_line("converter:get-settings"), R"({"ok":{"settings":{"userAgent":"  "},"success":true}})"},
      {method_line("converter:save-settings", R"([{"autoStart":true,"port":1024}])"), R"({"ok":{"success":true}})"},
      {method_line("converter:server-status"),
       R"({"ok":{"isRunning":false,"mode":"local","port":1024,"running":false,"subscriptionCount":0,"success":true}})"},
      {method_line("converter:save-settings", R"([{"port":65535}])"), R"({"ok":{"success":true}})"},
      {method_line("converter.saveSettings"), R"({"ok":{"success":true}})"},
      {method_line("converter.getSettings"), R"({"ok":{"settings":{},"success":true}})"},
  });
}
