#include "net/proxy_env.hpp"

#include <stdlib.h>

#include <mutex>

namespace quorvi::net::proxy_env {

namespace {

std::mutex g_env_mutex;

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
  const std::string lower = scheme == "https" ? "https_proxy" : "http_proxy";
  const std::string upper = scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY";
  for (const std::string& name : {lower, upper, std::string("all_proxy"), std::string("ALL_PROXY")}) {
    if (auto value = read_locked(name)) return value;
  }
  return std::nullopt;
}

void clear_proxy_variables() {
  std::lock_guard lock(g_env_mutex);
  for (auto name : kVariables) ::unsetenv(std::string(name).c_str());
}

}  // namespace quorvi::net::proxy_env
