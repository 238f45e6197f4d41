/*
 * Adds byte counts to the current day's traffic row with a single upsert, so callers pass
 * increments, not running totals.
 */
#include "usage/usage.hpp"

#include <chrono>

#include "storage/storage.hpp"
#include "storage/telemetry.hpp"

namespace quorvi::usage {

namespace {

// The conflict clause needs `date` to be unique. ?4 fills both timestamps of a new row; an
// existing row keeps its `created_at`.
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

// Each call opens its own connection, and a failure to open, prepare, bind or run is returned to
// the caller with no retry here.
VoidResult add_traffic_history(std::uint64_t upload, std::uint64_t download) {
  const std::string date = storage::telemetry::today_key();
  const std::int64_t now = now_ms();
  auto conn = storage::db();
  if (!conn) return fail(std::move(conn.error()));
  auto stmt = conn->prepare(kAddTraffic);
  if (!stmt) return fail(std::move(stmt.error()));
  // Stored as the signed 64-bit integers SQLite holds.
  if (auto r = stmt->bind_all(date, static_cast<std::int64_t>(upload), static_cast<std::int64_t>(download), now); !r) {
    return r;
  }
  return stmt->run();
}

}  // namespace quorvi::usage
