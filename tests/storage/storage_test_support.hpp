#pragma once
// Helpers for the storage tests: running quorvi-devtool, and a small SQLite handle to
// look at (or prepare) the real database file.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_env.hpp"

struct sqlite3;

namespace quorvi::test {

// Runs quorvi-devtool with `args`; `env` sets (value) or unsets (nullopt) variables.
ProcessResult devtool(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {});
// Runs it and expects success: its standard output without the final newline.
std::string devtool_ok(const std::vector<std::string>& args);

std::filesystem::path database_file();  // the app data folder's config/quorvi.db

// A test-side connection (no schema of ours, plain SQLite).
class TestDb {
 public:
  explicit TestDb(const std::filesystem::path& path);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;
  void exec(const std::string& sql);
  // Every row of a query, each column as text ("NULL" for null), joined with "|".
  std::vector<std::string> rows(const std::string& sql);
  std::string one(const std::string& sql);  // the single row of a query
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// AES-256-GCM under `key` (32 bytes) in the stored form (Base64 of nonce ‖ ct ‖ tag).
std::string seal(const std::string& key, const std::string& plain);
// The plain text of a stored text under `key`, or nothing when it does not open.
std::optional<std::string> unseal(const std::string& key, const std::string& stored);
std::string sha256(const std::string& bytes);
std::string random_bytes(std::size_t n);
std::string base64(const std::string& bytes);

}  // namespace quorvi::test
