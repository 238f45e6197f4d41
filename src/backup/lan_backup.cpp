#include "backup/lan_backup.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/text_util.hpp"

namespace quorvi::backup::lan_backup {

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "Desktop";
  std::string name(
      base::text_util::trim_unicode_whitespace(std::string_view(buffer, ::strnlen(buffer, sizeof buffer))));
  return name.empty() ? "Desktop" : name;
}

std::string device_name() { return "Quorvi · " + host_name(); }

}  // namespace quorvi::backup::lan_backup
