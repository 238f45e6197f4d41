// The YAML reader, and the writer on what it read: written text must read back to the
// same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json_text.hpp"
#include "base/yaml_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace yt = quorvi::base::yaml_text;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)yt::parse_config(text);
  (void)yt::scan_root(text);
  auto tree = yt::parse(text);
  if (!tree) return 0;
  auto written = yt::write(*tree);
  if (!written) return 0;  // values the writer refuses (too deep) are reported, not written
  auto again = yt::parse(*written);
  if (!again || *again != *tree) {
    std::fprintf(stderr, "[fuzz] written YAML does not read back:\n%s\n", written->c_str());
    std::abort();
  }
  return 0;
}
