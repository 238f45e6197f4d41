// The configuration caches: the prepared-text queue's limits, the invalidations and
// the generation rule that keeps a stale fill out.
#include <gtest/gtest.h>

#include <string>

#include "runconf/config_cache.hpp"

namespace {

namespace cc = quorvi::runconf::config_cache;
using nlohmann::json;
using Keys = std::vector<std::uint64_t>;

constexpr std::size_t kMiB16 = 16 * 1024 * 1024;

TEST(PreparedRuntimeCache, CountAndByteLimits) {
  cc::PreparedRuntimeCache q;
  for (std::uint64_t k = 1; k <= 4; ++k) q.insert(k, "t" + std::to_string(k));
  EXPECT_EQ(q.keys(), (Keys{1, 2, 3, 4}));
  q.insert(5, "t5");  // a fifth pair evicts the oldest
  EXPECT_EQ(q.keys(), (Keys{2, 3, 4, 5}));
  q.insert(3, "new");  // a known key moves to the newest end with its new text
  EXPECT_EQ(q.keys(), (Keys{2, 4, 5, 3}));
  EXPECT_EQ(q.find(3), "new");
  EXPECT_EQ(q.keys(), (Keys{2, 4, 5, 3}));  // a hit does not move the pair
  EXPECT_FALSE(q.find(9));

  // Oversized: the old pair of the same key goes, the text is not stored.
  q.insert(4, std::string(kMiB16 + 1, 'x'));
  EXPECT_EQ(q.keys(), (Keys{2, 5, 3}));

  // Exactly 16 MiB fits, after every other pair made room.
  q.insert(7, std::string(kMiB16, 'y'));
  EXPECT_EQ(q.keys(), (Keys{7}));
  EXPECT_EQ(q.total_bytes(), kMiB16);

  // Byte limit: the oldest pairs go until the new text fits.
  q.clear();
  q.insert(1, std::string(6 * 1024 * 1024, 'a'));
  q.insert(2, std::string(6 * 1024 * 1024, 'b'));
  q.insert(3, std::string(6 * 1024 * 1024, 'c'));
  EXPECT_EQ(q.keys(), (Keys{2, 3}));
  EXPECT_EQ(q.total_bytes(), 12u * 1024 * 1024);
}

TEST(OverrideCaches, InvalidationWithAnIdKeepsOtherContents) {
  const auto g0 = cc::override_generation();
  cc::store_override_content("a", "A", g0);
  cc::store_override_content("b", "B", g0);
  cc::store_override_items({json{{"id", "a"}}}, g0);
  cc::store_applied_overrides("p", json{{"x", 1}}, 42);
  cc::set_work_config_entry({"/w", 1});
  cc::insert_prepared_text(1, "yaml");

  cc::invalidate_override_caches("a");
  EXPECT_GT(cc::override_generation(), g0);
  EXPECT_FALSE(cc::override_content("a"));
  EXPECT_EQ(cc::override_content("b"), "B");
  EXPECT_FALSE(cc::override_items());
  EXPECT_FALSE(cc::applied_overrides("p", 42));
  EXPECT_FALSE(cc::work_config_entry());
  EXPECT_FALSE(cc::prepared_text(1));

  cc::invalidate_override_caches();
  EXPECT_FALSE(cc::override_content("b"));
}

TEST(OverrideCaches, StaleFillIsNotStored) {
  const auto noted = cc::override_generation();
  cc::invalidate_override_caches();  // a change lands while the reader reads
  cc::store_override_items({json{{"id", "old"}}}, noted);
  cc::store_override_content("a", "old", noted);
  EXPECT_FALSE(cc::override_items());
  EXPECT_FALSE(cc::override_content("a"));

  // A save refreshes the saved content itself and drops the rest.
  cc::store_applied_overrides("p", json::object(), 1);
  cc::note_override_saved("a", std::string("fresh"));
  EXPECT_EQ(cc::override_content("a"), "fresh");
  EXPECT_FALSE(cc::applied_overrides("p", 1));
}

TEST(OverrideCaches, AppliedEntryNeedsItsFingerprint) {
  cc::store_applied_overrides("p", json{{"x", 1}}, 7);
  EXPECT_FALSE(cc::applied_overrides("p", 8));
  EXPECT_FALSE(cc::applied_overrides("q", 7));
  EXPECT_EQ(cc::applied_overrides("p", 7), (json{{"x", 1}}));
}

TEST(WorkConfigSource, KeepsTheLastRecord) {
  EXPECT_FALSE(cc::work_config_source());
  cc::record_work_config_source("quorvi-db://A.yaml");
  cc::record_work_config_source("quorvi-db://B.yaml");
  cc::invalidate_runtime_work_config_cache();  // never clears the record
  EXPECT_EQ(cc::work_config_source(), "quorvi-db://B.yaml");
}

}  // namespace
