#pragma once
// The core options Quorvi keeps in the settings store, and what they become in the
// core's working configuration:
//  - the built-in default blocks (core settings, DNS, TUN, sniffer);
//  - the effective core settings and the settings overlay laid over every profile;
//  - the small readers other subsystems use (mixed port, controller secret, DNS switch);
//  - the proxy-settings view and saver, and the shallow object merge of a setting.
// Everything reads the settings store afresh on each call; nothing is cached here. The
// `..._from` forms are the same rules over a settings map already read.
//
// JSON objects here are `nlohmann::json` (keys in byte order).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runconf/config_cache.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi {
class App;
}

namespace quorvi::runconf::runtime_config {

inline constexpr std::uint16_t kDefaultMixedPort = 7890;

// The core options the settings may carry, in their fixed order.
inline constexpr std::array<std::string_view, 24> kCoreSettingsKeys = {
    "mode",
    "ipv6",
    "log-level",
    "mixed-port",
    "socks-port",
    "port",
    "redir-port",
    "tproxy-port",
    "allow-lan",
    "lan-allowed-ips",
    "lan-disallowed-ips",
    "external-controller",
    "secret",
    "authentication",
    "skip-auth-prefixes",
    "unified-delay",
    "tcp-concurrent",
    "disable-keep-alive",
    "keep-alive-idle",
    "keep-alive-interval",
    "global-client-fingerprint",
    "find-process-mode",
    "interface-name",
    "profile",
};
bool is_core_settings_key(std::string_view key);

// --- Default blocks -------------------------------------------------------------------

nlohmann::json default_kernel_config();
nlohmann::json default_dns_config();
nlohmann::json default_tun_config();      // in the pages' camelCase
nlohmann::json default_sniffer_config();  // ports as texts

// --- Effective core settings and the overlay --------------------------------------------

// Defaults, then for each core-settings key the stored `kernel` object's value, else a
// top-level setting of that name. Other `kernel` members are dropped.
Result<nlohmann::json> kernel_config_from_settings();
nlohmann::json kernel_config_from(const nlohmann::json& settings);

// The flat object laid over every profile: the effective core settings, `dns` and
// `hosts` (only with the DNS override on and non-empty), `sniffer` (non-empty), `tun`
// (only when `tunModeEnabled` is stored at all).
Result<nlohmann::json> runtime_user_settings();
nlohmann::json runtime_user_settings_from(const nlohmann::json& settings);
// The core's `tun` section from the stored camelCase `tunConfig` (enable true).
nlohmann::json tun_section_from(const nlohmann::json& tun_config);

// The stored `dnsOverrideEnabled` when it is a bool; false otherwise.
bool dns_override_enabled();
// Before TUN is switched on: with the DNS override on and fake-ip (or no) enhanced
// mode, stores the default DNS block completed by the stored entries and the core's
// `ipv6`. Never switches the override on.
VoidResult ensure_tun_dns_defaults();

// The core's mixed port: the effective `mixed-port` when usable, else the top-level
// `mixed-port` setting, else 7890. A usable value is an integer 0..65535 or a decimal
// text (optional "+", nothing trimmed). Never fails.
std::uint16_t mihomo_mixed_port();
std::uint16_t mihomo_mixed_port_from(const nlohmann::json& settings);
// A port as `mihomo_mixed_port` judges it.
std::optional<std::uint16_t> port_value(const nlohmann::json& value);

// The top-level `secret` when it is a non-empty text, else the `kernel` object's text
// `secret`, else "". Never fails.
std::string controller_secret();
std::string controller_secret_from(const nlohmann::json& settings);

// --- Proxy settings -----------------------------------------------------------------------

// The flat proxy-settings view: defaults, `proxySettings`, the effective core settings,
// then every other stored setting (top level wins), `subscription-ua` filled.
Result<nlohmann::json> user_settings_view();
// Validates every entry (the first invalid key in byte order decides the error; then
// nothing is stored), routes core options into `kernel` and the rest to top-level
// keys, and stores everything in one transaction. True when a core option other than
// `mode` was saved.
Result<bool> save_proxy_settings(const nlohmann::json& value);
// An object is merged one level deep over the stored object (else {}); any other value
// replaces the setting.
VoidResult merge_object_setting(std::string_view key, const nlohmann::json& value);

// --- Replies ------------------------------------------------------------------------------

using app::compat::success;

// The reload caches live with the other configuration caches.
using runconf::config_cache::invalidate_runtime_work_config_cache;

}  // namespace quorvi::runconf::runtime_config
