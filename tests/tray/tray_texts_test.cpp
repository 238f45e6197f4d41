// The tray's texts, labels, id codec, snapshot rules, configuration submenu and icon
// choice: unit tables in process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recording_app.hpp"
#include "tray/menu.hpp"
#include "tray/snapshot.hpp"
#include "tray/texts.hpp"
#include "tray/tray.hpp"

using nlohmann::json;
using namespace quorvi;
using namespace quorvi::tray;
using texts::TrayLocale;

namespace {

// The flag selects Chinese. The Chinese text is also the lookup key, so kZh hands its input back
// while kEn searches the English table for it.
const TrayLocale kEn(false);
const TrayLocale kZh(true);

TEST(TrayTexts, LanguageIsChineseOnlyForALowerCaseZhPrefix) {
  // The values are JSON rather than strings because the language may hold a value of another type.
  // A number or null then means English instead of an error, and so does "z", which is shorter
  // than the prefix.
  const std::pair<json, bool> cases[] = {{"zh-CN", true},  {"zh-TW", true},  {"zh", true},
                                         {"ZH-CN", false}, {"z", false},     {"", false},
                                         {5, false},       {"en-US", false}, {nullptr, false}};
  for (const auto& [value, chinese] : cases) {
    EXPECT_EQ(TrayLocale::from_language(value).chinese(), chinese) << value;
  }
}

TEST(TrayTexts, EnglishLooksUpTheTableAndFallsBackToTheSource) {
  EXPECT_EQ(kEn.text("代理组"), "Proxy groups");
  EXPECT_EQ(kEn.text("没有这个"), "没有这个");
  EXPECT_EQ(kZh.text("代理组"), "代理组");
  // The template is translated first and filled in afterwards, so the full-width colon of the
  // source becomes ": " in English. With no argument to use, the placeholder stays visible.
  EXPECT_EQ(kEn.format("TUN：{}", {}), "TUN: {}");
  EXPECT_EQ(kZh.format("TUN：{}", {}), "TUN：{}");
  // One placeholder takes one argument; the surplus "extra" is dropped without an error.
  EXPECT_EQ(kEn.format("TUN：{}", {"On", "extra"}), "TUN: On");
  // An argument holding "{}" is not expanded again.
  EXPECT_EQ(kEn.format("核心：{}", {"{}"}), "Core: {}");
  // Arguments fill the placeholders from left to right and are not translated themselves, so
  // callers must pass words such as "Off" already in the right language.
  EXPECT_EQ(kEn.format("Quorvi · {} · 核心 {} · 代理 {} · TUN {}", {"HK-01", "Sidecar", "Off", "On"}),
            "Quorvi · HK-01 · Core Sidecar · Proxy Off · TUN On");
}

TEST(TrayTexts, IdCodecKeepsTheUnreservedSetAndRoundTrips) {
  // Encoding works on UTF-8 bytes, not characters: 节 is the three bytes E8 8A 82, each written as
  // one upper-case escape. A space becomes %20, not "+".
  EXPECT_EQ(texts::encode_id_part("节点 A"), "%E8%8A%82%E7%82%B9%20A");
  EXPECT_EQ(texts::encode_id_part("Auto_Select"), "Auto_Select");
  // A colon has to be escaped because menu ids put one between the action and its argument, as in
  // "switch-config:" further down. The hyphen and the dot stay readable.
  EXPECT_EQ(texts::encode_id_part("quorvi-db://Work.yaml"), "quorvi-db%3A%2F%2FWork.yaml");
  EXPECT_EQ(texts::encode_id_part(""), "");
  for (const std::string& name :
       std::vector<std::string>{"A&B_C", "a::b", "line\nbreak", "🚀 HK", std::string(60, 'x'), "100%"}) {
    EXPECT_EQ(texts::decode_id_part(texts::encode_id_part(name)).value(), name);
  }
  // Decoding is lenient: lower-case hex digits count, an escape that is cut short or not hex is
  // copied as it stands, and "+" does not turn into a space.
  const std::pair<std::string, std::string> decoded[] = {{"%e8%8a%82", "节"}, {"%ZZ", "%ZZ"}, {"a%4", "a%4"},
                                                         {"a+b", "a+b"},      {"%", "%"},     {"%2", "%2"}};
  for (const auto& [in, out] : decoded) EXPECT_EQ(texts::decode_id_part(in).value(), out) << in;
  // Here the escapes are well formed but the resulting bytes are not UTF-8: FF never occurs in it,
  // and E8 8A lacks the third byte of its character. Such a part gives no value at all.
  EXPECT_FALSE(texts::decode_id_part("%FF").has_value());
  EXPECT_FALSE(texts::decode_id_part("%E8%8A").has_value());
}

TEST(TrayTexts, LabelsAreEscapedFlattenedTrimmedAndCut) {
  struct Case {
    std::string text, fallback;
    // Counts characters, not bytes, and leaves out the appended "...". With 4, the eight-character
    // Chinese name keeps 节点名称, which is 12 bytes, and then gets the dots.
    std::size_t max;
    std::string expected;
  };
  // Each line-break character becomes its own space, so CR LF leaves two. The fallback is used
  // exactly as given, neither trimmed nor escaped. Escaping comes before the cut: 47 x, "&&" and y
  // make 50 characters, and the first 48 end in a single "&".
  const Case cases[] = {
      {"A&B\nC", "F", 48, "A&&B C"},
      {"A\r\nB", "F", 48, "A  B"},
      {"   ", "  fallback&  ", 48, "  fallback&  "},
      {std::string(60, 'x'), "F", 48, std::string(48, 'x') + "..."},
      {std::string(48, 'x'), "F", 48, std::string(48, 'x')},
      // The doubled "&" counts, so the cut may fall between its two halves.
      {std::string(47, 'x') + "&y", "F", 48, std::string(47, 'x') + "&..."},
      {"节点名称很长很长", "F", 4, "节点名称..."},
      {"\u3000 HK \u00a0", "F", 48, "HK"},
  };
  for (const auto& c : cases) EXPECT_EQ(texts::clean_label(c.text, c.fallback, c.max), c.expected) << c.text;
}

TEST(TrayTexts, SelectorLikeTypes) {
  // Letter case, spaces, tabs, hyphens and underscores make no difference. The last entry ends in
  // U+212A, the Kelvin sign, whose lower-case form is the plain letter k, so folding only ASCII
  // letters would miss it.
  for (const char* yes : {"URLTest", "url-test", "Load Balance", "load_balance", "SELECTOR", "Relay", "smart",
                          "Fall\tBack", "FALLBAC\u212A"}) {
    EXPECT_TRUE(texts::is_selector_like(yes)) << yes;
  }
  // The whole type has to match: "Select" is only the start of a known type, and "url test x" has
  // something left over after one.
  for (const char* no : {"Select", "Direct", "Shadowsocks", "", "url test x"}) {
    EXPECT_FALSE(texts::is_selector_like(no)) << no;
  }
}

// --- Snapshot rules -----------------------------------------------------------------

json group(const char* type, std::vector<std::string> all, std::optional<std::string> now = std::nullopt) {
  json g{{"type", type}, {"all", all}};
  // Without a selection the key is left out altogether, which is not the same input as an empty or
  // null `now`.
  if (now) g["now"] = *now;
  return g;
}

// The delay is JSON so that tests can pass values of the wrong type. Without one the node has no
// `history` key at all, as opposed to an empty list.
json node(std::optional<json> delay = std::nullopt, const char* type = "Shadowsocks") {
  json n{{"type", type}};
  if (delay) n["history"] = json::array({json{{"delay", *delay}}});
  return n;
}

snapshot::ProxyMap world() {
  // The entries sit below `data` and then `proxies` here, whereas the reader test further down
  // passes bodies without the outer `data` level.
  return snapshot::proxy_map(json{{"data",
                                   {{"proxies",
                                     {{"HK-01", node(123)},
                                      {"US-02", node(0)},
                                      {"JP-03", node()},
                                      {"Auto", group("URLTest", {"HK-01", "US-02"}, "HK-01")},
                                      {"PROXY", group("Selector", {"HK-01", "US-02", "Auto"}, "HK-01")},
                                      {"GLOBAL", group("Selector", {"DIRECT", "PROXY", "HK-01"}, "PROXY")},
                                      {"DIRECT", node(std::nullopt, "Direct")},
                                      {"REJECT", node(std::nullopt, "Reject")}}}}}});
}

std::vector<std::string> names(const snapshot::TrayProxySnapshot& s) {
  std::vector<std::string> out;
  for (const auto& g : s.groups) out.push_back(g.name);
  return out;
}

TEST(TraySnapshot, ModeChoosesTheGroupsAndTheConfigurationOrdersThem) {
  // PROXY itself lists HK-01, US-02, Auto. The order moves US-02 to the front, "Gone" drops out
  // because no such proxy exists, and Auto, which the order does not mention, follows at the end:
  // three nodes. An empty member list, as for Auto, is allowed.
  const snapshot::GroupOrder order = {{"PROXY", {"US-02", "HK-01", "Gone"}}, {"Auto", {}}};
  auto rule = snapshot::build_tray_proxy_snapshot("rule", world(), order);
  EXPECT_EQ(names(rule), (std::vector<std::string>{"PROXY", "Auto"}));
  ASSERT_EQ(rule.groups[0].nodes.size(), 3u);
  EXPECT_EQ(rule.groups[0].nodes[0].name, "US-02");  // configuration order first
  // A recorded delay of 0 is kept as 0 and not turned into a missing value.
  EXPECT_EQ(rule.groups[0].nodes[0].delay, 0);
  EXPECT_EQ(rule.groups[0].nodes[1].delay, 123);
  EXPECT_TRUE(rule.groups[0].nodes[2].is_group);
  EXPECT_EQ(rule.current_node, "HK-01");

  auto global = snapshot::build_tray_proxy_snapshot("global", world(), order);
  EXPECT_EQ(names(global), std::vector<std::string>{"GLOBAL"});
  // GLOBAL selects a group here. The name of that group is reported as it is, without following it
  // down to HK-01.
  EXPECT_EQ(global.current_node, "PROXY");
  // Any other mode keeps GLOBAL, after the listed groups.
  EXPECT_EQ(names(snapshot::build_tray_proxy_snapshot("script", world(), order)),
            (std::vector<std::string>{"PROXY", "Auto", "GLOBAL"}));
}

TEST(TraySnapshot, TwelveNamesAreConsideredAndFortyNodesBeforeMissingOnesDrop) {
  snapshot::ProxyMap map;
  snapshot::GroupOrder order;
  std::vector<std::string> members;
  for (int i = 0; i < 60; ++i) members.push_back("n" + std::to_string(i));
  // Even numbers from 0 to 38 make 20 nodes, all of them among the first 40 of the 60 member
  // names.
  for (int i = 0; i < 40; i += 2) map.emplace("n" + std::to_string(i), node(i));  // only even members exist
  for (int g = 0; g < 20; ++g) {
    // Starting at 100 keeps each name at three digits, so that sorting by text and by number
    // agree.
    const std::string name = "G" + std::to_string(100 + g);
    // The second group's members exist nowhere: it yields no group but uses its place.
    map.emplace(name, group("select-or", g == 1 ? std::vector<std::string>{"missing"} : members));
    // Replaces the type passed to group() above with one that is_selector_like accepts; otherwise
    // the entries would not count as groups.
    map[name]["type"] = "Selector";
    order.push_back({name, {}});
  }
  auto s = snapshot::build_tray_proxy_snapshot("rule", map, order);
  // Twelve of the 20 names are looked at, G100 to G111. G101 has only a missing member and yields
  // nothing, and G112 does not move up into its place, which leaves 11.
  EXPECT_EQ(s.groups.size(), 11u);
  EXPECT_EQ(s.groups[0].nodes.size(), 20u);  // the first 40 names, of which 20 exist
  // None of these groups was given a `now`, so there is no node to report.
  EXPECT_FALSE(s.current_node.has_value());
}

TEST(TraySnapshot, DelaysMustBeWholeNumbersWithinSixtyFourBits) {
  // Negative numbers pass. The largest signed 64-bit value is kept, while 18446744073709551615
  // does not fit and must give no delay rather than wrap round to -1. A fraction is not rounded,
  // and a numeric string is not converted.
  const std::pair<json, std::optional<std::int64_t>> cases[] = {{0, 0},
                                                                {-1, -1},
                                                                {120.5, std::nullopt},
                                                                {"5", std::nullopt},
                                                                {9223372036854775807LL, 9223372036854775807LL},
                                                                {18446744073709551615ULL, std::nullopt}};
  for (const auto& [delay, expected] : cases) {
    // The order passed below is empty, so the group has to be found from the map alone. The node
    // stays in the list even when its delay is rejected.
    snapshot::ProxyMap map{{"G", group("Selector", {"a"})}, {"a", node(delay)}};
    auto s = snapshot::build_tray_proxy_snapshot("rule", map, {});
    ASSERT_EQ(s.groups.size(), 1u);
    EXPECT_EQ(s.groups[0].nodes[0].delay, expected) << delay;
  }
}

// The reader that keeps only the menu's fields gives the snapshot the whole parse gives,
// whatever shape the body has.
TEST(TraySnapshot, TheBodyReaderGivesTheSnapshotOfTheWholeParse) {
  // A later duplicate replaces the earlier object as a whole instead of merging with it. In the
  // second body PROXY ends up as a Fallback with members b, a and one delay of 4, and nothing of
  // its earlier copies, such as `now`, may survive in the view.
  const char* bodies[] = {
      R"({"proxies":{"PROXY":{"type":"Selector","all":["a","b",3,"G2"],"now":"b","extra":{"type":"URLTest","all":["x"]}},
          "G2":{"type":"URLTest","all":["a"],"now":"","history":[{"delay":7}]},
          "GLOBAL":{"type":"Selector","all":["PROXY","G2"],"now":"PROXY"},
          "a":{"type":"Shadowsocks","history":[{"delay":1},{"delay":120}],"alive":true,"udp":false},
          "b":{"type":"Vmess","history":[{"delay":5},{"time":"t"}]},
          "c":{"type":"Trojan","history":[{"delay":5},{"delay":2.5}]},
          "d":{"type":"Trojan","history":[{"delay":5},[1]],"now":7},
          "e":{"type":"Trojan","history":[{"delay":{"ms":5}}]},
          "big":{"type":"Direct","history":[{"delay":18446744073709551615}]}}})",
      // Later duplicates replace earlier ones, at every level.
      R"({"proxies":{"PROXY":{"type":"Selector","all":["a"],"now":"a"}},
          "proxies":{"PROXY":{"type":"Selector","all":["a","b"],"all":"none","now":"b","now":null},
                     "PROXY":{"type":"Direct","type":"Fallback","all":["b","a"],"history":"x","history":[{"delay":4}]},
                     "a":{"history":[{"delay":1,"delay":"no"}]},"a":{"history":[{"delay":"no","delay":9}]},
                     "b":"not an object","b":{"type":"Vless"}}})",
      // Odd shapes: entries that are not objects, and no proxies object at all.
      R"({"proxies":{"PROXY":{"type":"Selector","all":["a","b"]},"a":[1,2],"b":null}})",
      R"({"PROXY":{"type":"Selector","all":["a"],"now":"a"},"a":{"type":"Http","history":[{"delay":3}]}})",
      R"({"proxies":{"PROXY":{"type":"Selector","all":["a"]}},"proxies":"gone","a":{"type":"Http"}})",
      R"({"proxies":{"PROXY":{"type":"Selector","all":["a"]}},"a":{}})",
  };
  // Puts G2 before PROXY and b before a, unlike the first body, so the comparison covers
  // reordering as well.
  const snapshot::GroupOrder order = {{"G2", {"a"}}, {"PROXY", {"b", "a"}}};
  for (const char* body : bodies) {
    // The full parse is the reference, so no expected snapshots are written out. It throws on
    // malformed text, which is why broken bodies are checked separately after the loop.
    const json whole = json::parse(body);
    const json viewed = snapshot::tray_proxies_view(body);
    ASSERT_FALSE(viewed.is_discarded()) << body;
    for (const char* mode : {"rule", "global", "script"}) {
      EXPECT_EQ(snapshot::build_tray_proxy_snapshot(mode, snapshot::proxy_map(viewed), order),
                snapshot::build_tray_proxy_snapshot(mode, snapshot::proxy_map(whole), order))
          << mode << " " << body;
    }
  }
  // A body that breaks off must be reported as discarded, not answered with the entries read up to
  // that point.
  EXPECT_TRUE(snapshot::tray_proxies_view(R"({"proxies":{"a":)").is_discarded());
  EXPECT_TRUE(snapshot::tray_proxies_view("not json").is_discarded());
}

TEST(TraySnapshot, ChangeTestIgnoresNodeNamesDelaysAndMarkers) {
  auto base = snapshot::build_tray_proxy_snapshot("rule", world(), {});
  // With no earlier snapshot to compare against, the first one always counts as a change.
  EXPECT_TRUE(snapshot::snapshot_changed(std::nullopt, base));
  auto same_shape = base;
  same_shape.groups[0].nodes[0].name = "renamed";
  same_shape.groups[0].nodes[0].delay = 999;
  same_shape.groups[0].nodes[0].is_group = !same_shape.groups[0].nodes[0].is_group;
  EXPECT_FALSE(snapshot::snapshot_changed(base, same_shape));
  auto other_now = base;
  // Both groups in rule mode start with HK-01 selected, so US-02 is a real change whichever of
  // them comes first.
  other_now.groups[0].now = "US-02";
  EXPECT_TRUE(snapshot::snapshot_changed(base, other_now));
  auto other_mode = base;
  other_mode.mode = "global";
  EXPECT_TRUE(snapshot::snapshot_changed(base, other_mode));
}

TEST(TraySnapshot, ConfigurationOrderTrimsNamesAndMembers) {
  const json config = json::parse(R"({"proxy-groups":[
      {"name":"  PROXY ","proxies":[" HK-01 ","",3,"US-02"]},
      {"name":"  ","proxies":["x"]},
      {"name":"Auto"},
      {"name":"PROXY","proxies":"nope"}]})");
  // Blank and non-string members are skipped, and so is a group whose name is blank. A missing or
  // non-array `proxies` gives an empty list but keeps the group, and a repeated name stays as a
  // second entry instead of being merged.
  const snapshot::GroupOrder expected = {{"PROXY", {"HK-01", "US-02"}}, {"Auto", {}}, {"PROXY", {}}};
  EXPECT_EQ(snapshot::group_order_from_config(config), expected);
}

// --- Configuration submenu ------------------------------------------------------------

std::vector<profiles::SubscriptionMeta> profiles_named(int count) {
  std::vector<profiles::SubscriptionMeta> out;
  for (int i = 0; i < count; ++i) {
    profiles::SubscriptionMeta m;
    m.name = "P" + std::to_string(i);
    m.path = "/p/" + std::to_string(i) + ".yaml";
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> texts_of(const TrayMenuItem& menu) {
  std::vector<std::string> out;
  for (const auto& c : menu.children) out.push_back(c.kind == TrayMenuItem::Kind::separator ? "---" : c.text);
  return out;
}

TEST(TrayConfigMenu, EmptyErrorCurrentAndMoreLines) {
  using Profiles = Result<std::vector<profiles::SubscriptionMeta>>;
  // A default-made result is a successful read that found no profiles, which is worded differently
  // from the failed read checked next.
  EXPECT_EQ(texts_of(menu::build_tray_config_menu(kZh, Profiles{}, std::nullopt)),
            std::vector<std::string>{"暂无配置"});
  EXPECT_EQ(texts_of(menu::build_tray_config_menu(kEn, Profiles(std::unexpected("disk gone")), "/p/1.yaml")),
            std::vector<std::string>{"Failed to read configurations: disk gone"});

  // The menu shows 24 profiles and one closing line for the rest: 30 - 24 = 6 more, 25 rows in
  // all. The current one is found by its path, not its name.
  auto thirty = menu::build_tray_config_menu(kEn, Profiles(profiles_named(30)), "/p/3.yaml");
  ASSERT_EQ(thirty.children.size(), 25u);
  EXPECT_EQ(thirty.children[3].text, "✓ P3");
  EXPECT_EQ(thirty.children[24].text, "6 more configurations; see Configuration Management");
  EXPECT_FALSE(thirty.children[24].enabled);
  // The 28th is current: it matches a profile, so nothing is marked and nothing is added.
  auto late = menu::build_tray_config_menu(kEn, Profiles(profiles_named(30)), "/p/27.yaml");
  EXPECT_EQ(late.children.size(), 25u);
  for (const auto& c : late.children) EXPECT_FALSE(c.text.starts_with("✓")) << c.text;

  // A current path that matches no profile is put first under its file name, with the mark and a
  // separator before the list.
  auto outside = menu::build_tray_config_menu(kEn, Profiles(profiles_named(1)), "/elsewhere/mine.yaml");
  EXPECT_EQ(texts_of(outside), (std::vector<std::string>{"✓ mine.yaml", "---", "P0"}));
  // The id carries the whole encoded path, since the visible file name alone would not identify
  // the file.
  EXPECT_EQ(outside.children[0].id, "switch-config:%2Felsewhere%2Fmine.yaml");

  auto blanks = profiles_named(25);
  // Profiles with a blank path get no row but still use up the 24 places. P24 is therefore only
  // counted, 25 - 24 = 1, and with no profile row made, the "No configurations" line appears as
  // well.
  for (int i = 0; i < 24; ++i) blanks[static_cast<std::size_t>(i)].path = "  ";
  EXPECT_EQ(texts_of(menu::build_tray_config_menu(kEn, Profiles(blanks), std::nullopt)),
            (std::vector<std::string>{"1 more configurations; see Configuration Management", "No configurations"}));
}

// --- Icon -----------------------------------------------------------------------------

TEST(TrayIcon, BrokenBytesFallBackAndNothingDecodableLeavesTheApplicationIcon) {
  // The full qualification is needed: the using directives at the top make two things named `tray`
  // visible, so the short form would be ambiguous.
  const std::string good(quorvi::tray::tray::fallback_icon_png());
  EXPECT_TRUE(quorvi::tray::tray::png_decodes(good));
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;  // breaks a checksum
  // The closing IEND chunk of a PNG takes 12 bytes, so dropping 20 also cuts into the chunk before
  // it.
  const std::string truncated = good.substr(0, good.size() - 20);
  EXPECT_EQ(quorvi::tray::tray::choose_icon(good, "x"), good);
  EXPECT_EQ(quorvi::tray::tray::choose_icon(flipped, good), good);
  EXPECT_EQ(quorvi::tray::tray::choose_icon(truncated, good), good);
  // An empty result means that neither candidate decodes. Callers have to treat it as "no icon
  // given", not as image data.
  EXPECT_EQ(quorvi::tray::tray::choose_icon("not a png", "neither"), "");
}

// --- Stale applies ---------------------------------------------------------------------------

TEST(TrayApply, AnOlderBuildNeverOverwritesANewerOne) {
  recording::RecordingApp app;
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = "first";
  spec.build = 1;
  ASSERT_TRUE(app.tray_create(spec));
  TrayMenuItem newer{TrayMenuItem::Kind::item, "new", "new", true, false, {}};
  TrayMenuItem older{TrayMenuItem::Kind::item, "old", "old", true, false, {}};
  ASSERT_TRUE(app.tray_set_menu("main", {newer}, 3));
  // Has the same build number as the menu just set and must still be applied: only a lower number
  // is stale.
  ASSERT_TRUE(app.tray_set_tooltip("main", "three", 3));
  // A stale call still reports success, so the caller cannot tell from the result that it was
  // skipped; the checks on `shown` prove that it was.
  ASSERT_TRUE(app.tray_set_menu("main", {older}, 2));
  ASSERT_TRUE(app.tray_set_tooltip("main", "two", 2));
  auto shown = app.tray("main");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->spec.menu.at(0).id, "new");
  EXPECT_EQ(shown->spec.tooltip, "three");
  EXPECT_EQ(shown->applied, 1u);
}

}  // namespace
