// Node-list reading, the import conversion, the core's YAML output and the conversion
// request.
#include <gtest/gtest.h>

#include <set>

#include "converter/links.hpp"
#include "converter/nodes.hpp"
#include "converter/output.hpp"
#include "converter/text.hpp"
#include "converter_test_util.hpp"
#include "base/yaml_text.hpp"

using namespace quorvi::converter;
using nlohmann::json;
using quorvi::converter::test::b64;
using quorvi::converter::test::fixture_links;
using quorvi::converter::test::J;
using quorvi::converter::test::vmess_link;

namespace {

// gtest's ASSERT macros need a void function, so a parse failure is recorded here with EXPECT,
// along with the text, and a null json goes back to the caller.
json yaml(const std::string& text) {
  auto v = quorvi::base::yaml_text::parse_config(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json();
}

// Names are dumped as JSON, so a text name keeps its quotes and the number 5 would not pass for
// the text "5". An entry without a name, or one that is not an object at all, shows up as "-".
std::vector<std::string> names_of(const json& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.contains("name") ? n["name"].dump() : "-");
  return out;
}

// Arguments left out reach the payload function as nullopt, which is not the same as an empty
// value: without options a node gets no `udp` field, with `{}` it gets `udp: true`.
json convert(const std::string& source, std::optional<std::string> target = std::nullopt,
             std::optional<std::string> filter = std::nullopt, std::optional<json> options = std::nullopt,
             std::optional<std::string> template_id = std::nullopt) {
  return converter_conversion_payload(source, target, filter, options, template_id);
}

}  // namespace

// The reader is lenient: lines it cannot read are passed over, where the import conversion stops
// at the first one with an error.
TEST(ConverterNodes, SourceTextAndLenientReader) {
  // Two of the six lines are usable. The junk line, the unsupported scheme, the blank line and the
  // comment must all vanish without disturbing the order of A and B.
  const std::string links = "trojan://a@h:1#A\njunk line\nssr://x\n\n# comment\nhy2://b@h:2#B";
  EXPECT_EQ(converter_source_text(b64(links)), links);
  EXPECT_EQ(converter_source_text(" " + links), " " + links);  // already links: untouched
  // Base64 that decodes to something other than links or a node list is handed back still encoded.
  EXPECT_EQ(converter_source_text(b64("plain words")), b64("plain words"));
  EXPECT_EQ(names_of(json(converter_parse_proxies(links))), (std::vector<std::string>{"\"A\"", "\"B\""}));
  EXPECT_EQ(names_of(json(converter_parse_proxies(b64(links)))), (std::vector<std::string>{"\"A\"", "\"B\""}));

  // A `proxies` mapping and a root sequence are node lists, taken as they are.
  EXPECT_EQ(json(converter_parse_proxies("port: 1\nproxies:\n  - {name: Y, type: ss}\n  - trojan://a@h:1#A\n")),
            J(R"([{"name":"Y","type":"ss"},"trojan://a@h:1#A"])"));
  // Base64 is undone before the YAML check, so an encoded `proxies` mapping works like a plain
  // one.
  EXPECT_EQ(json(converter_parse_proxies(b64("proxies:\n  - name: Z\n"))), J(R"([{"name":"Z"}])"));
  // Entries are not checked at this stage: the tagged map becomes a plain object and the bare 5
  // stays a number.
  EXPECT_EQ(json(converter_parse_proxies("- !!map {name: T}\n- 5\n")), J(R"([{"name":"T"},5])"));
  // An empty list, or a mapping without `proxies`, falls back to lines.
  EXPECT_EQ(converter_parse_proxies("proxies: []\n").size(), 0u);
  // The line holds a link but does not begin with one, so the fallback to lines finds nothing.
  EXPECT_EQ(converter_parse_proxies("a: trojan://a@h:1#A").size(), 0u);
  EXPECT_EQ(converter_parse_proxies("").size(), 0u);

  // The preview returns the decoded text as `content`, not the Base64 it was given.
  const json preview = parse_proxy_names(b64(links));
  EXPECT_EQ(preview["content"], links);
  EXPECT_EQ(preview["count"], 2);
  // A preview entry carries four fields. The link's password "b" is left out of it.
  EXPECT_EQ(preview["proxies"][1], J(R"({"name":"B","port":2,"server":"h","type":"hysteria2"})"));
  // Of the three entries, one has a text name, so the count is 1: the unnamed node and the plain
  // text are dropped. A type that is not text reads "unknown", and a missing port or server is
  // null.
  EXPECT_EQ(parse_proxy_names("- {name: N, type: 5}\n- {type: ss}\n- x\n"),
            J(R"({"content":"- {name: N, type: 5}\n- {type: ss}\n- x\n","count":1,
                  "proxies":[{"name":"N","port":null,"server":null,"type":"unknown"}],"success":true})"));
}

// The shortcut that skips YAML reading for link lists must agree with the reader.
TEST(ConverterNodes, YamlShortcutAgreesWithReader) {
  // The samples cover ways a root can be a list without looking like one at first glance: a
  // document marker, a tag, an anchor, a directive, indentation or a byte order mark ahead of it.
  // In the quoted key `\x70` is the escape for "p", so YAML reads `proxies` although the raw text
  // does not contain that word.
  const char* texts[] = {
      "trojan://a@h:1#A\nhy2://b@h:2#B",
      "# c\n\nss://x@h:1\n- a",
      "a: 1\nb: [1]",
      "a\n---\n- x\n",
      "a: 1\n\"\\x70roxies\": [a]",
      "proxies: [1]",
      "- a\n- b",
      "[a, b]",
      "--- \n- a",
      "!!seq [a]",
      "&x [a]",
      "%YAML 1.2\n---\n- a",
      "  - a",
      "\xEF\xBB\xBF- a",
  };
  for (const char* t : texts) {
    // A text the scanner rejects leaves both flags false, and the checks below then pass whatever
    // the shortcut answers.
    auto root = quorvi::base::yaml_text::scan_root(t);
    const bool sequence = root && root->kind == quorvi::base::yaml_text::RootKind::sequence;
    const bool proxies = root && root->kind == quorvi::base::yaml_text::RootKind::mapping &&
                         std::find(root->keys.begin(), root->keys.end(), "proxies") != root->keys.end();
    // The agreement is one-sided. The shortcut may say "maybe" for a text that is no list, which
    // merely costs a full read, but a "no" for a real list would lose its nodes. For "- a\n- b" it
    // has to answer true; for "a: 1\nb: [1]" either answer passes.
    EXPECT_TRUE(!sequence || detail::may_hold_yaml_sequence(t)) << t;
    EXPECT_TRUE(!(sequence || proxies) || detail::may_hold_yaml_list(t)) << t;
  }
}

// Import is strict: one bad entry refuses the whole text, and the message gives its position
// counted from 1.
TEST(ConverterNodes, ImportMessagesAndNames) {
  struct Case {
    std::string text;
    std::string result;  // the error text, or the node names joined with "|"
  };
  const Case cases[] = {
      {"trojan://a@h:1#HK\ntrojan://a@h:2#HK\ntrojan://a@h:3#HK\ntrojan://a@h:4#Proxy\ntrojan://a@h:5#HK%202",
       "HK|HK 2|HK 3|Proxy 2|HK 2 2"},
      {"- trojan://a@h:1\n- {type: ss, name: '  '}\n- {type: ss}\n- {type: ss, name: Node 3}\n- {type: ss, name: "
       "DIRECT}",
       "h:1|Node 2|Node 3|Node 3 2|DIRECT 2"},
      {"trojan://a@h:1#A\n\nbroken\ntrojan://a@h:1#B", "第 2 行节点格式未识别，请检查节点链接"},
      {"\n  # comment\n\nbroken", "第 1 行节点格式未识别，请检查节点链接"},
      {"trojan://a@h:1#A\ntrojan://a@h:2#B\ntrojan://a@h:3//", "第 3 行节点格式未识别，请检查节点链接"},
      {"trojan://a@h:0#Zero", "第 1 行节点格式未识别，请检查节点链接"},
      {"# only\n\n  # comments\n", "未找到可导入的节点"},
      {"", "未找到可导入的节点"},
      {"[]", "未找到可导入的节点"},
      {"- trojan://a@h:1\n- ssr://x", "第 2 个节点格式未识别"},
      {"- " + vmess_link(J(R"({"add":"v","port":70000})")), "第 1 个节点格式未识别"},
      {"- {type: ss, port: 0}", "第 1 个节点格式无效"},
      {"- {type: ss, port: '443'}\n- {type: ss, port: 65536}", "第 2 个节点格式无效"},
      {"- 5\n- {type: ss}", "第 1 个节点缺少类型或不是节点对象"},
      {"- {type: ss}\n- {name: x, type: 1}", "第 2 个节点缺少类型或不是节点对象"},
      {"proxies:\n  - {type: ss, name: a}", "第 1 行节点格式未识别，请检查节点链接"},
  };
  for (const auto& c : cases) {
    // Success and error are folded into one string so that a single table can hold both outcomes.
    const auto r = convert_import_nodes(c.text);
    std::string got;
    if (!r) {
      got = r.error();
    } else {
      // On success the result is a core configuration in YAML, so the names are checked after
      // reading it back.
      const json doc = yaml(*r);
      for (const auto& p : doc["proxies"]) got += (got.empty() ? "" : "|") + p["name"].get<std::string>();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(ConverterNodes, CoreYamlDocument) {
  // The nodes hold values that plain YAML would change: the text "0" would come back as a number
  // and the text "true" as a boolean if the writer left them unquoted. The name 5 is a real number
  // and must stay one.
  const auto text =
      converter_mihomo_yaml({J(R"({"name":"A","type":"vmess","server":"s","port":1,"alterId":"0","uuid":"u"})"),
                             J(R"({"name":5,"type":"ss","server":"s","port":2,"cipher":"c","password":"true"})"),
                             J(R"({"name":"B","type":"ss","server":"s","port":3,"cipher":"c","password":"p"})")});
  ASSERT_TRUE(text) << text.error();
  const json doc = yaml(*text);
  // Texts that look like other types read back as texts.
  EXPECT_EQ(doc["proxies"][0]["alterId"], "0");
  EXPECT_EQ(doc["proxies"][1]["password"], "true");
  EXPECT_EQ(doc["proxies"][1]["name"], 5);
  // The groups list nodes by text name, so the node named 5 is in `proxies` but in neither group.
  // "Proxy" offers "Auto" and DIRECT ahead of the nodes.
  EXPECT_EQ(doc["proxy-groups"], J(R"([{"name":"Proxy","proxies":["Auto","DIRECT","A","B"],"type":"select"},
      {"interval":300,"name":"Auto","proxies":["A","B"],"type":"url-test","url":"http://www.gstatic.com/generate_204"}])"));
  EXPECT_EQ(doc["rules"], J(R"(["MATCH,Proxy"])"));
  EXPECT_EQ(doc["dns"]["nameserver"].size(), 2u);

  // Keys in byte order at every level, as written.
  auto tree = quorvi::base::yaml_text::parse(*text);
  ASSERT_TRUE(tree);
  // The order has to be taken from the parsed tree: `doc` is a json object, which sorts its keys
  // by itself and would hide a wrong order.
  std::vector<std::string> top;
  for (const auto& [k, v] : tree->items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"allow-lan", "dns", "log-level", "mixed-port", "mode", "proxies",
                                           "proxy-groups", "rules"}));
  std::vector<std::string> node_keys;
  for (const auto& [k, v] : (*tree)["proxies"][1].items()) node_keys.push_back(k);
  EXPECT_EQ(node_keys, (std::vector<std::string>{"cipher", "name", "password", "port", "server", "type"}));
}

// The fixture holds eight nodes, one of each scheme plus repeats, and the same links are run
// through the YAML, line and sing-box outputs.
TEST(ConverterConvert, FixtureToEveryTarget) {
  const std::string links = fixture_links();
  const json reply = convert(b64(links), "clash-meta");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["inputProxyCount"], 8);
  EXPECT_EQ(reply["outputProxyCount"], 8);
  // The converted text is repeated under three keys, and all of them must stay equal.
  EXPECT_EQ(reply["output"], reply["content"]);
  EXPECT_EQ(reply["output"], reply["result"]);
  EXPECT_EQ(reply["errorMessage"], nullptr);
  EXPECT_EQ(reply["templateId"], nullptr);
  // The total catches a field that is added to or lost from the reply without being checked here.
  // A refusal has five fields instead.
  EXPECT_EQ(reply.size(), 10u);
  const json doc = yaml(reply["output"]);
  // The second fixture link has no name and is called by host and port. The last one repeats "HK"
  // and becomes "HK 2".
  EXPECT_EQ(names_of(doc["proxies"]), (std::vector<std::string>{"\"HK\"", "\"5.6.7.8:8389\"", "\"VM\"", "\"TR\"",
                                                                "\"VL\"", "\"HY\"", "\"TU\"", "\"HK 2\""}));
  EXPECT_EQ(doc["proxies"], reply["proxies"]);
  EXPECT_EQ(doc["proxies"][2]["alterId"], "0");

  // Line formats: 14/18/14 lines plus one per node line beyond the first.
  struct Line {
    const char* target;
    std::size_t lines;
  };
  // The second number is the nodes written minus one, so it shows how many a format can carry:
  // Surge takes seven of the eight (20 lines), Quantumult X six (23 lines) and Shadowrocket all
  // eight (21 lines).
  for (const auto& [target, lines] :
       {Line{"surge", 14 + 6}, Line{"quantumult-x", 18 + 5}, Line{"shadowrocket", 14 + 7}}) {
    const json r = convert(links, target);
    ASSERT_EQ(r["success"], true) << target;
    const std::string out = r["output"];
    // The text ends without a line break, so the number of lines is one more than the number of
    // breaks.
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) + 1, lines) << target;
    EXPECT_TRUE(out.ends_with("\nFINAL,Proxy")) << target;
  }
  // Five fixed outbounds come with the eight nodes, 13 in all.
  EXPECT_EQ(json::parse(convert(links, "sing-box")["output"].get<std::string>())["outbounds"].size(), 5u + 8u);
}

// sing-box refuses two outbounds with one tag: nodes named like the fixed outbounds
// are renamed for that target only.
TEST(ConverterConvert, SingBoxTagsStayUnique) {
  std::string links;
  // "proxy" comes twice to show that a reserved name and a repeat share one count: the first
  // becomes "proxy 2", the second "proxy 3". "Block" differs from "block" in case alone and keeps
  // its name.
  for (const char* name : {"proxy", "auto", "direct", "block", "dns-out", "proxy", "Block"}) {
    links += std::string("trojan://p@h:1#") + name + "\n";
  }
  const json reply = convert(links, "sing-box");
  ASSERT_EQ(reply["success"], true);
  std::set<std::string> tags;
  const json output = json::parse(reply["output"].get<std::string>());
  for (const auto& o : output["outbounds"]) {
    // `insert` reports false for a tag already in the set, so a repeat fails and is printed.
    EXPECT_TRUE(tags.insert(o["tag"].get<std::string>()).second) << o["tag"];
  }
  EXPECT_EQ(names_of(reply["proxies"]),
            (std::vector<std::string>{"\"proxy 2\"", "\"auto 2\"", "\"direct 2\"", "\"block 2\"", "\"dns-out 2\"",
                                      "\"proxy 3\"", "\"Block\""}));
  // Other targets keep the names.
  EXPECT_EQ(convert(links, "clash-meta")["proxies"][0]["name"], "proxy");
}

TEST(ConverterConvert, ShadowrocketLinksReadBack) {
  const json reply = convert(fixture_links(), "shadowrocket");
  ASSERT_EQ(reply["success"], true);
  const std::string out = reply["output"];
  // The 8 is the length of "[Proxy]\n", so `begin` points at the first node line. The section runs
  // up to the next blank line and therefore holds no final line break.
  const auto begin = out.find("[Proxy]\n") + 8;
  std::string section = out.substr(begin, out.find("\n\n", begin) - begin);
  // What the link format keeps of each record; the rest it drops.
  const std::map<std::string, std::vector<std::string>> kept{
      {"ss", {"cipher", "password"}},
      {"vmess", {"uuid", "cipher", "network", "tls", "servername"}},
      {"trojan", {"password", "sni", "network", "ws-opts"}},
      {"vless", {"uuid", "network", "tls", "servername", "flow"}},
      {"hysteria2", {"password", "sni", "skip-cert-verify"}},
      {"tuic", {"uuid", "password", "sni", "congestion-controller"}},
  };
  std::size_t i = 0, start = 0;
  // The last line has no break after it: `find` gives npos, `min` turns that into the section's
  // size, and `start` then moves past the end and stops the loop.
  while (start <= section.size()) {
    const auto nl = std::min(section.find('\n', start), section.size());
    const auto back = converter_proxy_from_line(section.substr(start, nl - start));
    ASSERT_TRUE(back) << section.substr(start, nl - start);
    // Lines and records are matched by position, which works because this target writes every
    // fixture node, in order.
    const json& original = reply["proxies"][i++];
    for (const char* key : {"name", "type", "server", "port"}) EXPECT_EQ((*back)[key], original[key]) << key;
    // `at` throws on a type missing from the table, so a new node type in the fixture needs an
    // entry in `kept`.
    for (const auto& key : kept.at(original["type"])) {
      // Fields the original lacks are skipped. Extra fields in the record read back are not
      // checked.
      if (original.contains(key)) {
        EXPECT_EQ((*back)[key], original[key]) << original["name"] << " " << key;
      }
    }
    start = nl + 1;
  }
  // Without the total, a section cut short would pass with too few nodes compared.
  EXPECT_EQ(i, 8u);
}

// Each input here breaks more than one rule or sits right at a stage, so the message tells which
// check ran first: target, template, filter, then the nodes that are left.
TEST(ConverterConvert, RefusalsInOrder) {
  const std::string links = fixture_links();
  // The target is refused before the source is read, hence an input count of 0 although the text
  // holds eight nodes.
  EXPECT_EQ(convert(links, "v2ray"), J(R"({"errorMessage":"Brask 暂不支持转换为 v2ray","inputProxyCount":0,
                                             "output":"","outputProxyCount":0,"success":false})"));
  // Target names are matched exactly: neither another case nor a leading space is forgiven. In the
  // second call the unknown template goes unreported because the target is checked first.
  EXPECT_EQ(convert(links, "Clash")["errorMessage"], "Brask 暂不支持转换为 Clash");
  EXPECT_EQ(convert(links, " clash", std::nullopt, std::nullopt, "nope")["errorMessage"],
            "Brask 暂不支持转换为  clash");
  // The filter is broken too, but the missing template is reported first, with the spaces around
  // its id removed.
  EXPECT_EQ(convert(links, "surge", "[", std::nullopt, " nope ")["errorMessage"], "模板不存在: nope");
  // By the time the filter is compiled the nodes have been read, so the count is already 8. The
  // message itself is left open; it just must not be empty.
  const json bad_filter = convert(links, "surge", "[");
  EXPECT_EQ(bad_filter["success"], false);
  EXPECT_EQ(bad_filter["inputProxyCount"], 8);
  EXPECT_NE(bad_filter["errorMessage"], "");
  // A filter that matches nothing gives the same message as a source without nodes.
  EXPECT_EQ(convert(links, "surge", "^nothing$")["errorMessage"], "未检测到有效的代理节点");
  EXPECT_EQ(convert("no nodes here"), J(R"({"errorMessage":"未检测到有效的代理节点","inputProxyCount":0,
                                            "output":"","outputProxyCount":0,"success":false})"));
  // Here the one node was read, so the input count is 1, but Surge has no form for vless and
  // nothing remains to write.
  EXPECT_EQ(
      convert("vless://id@h:1#V", "surge"),
      J(R"({"errorMessage":"没有可转换为 Surge 的代理节点","inputProxyCount":1,"output":"","outputProxyCount":0,"success":false})"));
}

TEST(ConverterConvert, FilterNamesAndCounts) {
  std::string links;
  const char* names[] = {"HK-01", "JP-01", "Premium hk 01", "Ünïcode",   "A",     "A",
                         "A",     "A 2",   "%20%20%20",     "%20%20%20", "Proxy", "Auto"};
  const char* types[] = {"trojan://p@h:1#", "vless://id@h:1#"};
  // Nodes 1 and 4, "JP-01" and the first "A", are made vless so that Surge has something to leave
  // out.
  for (std::size_t i = 0; i < std::size(names); ++i)
    links += std::string(types[i == 1 || i == 4 ? 1 : 0]) + names[i] + "\n";
  links += "trojan://p@h:0#Zero\n" + vmess_link(J(R"({"add":"v","port":70000,"ps":"Big"})"));

  // The filter is trimmed and ignores case, so " hk " finds "HK-01" and "Premium hk 01". The input
  // count is taken before filtering and port checks: 12 named links plus the two with bad ports.
  json r = convert(links, "surge", " hk ");
  EXPECT_EQ(r["inputProxyCount"], 14);
  EXPECT_EQ(r["outputProxyCount"], 2);
  EXPECT_EQ(names_of(r["proxies"]), (std::vector<std::string>{"\"HK-01\"", "\"Premium hk 01\""}));
  // Ignoring case has to work beyond ASCII as well.
  EXPECT_EQ(names_of(convert(links, "surge", "üNÏ")["proxies"]), (std::vector<std::string>{"\"Ünïcode\""}));

  // A blank filter counts as no filter.
  r = convert(links, "surge", "   ");
  EXPECT_EQ(r["inputProxyCount"], 14);
  EXPECT_EQ(r["outputProxyCount"], 12);  // port 0 and 70000 dropped
  // The three "A" nodes become "A", "A 2" and "A 3", so the node really called "A 2" turns into "A
  // 2 2". A blank name starts from "Proxy", which is reserved: the two blanks take "Proxy 2" and
  // "Proxy 3", leaving "Proxy 4" for the node that carried the name itself.
  EXPECT_EQ(
      names_of(r["proxies"]),
      (std::vector<std::string>{"\"HK-01\"", "\"JP-01\"", "\"Premium hk 01\"", "\"Ünïcode\"", "\"A\"", "\"A 2\"",
                                "\"A 3\"", "\"A 2 2\"", "\"Proxy 2\"", "\"Proxy 3\"", "\"Proxy 4\"", "\"Auto 2\""}));
  // Surge leaves out the two vless nodes: 10 proxy lines.
  const auto& surge = r["output"].get_ref<const std::string&>();
  // 14 lines with one node make 13 breaks, and the nine further nodes add one each, 22 in all.
  EXPECT_EQ(std::count(surge.begin(), surge.end(), '\n'), 13 + 9);

  // Entries without a text name stay unnamed; with a filter they are dropped.
  const std::string list =
      "- {name: A, type: ss, server: s, port: 1}\n- {type: ss, server: s, port: 2}\n"
      "- {type: ss, server: s, port: 3}\n- plain text\n";
  r = convert(list);
  EXPECT_EQ(r["outputProxyCount"], 4);
  // The last entry is plain text and has no name either. It passes through to the YAML unchanged.
  EXPECT_EQ(names_of(r["proxies"]), (std::vector<std::string>{"\"A\"", "-", "-", "-"}));
  EXPECT_EQ(yaml(r["output"])["proxies"][3], "plain text");
  // "." matches any name that is not empty, so one node is left, the only one with a name.
  EXPECT_EQ(convert(list, std::nullopt, ".")["outputProxyCount"], 1);
}

TEST(ConverterConvert, OptionsAndTemplates) {
  const std::string link = "trojan://p@h:1#A";
  // Returns the single node as the options left it, before it is turned into sing-box form.
  auto first = [&](std::optional<json> options) {
    return convert(link, "sing-box", std::nullopt, options)["proxies"][0];
  };
  // Options that are absent leave the node alone. Once options are given, even as `{}` or as
  // something that is not an object, UDP is switched on unless `enableUdp` is false.
  EXPECT_FALSE(first(std::nullopt).contains("udp"));
  EXPECT_EQ(first(J("{}"))["udp"], true);
  EXPECT_EQ(first(J("5"))["udp"], true);
  EXPECT_EQ(first(J(R"({"enableUdp":false})"))["udp"], false);
  // "no" is not a boolean, so `enableUdp` falls back to its default of true rather than counting
  // as a refusal.
  EXPECT_EQ(
      first(J(R"({"enableUdp":"no","enableTcpFastOpen":true,"skipCertVerify":true})")),
      J(R"({"name":"A","password":"p","port":1,"server":"h","skip-cert-verify":true,"tfo":true,"type":"trojan","udp":true})"));
  // The longer key wins as soon as it is present. Its "yes" is not a boolean true, so the field is
  // not set, and the shorter key's true is not consulted.
  EXPECT_FALSE(first(J(R"({"skipCertificateVerify":"yes","skipCertVerify":true})")).contains("skip-cert-verify"));
  EXPECT_EQ(first(J(R"({"skipCertificateVerify":true})"))["skip-cert-verify"], true);

  const json plain = convert(link);
  // The template id is trimmed before the lookup. This template adds its id and name to the reply
  // and leaves the output as it was.
  const json with = convert(link, std::nullopt, std::nullopt, std::nullopt, " mihomo-default ");
  EXPECT_EQ(with["templateId"], "mihomo-default");
  EXPECT_EQ(with["templateName"], "Mihomo 默认模板");
  EXPECT_EQ(with["output"], plain["output"]);
  EXPECT_EQ(convert(link, std::nullopt, std::nullopt, std::nullopt, "  ")["templateId"], nullptr);

  // Requests: `content` wins over `input` even when not a text; plain convert ignores templateId.
  EXPECT_EQ(converter_convert_request(J(R"({"content":5,"input":"trojan://p@h:1#A"})"), false)["errorMessage"],
            "未检测到有效的代理节点");
  // The second argument decides whether `templateId` counts: the same unknown id is ignored with
  // false and refused with true.
  EXPECT_EQ(converter_convert_request(J(R"({"input":"trojan://p@h:1#A","templateId":"x"})"), false)["success"], true);
  EXPECT_EQ(converter_convert_request(J(R"({"input":"trojan://p@h:1#A","templateId":"x"})"), true)["errorMessage"],
            "模板不存在: x");
  // A request that is not an object is treated like one without any source text.
  EXPECT_EQ(converter_convert_request(J("[1]"), false)["errorMessage"], "未检测到有效的代理节点");
  // An object that already has a `success` field is returned as it is, while a value that is not
  // an object is wrapped under `value`.
  EXPECT_EQ(success(J(R"({"success":false})")), J(R"({"success":false})"));
  EXPECT_EQ(success(J("[1]")), J(R"({"success":true,"value":[1]})"));
}

TEST(ConverterSettings, RulesAndTemplates) {
  // The defaults are compared as dumped text, which fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(quorvi::base::json_text::dump(converter_default_settings()),
            R"({"autoStart":false,"port":59999,"userAgent":"Quorvi-Converter/1.0"})");
  struct Case {
    const char* settings;
    int port;
    const char* ua;
  };
  // A port must be a whole JSON number from 1 to 65535; the text "8080" is refused although nodes
  // may give their port as text. A User-Agent must be text that is not blank, and is then kept
  // with its spaces. Both settings fall back on their own: a bad port does not reset the
  // User-Agent, nor the other way round.
  const Case cases[] = {
      {R"({"autoStart":true})", 59999, "Quorvi-Converter/1.0"},
      {R"({"port":0,"userAgent":"   "})", 59999, "Quorvi-Converter/1.0"},
      {R"({"port":65536})", 59999, "Quorvi-Converter/1.0"},
      {R"({"port":-1})", 59999, "Quorvi-Converter/1.0"},
      {R"({"port":8080.5})", 59999, "Quorvi-Converter/1.0"},
      {R"({"port":"8080"})", 59999, "Quorvi-Converter/1.0"},
      {R"({"port":1,"userAgent":" ua "})", 1, " ua "},
      {R"({"port":65535,"userAgent":5})", 65535, "Quorvi-Converter/1.0"},
      {R"("text")", 59999, "Quorvi-Converter/1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converter_port_from(J(c.settings)), c.port) << c.settings;
    EXPECT_EQ(converter_user_agent(J(c.settings)), c.ua) << c.settings;
  }
  EXPECT_EQ(converter_templates().size(), 1u);
  EXPECT_EQ(converter_template("mihomo-default"), converter_templates()[0]);
  EXPECT_EQ(converter_template("mihomo-default")["target"], "mihomo");
  // An unknown id is not an error here: it gives an entry that uses the id as its name. The id is
  // not trimmed either, so a leading space already makes it unknown, unlike in a conversion
  // request.
  EXPECT_EQ(converter_template("custom"), J(R"({"id":"custom","name":"custom"})"));
  EXPECT_EQ(converter_template(" mihomo-default")["name"], " mihomo-default");
}
