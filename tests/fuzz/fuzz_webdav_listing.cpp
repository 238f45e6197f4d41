// A WebDAV server's PROPFIND answer, and its error pages.
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/webdav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace webdav = quorvi::backup::webdav;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)webdav::parse_listing(text);
  (void)webdav::error_message(webdav::Answer{500, std::string(text), "application/xml"}, "failed");
  return 0;
}
