// A release host's answers about core builds: a listing of releases or one release, the
// asset chosen from it, and the version banner a downloaded build prints.
#include <cstdint>
#include <string_view>

#include "base/json_text.hpp"
#include "core/core_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace commands = quorvi::core::core_commands;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)commands::version_from_banner(text);
  (void)commands::valid_version_text(text);
  const auto json = quorvi::base::json_text::parse(text);
  if (json.is_discarded()) return 0;
  for (const char* type : {"mihomo", "mihomo-alpha", "mihomo-smart"}) {
    (void)quorvi::base::json_text::dump(commands::versions_from_listing(type, json, 100));
  }
  (void)commands::release_to_version(json);
  if (auto asset = commands::select_release_asset(json)) (void)quorvi::base::json_text::dump(*asset);
  return 0;
}
