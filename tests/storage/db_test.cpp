// The connection wrapper other modules build on, in-process against the real file.
#include <gtest/gtest.h>

#include "storage/storage.hpp"
#include "storage_test_support.hpp"

using namespace quorvi;

TEST(Db, ConnectionsCascadeDeletesAndRollBackFailedTransactions) {
  auto conn = storage::db();
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(
      conn->exec("INSERT INTO subscriptions (name, file_path, created_at, updated_at) VALUES ('a', 'p', 1, 1);"
                 "INSERT INTO subscription_info (subscription_id, used_traffic) VALUES (1, 5);"));
  ASSERT_TRUE(conn->exec("DELETE FROM subscriptions"));
  auto count = conn->prepare("SELECT count(*) FROM subscription_info");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_int64(0), 0);  // foreign keys are on

  auto insert = conn->prepare("INSERT INTO overrides (id, item_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
  ASSERT_TRUE(insert);
  auto r = conn->transaction([&]() -> VoidResult {
    if (auto b = insert->bind_all("x", "{}", 1); !b) return b;
    if (auto s = insert->run(); !s) return s;
    insert->reset();
    if (auto b = insert->bind_all("x", "{}", 2); !b) return b;  // duplicate id
    return insert->run();
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("UNIQUE constraint failed"), std::string::npos) << r.error();
  auto rows = conn->prepare("SELECT id FROM overrides");
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->step().value());         // the first insert was rolled back too
  EXPECT_TRUE(conn->exec("BEGIN; COMMIT;"));  // and no transaction is left open
}

TEST(Db, TextReadsCheckTheColumnType) {
  auto conn = storage::db();
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare("SELECT 'a', x'00ff', NULL");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(0).value(), "a");
  ASSERT_FALSE(stmt->text(1));
  EXPECT_EQ(stmt->text(1).error(), "column \"x'00ff'\" holds BLOB, not TEXT");
  EXPECT_TRUE(stmt->is_null(2));
}
