#include "storage/telemetry.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "storage/storage.hpp"

namespace quorvi::storage::telemetry {

namespace {

constexpr const char* kAddTraffic =
    "INSERT INTO traffic_history (date, upload, download, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
    "ON CONFLICT(date) DO UPDATE SET upload = upload + excluded.upload, "
    "download = download + excluded.download, updated_at = excluded.updated_at";

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::string today_key() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!::localtime_r(&now, &tm) && !::gmtime_r(&now, &tm)) return "1970-01-01";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

VoidResult add_traffic_history(std::uint64_t upload, std::uint64_t download) {
  const std::string date = today_key();
  const std::int64_t now = now_ms();
  auto conn = db();
  if (!conn) return fail(std::move(conn.error()));
  auto stmt = conn->prepare(kAddTraffic);
  if (!stmt) return fail(std::move(stmt.error()));
  // Stored as the signed 64-bit integers SQLite holds.
  if (auto r = stmt->bind_all(date, static_cast<std::int64_t>(upload), static_cast<std::int64_t>(download), now); !r) {
    return r;
  }
  return stmt->run();
}

}  // namespace quorvi::storage::telemetry
