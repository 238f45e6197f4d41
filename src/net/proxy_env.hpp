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
// The proxy libcurl itself would pick for an address of this scheme ("http" or
// "https"): `http_proxy` for http (never HTTP_PROXY, which a CGI program can take from a
// request header), `https_proxy` or `HTTPS_PROXY` for https; then `all_proxy` or
// `ALL_PROXY`; none when neither is set.
std::optional<std::string> proxy_for_scheme(std::string_view scheme);
// The hosts reached directly even with a proxy, in libcurl's no-proxy form: `no_proxy`,
// else `NO_PROXY`; empty when neither is set.
std::string no_proxy_hosts();
// Removes the six variables, in the order of kVariables.
void clear_proxy_variables();

}  // namespace quorvi::net::proxy_env
