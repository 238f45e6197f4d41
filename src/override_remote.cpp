// Remote override contents. The shared HTTP client is not in this build yet.
#include "overrides.hpp"

namespace quorvi::overrides {

Result<std::string> fetch_override_remote_content(std::string_view) { return fail("remote overrides are not available yet"); }

}  // namespace quorvi::overrides
