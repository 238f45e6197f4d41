// The member readers every subsystem uses on JSON from outside, and the ASCII case
// helpers beside them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json_members.hpp"
#include "base/text_util.hpp"

namespace quorvi::test {
namespace {

using nlohmann::json;
namespace jm = base::json_members;

TEST(JsonMembers, OnlyObjectsHaveMembersAndOnlyTextIsText) {
  struct Case {
    json value;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {json{{"k", "v"}}, "v"},
      {json{{"k", ""}}, ""},
      {json{{"k", 5}}, std::nullopt},
      {json{{"k", nullptr}}, std::nullopt},
      {json{{"k", json::array({"v"})}}, std::nullopt},
      {json{{"K", "v"}}, std::nullopt},  // names are exact bytes
      {json::array({"k", "v"}), std::nullopt},
      {json("k"), std::nullopt},
      {json(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jm::text_member(c.value, "k"), c.text) << c.value.dump();
    // text_ref returns a pointer, null where there is no text. Turning it into an optional lets
    // both readers be held to the same expectation, including that an empty string still counts as
    // text.
    const std::string* ref = jm::text_ref(c.value, "k");
    EXPECT_EQ(ref ? std::optional<std::string>(*ref) : std::nullopt, c.text) << c.value.dump();
  }
  const json object{{"k", nullptr}};
  // A member whose value is null is still present, so the result points at the element inside the
  // object itself. A null pointer is kept for a missing name or a value that is not an object.
  EXPECT_EQ(jm::member(object, "k"), &object["k"]);
  EXPECT_EQ(jm::member(object, "x"), nullptr);
  // An array index written as text is not taken for a member name.
  EXPECT_EQ(jm::member(json::array({nullptr}), "0"), nullptr);
}

// The stored type decides, not the value: 3.0 is refused although it is whole, while a signed 7 is
// accepted because it is not negative. The top of the range is 2^64 - 1, which must come through
// without passing through a double.
TEST(JsonMembers, WholeNumbersAreNonNegativeIntegersOfEitherSign) {
  struct Case {
    json value;
    std::optional<std::uint64_t> whole;
  };
  const std::vector<Case> cases = {
      {json(0), 0},
      {json(std::int64_t{7}), 7},
      {json(std::uint64_t{18446744073709551615u}), 18446744073709551615u},
      {json::parse("18446744073709551615"), 18446744073709551615u},
      {json(-1), std::nullopt},
      {json(3.0), std::nullopt},
      {json("3"), std::nullopt},
      {json(true), std::nullopt},
      {json(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jm::whole(c.value), c.whole) << c.value.dump();
    // Wrapping the value in an object must not change the answer, so a member of the wrong kind
    // gives the same empty result as a missing one.
    EXPECT_EQ(jm::whole_member(json{{"n", c.value}}, "n"), c.whole) << c.value.dump();
  }
  EXPECT_EQ(jm::whole_member(json::array({1}), "n"), std::nullopt);
  EXPECT_EQ(jm::whole_member(json::object(), "n"), std::nullopt);
}

TEST(TextCase, OnlyAsciiLettersChangeCase) {
  // The bytes of é are outside ASCII and must pass through unchanged, since altering one of them
  // alone could break the UTF-8 sequence.
  EXPECT_EQ(base::text_util::ascii_upper("us-East_1 é"), "US-EAST_1 é");
  EXPECT_EQ(base::text_util::ascii_lower("US-EAST_1 É"), "us-east_1 É");
  EXPECT_EQ(base::text_util::ascii_upper(""), "");
}

TEST(Clock, NowIsUnixMilliseconds) {
  // 2020-01-01 and 2100-01-01: a seconds or microseconds count would fall outside.
  const std::uint64_t now = base::clock::now_millis();
  EXPECT_GT(now, 1577836800000u);
  EXPECT_LT(now, 4102444800000u);
}

}  // namespace
}  // namespace quorvi::test
