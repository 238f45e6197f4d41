#pragma once
// The process's proxy variables, read and cleared in one place under one lock: the
// environment is not safe to change while another thread reads it, and the system-proxy
// switch clears these variables while transfers may be choosing their proxy.
#include <string>
#include <string_view>

namespace quorvi::net::proxy_env {

struct Choice {
  std::string proxy;     // empty: direct
  std::string no_proxy;  // hosts reached directly even with a proxy
};

// The proxy libcurl itself would pick for `url` from the environment: `http_proxy` for
// http; `https_proxy` or `HTTPS_PROXY` for https; then `all_proxy` or `ALL_PROXY`; the
// no-proxy list from `no_proxy` or `NO_PROXY`. Empty variables count as unset.
Choice for_url(std::string_view url);

// Removes the variables of every proxy kind (both spellings), under the lock.
void clear();

}  // namespace quorvi::net::proxy_env
