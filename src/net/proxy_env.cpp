#include "net/proxy_env.hpp"

#include <cstdlib>
#include <initializer_list>
#include <mutex>

namespace quorvi::net::proxy_env {
namespace {

std::mutex& env_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The first of `names` that is set and not empty. Called with the lock held.
std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

}  // namespace

Choice for_url(std::string_view url) {
  std::lock_guard lock(env_mutex());
  Choice choice;
  if (url.starts_with("https://")) {
    choice.proxy = first_set({"https_proxy", "HTTPS_PROXY"});
  } else if (url.starts_with("http://")) {
    // Only the lower-case spelling: a CGI program's HTTP_PROXY can come from a request header.
    choice.proxy = first_set({"http_proxy"});
  }
  if (choice.proxy.empty()) choice.proxy = first_set({"all_proxy", "ALL_PROXY"});
  if (!choice.proxy.empty()) choice.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  return choice;
}

void clear() {
  std::lock_guard lock(env_mutex());
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    ::unsetenv(name);
  }
}

}  // namespace quorvi::net::proxy_env
