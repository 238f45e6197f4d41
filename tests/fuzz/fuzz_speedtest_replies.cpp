// The speed-test services' answers: a trace document, and the JSON server listings.
#include <cstdint>
#include <string_view>

#include "base/json_text.hpp"
#include "throughput/speedtest.hpp"

// Gives the same bytes to both kinds of reader: first as trace text, then, if they parse as JSON,
// as a server listing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace speedtest = quorvi::throughput::speedtest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"ip", "loc", "colo", "warp"}) (void)speedtest::parse_trace(text, key);
  (void)speedtest::cloudflare_target("https://speed.example", text);
  const auto json = quorvi::base::json_text::parse(text);
  if (json.is_discarded()) return 0;
  (void)speedtest::apple_target(json);
  (void)speedtest::speedtest_target(json);
  // The array was already tried whole; here its entries are tried singly, so one input can hold
  // many candidate servers.
  if (json.is_array()) {
    for (const auto& entry : json) (void)speedtest::speedtest_target(entry);
  }
  return 0;
}
