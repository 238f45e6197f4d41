#pragma once
// The proxy variables of this process's environment (HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and their small-letter forms). The system-proxy switch clears them; every
// reader goes through `proxy_variable`, under the lock the clearing takes, so nobody
// reads the environment while it changes. libcurl never reads them: every transfer
// sets its proxy explicitly.
//
// Clearing changes the environment, which GLib's launcher reads on the main thread:
// call `clear_proxy_variables` on the main thread (App::run_on_main).
#include <optional>
#include <string>
#include <string_view>

namespace quorvi::net::proxy_env {

inline constexpr std::string_view kVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                  "http_proxy", "https_proxy", "all_proxy"};

// The variable's value when it is set and not empty.
std::optional<std::string> proxy_variable(std::string_view name);
// The proxy for an address of this scheme ("http" or "https"): the scheme's own
// variable (small letters first), else ALL_PROXY; none when neither is set.
std::optional<std::string> proxy_for_scheme(std::string_view scheme);
// Removes the six variables, in the order of kVariables.
void clear_proxy_variables();

}  // namespace quorvi::net::proxy_env
