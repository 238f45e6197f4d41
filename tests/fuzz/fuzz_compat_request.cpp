// A page's call arguments as text, then the compat request read from them.
#include <cstdint>
#include <string_view>

#include "app/compat.hpp"
#include "base/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto arguments = quorvi::base::json_text::parse(text);
  if (arguments.is_discarded()) return 0;
  if (auto request = quorvi::app::compat::read_request(arguments)) {
    (void)quorvi::base::json_text::dump(request->args);
  }
  return 0;
}
