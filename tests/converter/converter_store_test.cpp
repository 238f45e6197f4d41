// The record store's name rules, generated ids and write failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "converter/store.hpp"
#include "converter_test_util.hpp"
#include "loopback_client.hpp"
#include "support/compat_driver.hpp"
#include "support/test_env.hpp"

using namespace quorvi::test;
using namespace quorvi::converter;
using nlohmann::json;
using quorvi::converter::test::records_dir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> file_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(records_dir())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ConverterStore, NamesAndAddresses) {
  // Records and the server share the profile store's file-name rule.
  EXPECT_EQ(converter_subscription_file(" a:b ").value(), records_dir() / "a_b.json");
  EXPECT_TRUE(converter_subscription_file(" \t ").value().filename().string().starts_with("subscription_"));

  struct Address {
    std::string_view url;
    std::optional<std::string> id;
  };
  for (const auto& [url, id] :
       {Address{"http://127.0.0.1:59999/sub/t1?x=1#f", "t1"}, Address{"https://remote.example/api/sub/abc", "abc"},
        Address{"http://h/sub/%20a%20", "%20a%20"}, Address{"http://h/sub/ spaced ?q", "spaced"},
        Address{"http://h/sub/", std::nullopt}, Address{"http://h/sub/?x", std::nullopt},
        Address{"http://h/sub/#x", std::nullopt}, Address{"http://h/subscription", std::nullopt}}) {
    EXPECT_EQ(converter_local_id_from_url(url), id) << url;
  }
  EXPECT_EQ(converter_public_url(8080, "a:b c"), "http://127.0.0.1:8080/sub/a:b c");
}

// Creations without an id in one millisecond get distinct ids; a given id replaces
// its record.
TEST(ConverterStore, GeneratedIdsNeverCollide) {
  DriverOptions options;
  options.env["QUORVI_TEST_CONVERTER_NOW_MS"] = "1700000000123";
  CompatDriver d(options);
  const std::string port = std::to_string(test::free_port());
  d.call("converter.saveSettings", R"([{"port":)" + port + "}]");
  const std::string source = R"([{"content":"trojan://p@h:1#A"}])";
  const std::string first = d.call("converter.createSubscription", source);
  const std::string second = d.call("converter.createSubscription", source);
  EXPECT_NE(first.find(R"("id":"sub_1700000000123")"), std::string::npos) << first;
  EXPECT_NE(second.find(R"("id":"sub_1700000000123_2","outputProxyCount":1,"port":)" + port), std::string::npos)
      << second;
  EXPECT_EQ(file_names(), (std::vector<std::string>{"sub_1700000000123.json", "sub_1700000000123_2.json"}));
  const json record = json::parse(read_file(records_dir() / "sub_1700000000123_2.json"));
  EXPECT_EQ(record["id"], "sub_1700000000123_2");
  EXPECT_EQ(record["lastUpdate"], 1700000000123u);

  // A given id replaces, even a generated one.
  d.call("converter.createSubscription", R"([{"id":"sub_1700000000123","content":"trojan://p@h:1#B","name":"N"}])");
  EXPECT_EQ(json::parse(read_file(records_dir() / "sub_1700000000123.json"))["name"], "N");
  EXPECT_EQ(file_names().size(), 2u);
  EXPECT_EQ(d.call("converter.stopServer").find(R"("subscriptionCount":2)") != std::string::npos, true);
}

// A failed conversion comes back unchanged and stores nothing; a failed write is the
// call's failure and leaves no partial or temp file.
TEST(ConverterStore, FailuresStoreNothing) {
  CompatDriver d;
  d.call("converter.saveSettings", R"([{"port":)" + std::to_string(test::free_port()) + "}]");
  EXPECT_EQ(
      d.call("converter.createSubscription", R"([{"id":"x","sourceContent":null,"content":"trojan://p@h:1#A"}])"),
      R"({"ok":{"errorMessage":"未检测到有效的代理节点","inputProxyCount":0,"output":"","outputProxyCount":0,"success":false}})");
  EXPECT_EQ(
      d.call("converter.createSubscription", R"([{"id":"x","input":"trojan://p@h:1#A","targetFormat":"v2ray"}])"),
      R"({"ok":{"errorMessage":"Brask 暂不支持转换为 v2ray","inputProxyCount":0,"output":"","outputProxyCount":0,"success":false}})");
  EXPECT_TRUE(file_names().empty());
  EXPECT_EQ(d.call("converter.serverStatus").find(R"("isRunning":true)") != std::string::npos, true);

  d.call("converter.createSubscription", R"([{"id":"keep","content":"trojan://p@h:1#A"}])");
  const std::string kept = read_file(records_dir() / "keep.json");
  fs::create_directories(records_dir() / "busy.json" / "inside");
  const std::string reply = d.call("converter.createSubscription", R"([{"id":"busy","content":"trojan://p@h:1#A"}])");
  EXPECT_TRUE(reply.starts_with(R"({"err":"cannot replace )")) << reply;
  EXPECT_EQ(file_names(), (std::vector<std::string>{"busy.json", "keep.json"}));
  EXPECT_EQ(read_file(records_dir() / "keep.json"), kept);
}

// Long names do not fit a string's inline buffer: the listing must own the name it
// judges (a sanitizer build sees any read of a freed one).
TEST(ConverterStore, ListingSkipsTempFilesWhateverTheNameLength) {
  CompatDriver d;
  d.call("converter.saveSettings", R"([{"port":)" + std::to_string(test::free_port()) + "}]");
  const std::string id = "a-record-whose-name-is-well-over-fifteen-characters";
  d.call("converter.createSubscription", R"([{"id":")" + id + R"(","content":"trojan://p@h:1#A"}])");
  write_file(records_dir() / ("." + id + ".json.tmp-123456"), "{}");
  const json listed = json::parse(d.call("converter.listSubscriptions"));
  ASSERT_EQ(listed["ok"]["subscriptions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"]["subscriptions"][0]["id"], id);
}

