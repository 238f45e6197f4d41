/*
 * Looks up and clears proxy variables in the process environment, holding one mutex for each whole
 * call so that a search over several names never sees a half-finished clearing.
 */
#include "net/proxy_env.hpp"

#include <stdlib.h>

#include <mutex>
#include <vector>

namespace quorvi::net::proxy_env {

namespace {

std::mutex g_env_mutex;

// The caller holds g_env_mutex, which is not recursive, so calling proxy_variable under the lock
// would deadlock. Copying the value matters because a later unsetenv can invalidate getenv's
// pointer.
std::optional<std::string> read_locked(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> proxy_variable(std::string_view name) {
  std::lock_guard lock(g_env_mutex);
  return read_locked(std::string(name));
}

std::optional<std::string> proxy_for_scheme(std::string_view scheme) {
  std::lock_guard lock(g_env_mutex);
  std::vector<std::string> names;
  if (scheme == "https") {
    names = {"https_proxy", "HTTPS_PROXY"};
  } else if (scheme == "http") {
    names = {"http_proxy"};
  }
  // Added last so the scheme's own variable wins; an empty https_proxy counts as unset and the
  // search moves on.
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const std::string& name : names) {
    if (auto value = read_locked(name)) return value;
  }
  return std::nullopt;
}

std::string no_proxy_hosts() {
  std::lock_guard lock(g_env_mutex);
  for (const std::string& name : {std::string("no_proxy"), std::string("NO_PROXY")}) {
    if (auto value = read_locked(name)) return *value;
  }
  return {};
}

void clear_proxy_variables() {
  std::lock_guard lock(g_env_mutex);
  for (auto name : kVariables) ::unsetenv(std::string(name).c_str());
}

}  // namespace quorvi::net::proxy_env
