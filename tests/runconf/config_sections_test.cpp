// Section access: the hosts list, the geodata address normaliser and the recognition
// of geodata patches among controller requests.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "runconf/config_readers.hpp"
#include "runconf/config_sections.hpp"
#include "runconf/overrides.hpp"
#include "profiles/profiles.hpp"
#include "recording_app.hpp"
#include "runconf/runtime_config.hpp"
#include "app/state.hpp"
#include "storage/storage.hpp"

namespace {

namespace cs = quorvi::runconf::config_sections;
using nlohmann::json;

TEST(HostsToMap, Entries) {
  // Names are trimmed first, so ` a.lan ` and `a.lan` are one key and the later value wins. An
  // entry without a value maps to an empty text. Blank names, names that are not text and list
  // items that are not objects are dropped.
  const json list = json::parse(
      R"([{"domain":" a.lan ","value":"1.1.1.1"},{"domain":"  ","value":1},{"domain":"a.lan","value":["x"]},"bare",{"domain":"b.lan"},{"domain":5}])");
  EXPECT_EQ(cs::hosts_to_map(list), json::parse(R"({"a.lan":["x"],"b.lan":""})"));
  // A mapping is already in the wanted form and passes through unchanged; any other scalar, as on
  // the next line, gives an empty mapping.
  EXPECT_EQ(cs::hosts_to_map(json{{"k", 1}}), (json{{"k", 1}}));
  EXPECT_EQ(cs::hosts_to_map("x"), json::object());
}

TEST(GeoxUrl, Normalised) {
  // `geoip` and `geo-ip` both end up as `geo-ip`. When both are present the value under `geoip`
  // wins, so the result holds "a" and not "b".
  EXPECT_EQ(cs::normalize_geox_url_patch(json{{"geo-ip", "b"}, {"geoip", "a"}, {"mmdb", "c"}, {"geosite", "s"}}),
            (json{{"geo-ip", "a"}, {"geo-site", "s"}, {"mmdb", "c"}}));
  // A value that is not an object has no keys to rename and is returned as it is.
  EXPECT_EQ(cs::normalize_geox_url_patch("x"), "x");
}

TEST(GeodataPatch, Recognition) {
  struct Case {
    // A path that is not blank decides alone: with `/configs` the differing URL is ignored. A
    // missing or blank path falls back to the URL, whose host and query are cut off before the
    // comparison.
    std::optional<std::string> path;
    const char* options;
    const char* expected;  // nullptr: none
  };
  // A match needs the PATCH method in any letter case, exactly `/configs` without a trailing
  // slash, and a body that is an object or a text holding one. An empty body is not a match, and
  // neither is a geodata key mixed with another setting such as `mode`, so mixed patches are not
  // treated as geodata patches.
  const Case cases[] = {
      {std::nullopt, R"({"method":"Patch","url":"http://127.0.0.1:9090/configs?x=1","body":"{\"geodataMode\":true}"})",
       R"({"geodataMode":true})"},
      {std::nullopt, R"({"method":"PATCH","url":"http://h/configs","body":{}})", nullptr},
      {std::nullopt, R"({"method":"PATCH","url":"http://h/configs","body":{"geodataMode":true,"mode":"rule"}})",
       nullptr},
      {std::string("/configs/"), R"({"method":"PATCH","body":{"geox-url":{}}})", nullptr},
      {std::string("/configs"), R"({"method":"patch","url":"http://h/other","body":{"geox-url":{}}})",
       R"({"geox-url":{}})"},
      {std::string("  "), R"({"method":"PATCH","url":"/configs","body":{"geo-auto-update":true}})",
       R"({"geo-auto-update":true})"},
      {std::nullopt, R"({"method":"PATCH","url":"http://127.0.0.1:9090","body":{"geoxUrl":{}}})", nullptr},
      {std::nullopt, R"({"method":"PUT","url":"/configs","body":{"geoxUrl":{}}})", nullptr},
      {std::nullopt, R"({"method":"PATCH","url":"/configs","body":"{bad"})", nullptr},
      {std::nullopt, R"({"method":"PATCH","url":"/configs"})", nullptr},
      {std::nullopt, R"({"method":5,"url":"/configs","body":{"geoxUrl":{}}})", nullptr},
      {std::nullopt, R"([1])", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = cs::geodata_config_patch_body(c.path, json::parse(c.options));
    if (c.expected) {
      ASSERT_TRUE(got) << c.options;
      // Both sides are parsed JSON, so spacing and key order play no part.
      EXPECT_EQ(*got, json::parse(c.expected)) << c.options;
    } else {
      EXPECT_FALSE(got) << c.options;
    }
  }
  // With neither a path nor options there is nothing to judge, which must give no value.
  EXPECT_FALSE(cs::geodata_config_patch_body(std::nullopt, std::nullopt));
}

}  // namespace

// --- Sections of stored profiles, and the two readers ------------------------------------

namespace {

namespace cr = quorvi::runconf::config_readers;

// A stored profile whose text is exactly `text` (written over a first valid text, so
// that lists, scalars and empty texts can be stored too; a text the store refuses, as
// one from an older version may be, goes into the row directly).
std::string stored_profile(const std::string& name, const std::string& text) {
  // The row has to exist before its text can be replaced, and this short mapping is a text the
  // store accepts.
  auto saved = quorvi::profiles::save_subscription(std::string("local:imported"), "a: 1\n", name, nullptr);
  EXPECT_TRUE(saved && saved->value("success", false)) << (saved ? saved->dump() : saved.error());
  // The path is composed from the name rather than taken from the reply, so the name passed in
  // must be the one the store uses.
  const std::string path = "quorvi-db://" + name + ".yaml";
  // The store's own rule picks the way in: an accepted text takes the normal save, and a refused
  // one continues below.
  if (!quorvi::profiles::profile_text_refusal(text)) {
    EXPECT_TRUE(quorvi::profiles::save_config_content(path, text));
    return path;
  }
  // The column holds encrypted text. Writing the plain text there would leave a row that the
  // normal read could not decrypt.
  auto cipher = quorvi::storage::encrypt_text(text);
  auto conn = quorvi::storage::db();
  EXPECT_TRUE(cipher && conn);
  auto st = conn->prepare("UPDATE subscriptions SET config_cipher = ?1 WHERE file_path = ?2");
  // The statement is prepared, bound and run in this order, and each step is tried only if the one
  // before succeeded.
  EXPECT_TRUE(st && st->bind_all(*cipher, path) && st->run());
  return path;
}

std::string text_of(const std::string& path) { return quorvi::profiles::config_content(path).value(); }

TEST(SectionAccess, EditsKeepOrder) {
  const std::string empty = stored_profile("Empty", "");
  // A section that is absent is reported as null with success, so a caller cannot tell it from a
  // section stored as null.
  EXPECT_EQ(cs::yaml_section(empty, "sniffer").value(), json::parse(R"({"config":null,"success":true})"));
  // An empty text has no root mapping yet; the save creates one around the new section.
  ASSERT_TRUE(cs::save_yaml_section_value(empty, "rules", json::array({"A"})));
  EXPECT_EQ(text_of(empty), "rules:\n  - A\n");

  // A list at the root cannot hold a named section, so saving one replaces the whole list with a
  // new mapping.
  const std::string list = stored_profile("List", "- a\n- b\n");
  ASSERT_TRUE(cs::save_yaml_section_value(list, "dns", json{{"enable", true}}));
  EXPECT_EQ(text_of(list), "dns:\n  enable: true\n");

  const std::string k = stored_profile("K", "mode: rule\nsecret: s\nport: 1\nproxies: []\nrules: [A]\n");
  // Null and an empty text both mean "remove this key". `foo` is not a key this call handles, so
  // it does not reach the text.
  ASSERT_TRUE(cs::save_kernel_yaml(k, json{{"secret", ""}, {"port", 2}, {"mode", nullptr}, {"foo", 1}}));
  // mode goes (rules takes its place), secret goes (proxies takes its place), port stays.
  EXPECT_EQ(text_of(k), "rules:\n  - A\nproxies: []\nport: 2\n");
  // An empty list acts as a patch without values. `port` is not in it and is removed, while
  // `rules` and `proxies` are outside the keys this call manages and stay.
  ASSERT_TRUE(cs::save_kernel_yaml(k, json::array()));
  EXPECT_EQ(text_of(k), "rules:\n  - A\nproxies: []\n");

  // Without a path the values do not come from a profile. `mode` has no value there and is left
  // out, while the empty `secret` is a value and is returned.
  EXPECT_EQ(cs::yaml_root_pick(std::nullopt, {"mixed-port", "mode", "secret"}).value(),
            json::parse(R"({"config":{"mixed-port":7890,"secret":""},"success":true})"));
  // A picked key that the profile lacks is omitted from the answer, unlike the null that
  // `yaml_section` gives.
  EXPECT_EQ(cs::yaml_root_pick(k, {"proxies", "mode"}).value(),
            json::parse(R"({"config":{"proxies":[]},"success":true})"));
  // Without a path the section is saved as a setting under its own name, and null is accepted as
  // its value; the next line reads it back.
  EXPECT_EQ(cs::yaml_save_section(std::nullopt, "rules", nullptr).value(), json::parse(R"({"success":true})"));
  EXPECT_TRUE(quorvi::storage::setting("rules", 1).value().is_null());
  EXPECT_EQ(cs::config_yaml("quorvi-db://Nope.yaml").error(), "配置不存在");
  // Saving to a path that is not stored fails with the same message as reading it, and does not
  // create the profile.
  EXPECT_EQ(cs::save_yaml_section_value("quorvi-db://Nope.yaml", "a", 1).error(), "配置不存在");
  // The text is not valid YAML. An edit has to parse it first, so the save fails and the stored
  // text must stay exactly as it was.
  const std::string bad = stored_profile("Bad", "a: [\n");
  EXPECT_FALSE(cs::save_kernel_yaml(bad, json::object()));
  EXPECT_EQ(text_of(bad), "a: [\n");
}

TEST(ConfigOrder, GroupsProvidersAndFallbacks) {
  // Without a path the answer is still a success, but it carries an empty group list and none of
  // the other fields.
  EXPECT_EQ(cr::parse_config_order(std::nullopt).value(), json::parse(R"({"data":{"proxyGroups":[]},"success":true})"));
  const std::string broken = stored_profile("Broken", "a: [\n");
  // Broken YAML is not reported as an error: the caller gets the path back and empty collections.
  EXPECT_EQ(cr::parse_config_order(broken).value()["data"], (json{{"configPath", broken},
                                                                  {"providerProxies", json::object()},
                                                                  {"proxies", json::array()},
                                                                  {"proxyGroups", json::array()},
                                                                  {"proxyProviders", json::array()},
                                                                  {"ruleProviders", json::array()}}));
  // Each entry tests one rule: names that are missing or not text, blank filters, members that are
  // not text, and provider names that are padded or empty.
  const std::string p = stored_profile("P",
                                       "proxies: [{name: a}, {name: ''}, {port: 1}]\n"
                                       "proxy-groups:\n"
                                       "  - {name: G, proxies: [A, 1, B], filter: '  ', icon: ''}\n"
                                       "  - {name: 5}\n"
                                       "  - {proxies: [A]}\n"
                                       "  - {name: H, type: url-test, include-all: true, exclude-filter: ' x '}\n"
                                       "proxy-providers: {' p1 ': {path: ./none.yaml}, '': {}}\n"
                                       "rule-providers: {r2: {}, r1: {}}\n");
  const json data = cr::parse_config_order(p).value()["data"];
  // An empty name is still a name and stays in the list; the proxy without the key is dropped.
  EXPECT_EQ(data["proxies"], json::array({"a", ""}));
  // The group named 5 and the one without a name are dropped, as is the member 1. A blank filter
  // becomes null and ` x ` is trimmed, but an empty icon stays empty instead of turning into null.
  // A missing type reads as `select`.
  EXPECT_EQ(data["proxyGroups"], json::parse(R"([
    {"excludeFilter":null,"filter":null,"hidden":false,"icon":"","includeAll":false,"includeAllProviders":false,"name":"G","proxies":["A","B"],"type":"select","use":[]},
    {"excludeFilter":"x","filter":null,"hidden":false,"icon":null,"includeAll":true,"includeAllProviders":false,"name":"H","proxies":[],"type":"url-test","use":[]}])"));
  // Read through the overrides, so mappings come back in key order.
  EXPECT_EQ(data["proxyProviders"], json::array({"p1"}));
  EXPECT_EQ(data["ruleProviders"], json::array({"r1", "r2"}));
}

// An enabled override's changes are in the orders, and the profile's own entries stay.
TEST(ConfigOrder, ReadsThroughAnEnabledOverride) {
  const std::string p = stored_profile("Overridden",
                                       "proxies: [{name: a}, {name: b}]\n"
                                       "proxy-groups:\n  - {name: G, proxies: [a]}\n");
  // The trailing `+` on the key appends to the profile's list, so G stays first and H follows.
  // Being enabled and global, the override needs no link to this profile.
  ASSERT_TRUE(quorvi::runconf::overrides::restore_backup_items({json{
      {"id", "more"}, {"enabled", true}, {"global", true}, {"content", "proxy-groups+: [{name: H, proxies: [b]}]"}}}));
  const json data = cr::parse_config_order(p).value()["data"];
  EXPECT_EQ(data["proxies"], json::array({"a", "b"}));
  ASSERT_EQ(data["proxyGroups"].size(), 2u) << data.dump();
  EXPECT_EQ(data["proxyGroups"][0]["name"], "G");
  EXPECT_EQ(data["proxyGroups"][1]["name"], "H");
  EXPECT_EQ(data["proxyGroups"][1]["proxies"], json::array({"b"}));
}

// Calls at once share a read of the same text; a changed text is read anew.
TEST(ConfigOrder, CallsAtOnceAllGetTheOrdersOfTheTextTheyRead) {
  // Three thousand proxies make the parse long enough for the calls below to overlap. The text
  // stops before the groups, so two versions can differ in their groups alone.
  std::string text = "proxies:\n";
  for (int i = 0; i < 3000; ++i) text += "  - {name: n" + std::to_string(i) + ", type: ss, server: s, port: 1}\n";
  const std::string path = stored_profile("Many", text + "proxy-groups:\n  - {name: G, proxies: [n1, n2]}\n");
  // One read with no other call running gives the answer the simultaneous calls must match.
  const json alone = cr::parse_config_order(path).value();
  ASSERT_EQ(alone["data"]["proxies"].size(), 3000u);
  std::vector<std::future<json>> calls;
  for (int i = 0; i < 6; ++i) {
    // The async policy gives each call its own thread at once. A deferred call would run only
    // inside `get()`, one after the other, and nothing would overlap.
    calls.push_back(std::async(std::launch::async, [&] { return cr::parse_config_order(path).value(); }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), alone);

  // The proxies and the path are the same as before, so an answer kept by path alone would still
  // show group G.
  ASSERT_TRUE(quorvi::profiles::save_config_content(path, text + "proxy-groups:\n  - {name: H, proxies: [n3]}\n"));
  const json changed = cr::parse_config_order(path).value();
  ASSERT_EQ(changed["data"]["proxyGroups"].size(), 1u);
  EXPECT_EQ(changed["data"]["proxyGroups"][0]["name"], "H");
  // Asked again later, one after another: the same text's orders, and back to the first
  // text's once it is stored again.
  EXPECT_EQ(cr::parse_config_order(path).value(), changed);
  ASSERT_TRUE(quorvi::profiles::save_config_content(path, text + "proxy-groups:\n  - {name: G, proxies: [n1, n2]}\n"));
  EXPECT_EQ(cr::parse_config_order(path).value(), alone);
  // Another profile's orders are its own.
  const std::string other = stored_profile("Other", "proxies: [{name: x}]\n");
  EXPECT_EQ(cr::parse_config_order(other).value()["data"]["proxies"], json::array({"x"}));
  // Reading another profile in between must not change what this one returns.
  EXPECT_EQ(cr::parse_config_order(path).value(), alone);
}

TEST(ProxyNodes, GroupAndProxyRules) {
  quorvi::recording::RecordingApp app;
  // The state is registered before the reader runs, because the reader receives this app.
  quorvi::register_app_state(app);
  const std::string p = stored_profile("N",
                                       "proxies:\n"
                                       "  - {name: a, type: ss, server: s, port: 443}\n"
                                       "  - {name: b, port: '8443'}\n"
                                       "  - {name: c}\n"
                                       "  - {type: ss}\n"
                                       "proxy-groups:\n"
                                       "  - {name: S, type: Select, proxies: [a, 1]}\n"
                                       "  - {name: D, type: DIRECT, proxies: [a]}\n"
                                       "  - {name: E, type: '', proxies: [a]}\n"
                                       "  - {name: L, type: load-bala, proxies: [a]}\n"
                                       "  - {name: T, proxies: [a]}\n"
                                       "  - {name: U, type: url-test, include-all: true}\n"
                                       "  - {name: V, type: url-test, include-all: false}\n");
  const json nodes = cr::parse_proxy_nodes_config(app, p);
  std::vector<std::string> names;
  for (const auto& g : nodes["proxyGroups"]) names.push_back(g["name"]);
  // D, E and L fall out because their types, `DIRECT`, empty and `load-bala`, are not accepted. T
  // has no type and counts as `select`. U has no members but includes all nodes, so it stays; V
  // has neither and is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"S", "T", "U"}));
  // The type is matched without regard to letter case but returned as the profile wrote it.
  EXPECT_EQ(nodes["proxyGroups"][0]["type"], "Select");
  EXPECT_EQ(nodes["proxyGroups"][0]["proxies"], json::array({"a"}));
  EXPECT_EQ(nodes["proxyGroups"][1]["type"], "select");
  // The port keeps the kind of value it had, so '8443' remains a text. Missing fields get
  // defaults, 0 for the port and an empty text for the others, and the proxy without a name is
  // skipped.
  EXPECT_EQ(nodes["proxies"], json::parse(R"([
    {"name":"a","port":443,"server":"s","type":"ss"},
    {"name":"b","port":"8443","server":"","type":""},
    {"name":"c","port":0,"server":"","type":""}])"));
  EXPECT_EQ(nodes["apiConfig"]["controllerMode"], "ipc");

  // This document is a single scalar. It counts as a profile without nodes, so the answer keeps
  // its shape, while the empty text and the missing profile below give null.
  const std::string plain = stored_profile("Plain", "just text\n");
  const json text_doc = cr::parse_proxy_nodes_config(app, plain);
  EXPECT_EQ(text_doc["proxyGroups"], json::array());
  EXPECT_EQ(text_doc["proxies"], json::array());
  EXPECT_TRUE(text_doc["apiConfig"].is_object());
  EXPECT_TRUE(cr::parse_proxy_nodes_config(app, stored_profile("Empty", "")).is_null());
  EXPECT_TRUE(cr::parse_proxy_nodes_config(app, "quorvi-db://Missing.yaml").is_null());
}

}  // namespace
