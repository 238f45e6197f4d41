// The golden corpus: every tests/model/<Record>/<case>.json is read as <Record> by
// model-roundtrip, whose output must equal <case>.out byte for byte. An expected
// output beginning "error: " must come with exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
namespace qt = quorvi::test;

namespace {

// Each Case pairs an input file with its expected output. corpus() collects them from the fixture
// folders, the suite at the end makes one Golden test of each, and that test runs model-roundtrip
// with the folder name as its argument.
struct Case {
  std::string record;
  std::string name;
  fs::path body;
  fs::path expected;
};

std::vector<Case> corpus() {
  std::vector<Case> cases;
  for (const auto& dir : fs::directory_iterator(qt::fixture("model"))) {
    if (!dir.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      if (file.path().extension() != ".json") continue;
      // For Foo/a.json this gives record Foo, name a and expected Foo/a.out. Whether that file
      // exists is left to the test, so a forgotten one fails there.
      auto out = file.path();
      out.replace_extension(".out");
      cases.push_back({dir.path().filename().string(), file.path().stem().string(), file.path(), out});
    }
  }
  // Directory order is unspecified; sorting keeps the test order the same everywhere.
  std::sort(cases.begin(), cases.end(),
            [](const Case& a, const Case& b) { return std::tie(a.record, a.name) < std::tie(b.record, b.name); });
  return cases;
}

// GoogleTest finds this by argument lookup and shows a failing parameter as record/name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.record << "/" << c.name; }

class Golden : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(Golden, WrittenTextMatches) {
  const Case& c = GetParam();
  ASSERT_TRUE(fs::exists(c.expected)) << c.expected;
  const std::string expected = qt::read_file(c.expected);
  qt::RunOptions options;
  options.input = qt::read_file(c.body);
  const auto result = qt::run({qt::program("model-roundtrip").string(), c.record}, options);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.status, expected.starts_with("error: ") ? 1 : 0);
  EXPECT_EQ(result.err, "");
}

// GoogleTest accepts only letters, digits and underscores here, and names must be unique, which
// limits folder and file names.
INSTANTIATE_TEST_SUITE_P(Corpus, Golden, testing::ValuesIn(corpus()), [](const testing::TestParamInfo<Case>& info) {
  return info.param.record + "_" + info.param.name;
});

TEST(ModelRoundtrip, UnknownRecordIsAUsageError) {
  const auto result = qt::run({qt::program("model-roundtrip").string(), "Nope"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
}
