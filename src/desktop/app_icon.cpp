#include "desktop/app_icon.hpp"

namespace quorvi::desktop::app_icon {

namespace embedded {
// resources/desktop/com.wexo318.quorvi.svg rendered at 64x64 by the build.
extern const std::string_view png_64;
}  // namespace embedded

std::string_view png() { return embedded::png_64; }

}  // namespace quorvi::desktop::app_icon
