// One line of a subscription read as a share link.
#include <cstdint>
#include <string_view>

#include "converter/links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto node = quorvi::converter::converter_proxy_from_line(line))
    (void)quorvi::converter::converter_port_usable(*node);
  return 0;
}
