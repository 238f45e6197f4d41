// The core's log file as the log viewer reads it: each line read alone, and the file's
// tail read in blocks of a size the first byte picks, with the entries then written as
// a saved log writes them.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "scratch.hpp"
#include "storage/telemetry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace telemetry = quorvi::storage::telemetry;
  if (size == 0) return 0;
  static const quorvi::fuzz::Scratch scratch("core.log");
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    (void)telemetry::parse_mihomo_log_line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  for (const char* field : {"time", "level", "msg"}) (void)telemetry::extract_quoted_field(text, field);
  if (!quorvi::fuzz::write_bytes(scratch.path(), text)) return 0;
  const std::size_t block = 1 + data[0] % 64;
  if (auto entries = telemetry::read_log_tail(scratch.path(), 500, block); entries && entries->is_array()) {
    for (const auto& entry : *entries) (void)telemetry::format_saved_log_entry(entry, "2025-03-07 02:15:09");
  }
  return 0;
}
