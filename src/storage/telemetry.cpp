#include "storage/telemetry.hpp"

#include <cstdio>
#include <ctime>

namespace quorvi::storage::telemetry {

std::string today_key() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!::localtime_r(&now, &tm) && !::gmtime_r(&now, &tm)) return "1970-01-01";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace quorvi::storage::telemetry
