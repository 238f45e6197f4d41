// Section access: the hosts list, the geodata address normaliser and the recognition
// of geodata patches among controller requests.
#include <gtest/gtest.h>

#include "config_sections.hpp"

namespace {

namespace cs = quorvi::config_sections;
using nlohmann::json;

TEST(HostsToMap, Entries) {
  const json list = json::parse(
      R"([{"domain":" a.lan ","value":"1.1.1.1"},{"domain":"  ","value":1},{"domain":"a.lan","value":["x"]},"bare",{"domain":"b.lan"},{"domain":5}])");
  EXPECT_EQ(cs::hosts_to_map(list), json::parse(R"({"a.lan":["x"],"b.lan":""})"));
  EXPECT_EQ(cs::hosts_to_map(json{{"k", 1}}), (json{{"k", 1}}));
  EXPECT_EQ(cs::hosts_to_map("x"), json::object());
}

TEST(GeoxUrl, Normalised) {
  EXPECT_EQ(cs::normalize_geox_url_patch(json{{"geo-ip", "b"}, {"geoip", "a"}, {"mmdb", "c"}, {"geosite", "s"}}),
            (json{{"geo-ip", "a"}, {"geo-site", "s"}, {"mmdb", "c"}}));
  EXPECT_EQ(cs::normalize_geox_url_patch("x"), "x");
}

TEST(GeodataPatch, Recognition) {
  struct Case {
    std::optional<std::string> path;
    const char* options;
    const char* expected;  // nullptr: none
  };
  const Case cases[] = {
      {std::nullopt, R"({"method":"Patch","url":"http://127.0.0.1:9090/configs?x=1","body":"{\"geodataMode\":true}"})",
       R"({"geodataMode":true})"},
      {std::nullopt, R"({"method":"PATCH","url":"http://h/configs","body":{}})", nullptr},
      {std::nullopt, R"({"method":"PATCH","url":"http://h/configs","body":{"geodataMode":true,"mode":"rule"}})", nullptr},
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
      EXPECT_EQ(*got, json::parse(c.expected)) << c.options;
    } else {
      EXPECT_FALSE(got) << c.options;
    }
  }
  EXPECT_FALSE(cs::geodata_config_patch_body(std::nullopt, std::nullopt));
}

}  // namespace
