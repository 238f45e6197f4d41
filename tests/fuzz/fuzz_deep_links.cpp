// A link the application is opened with: as a start argument, as a second start's
// argument, and inside the desktop's open-URL notification (a JSON array of texts).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "desktop/deep_link.hpp"
#include "wiring/app_setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace setup = quorvi::wiring::app_setup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)setup::subscription_url_from_protocol_arg(text);
  std::vector<std::string> args{"quorvi"};
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    args.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  for (const auto& link : quorvi::desktop::deep_link::links_in_arguments(args)) {
    (void)setup::subscription_url_from_protocol_arg(link);
  }
  // The open-URL notification, read as its handler reads it.
  const auto urls = quorvi::base::json_text::parse(text);
  if (urls.is_array()) {
    for (const auto& item : urls) {
      if (item.is_string()) (void)setup::subscription_url_from_protocol_arg(item.get_ref<const std::string&>());
    }
  }
  return 0;
}
