// A downloaded subscription body, as the import normalises it.
#include <cstdint>
#include <string>

#include "profiles/subscription_content.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace content = quorvi::profiles::subscription_content;
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)content::decode_subscription(body);
  (void)content::normalize_body(std::move(body));
  return 0;
}
