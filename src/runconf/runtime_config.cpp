/*
 * Works out which core options are in force from the stored settings, and saves the page's edits
 * to them. The functions ending in `_from` are rules over a settings object they are handed; their
 * counterparts read the settings from storage and apply the rule. `kernel_config_from` is the base
 * on which the overlay, the mixed port and the settings view are built. `save_proxy_settings` goes
 * the other way: it normalizes incoming values and sorts them into the `kernel` object or
 * top-level settings. The code keeps no state of its own between calls.
 */
#include "runconf/runtime_config.hpp"

#include <algorithm>
#include <climits>

#include "profiles/profiles.hpp"
#include "storage/storage.hpp"
#include "base/text_util.hpp"
#include "net/user_agents.hpp"

namespace quorvi::runconf::runtime_config {
namespace {

using nlohmann::json;

// Null for a non-object or an absent key. A member that is present but holds JSON null gives a
// real pointer, so callers still have to test the type. The pointer leads into `object` and dies
// with it.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_object(const json* value) { return value && value->is_object() && !value->empty(); }

// An optional "+" and decimal digits, nothing else, at most 65535.
std::optional<std::uint16_t> decimal_port(std::string_view text) {
  const auto value = base::text_util::parse_u32(text);
  // The bound is checked before narrowing, as 65536 would otherwise wrap to 0.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

bool is_core_settings_key(std::string_view key) {
  return std::find(kCoreSettingsKeys.begin(), kCoreSettingsKeys.end(), key) != kCoreSettingsKeys.end();
}

// --- Default blocks -------------------------------------------------------------------

json default_kernel_config() {
  // `kernel_config_from` starts from this object, so its result has these keys even when the
  // settings are empty.
  return json{{"mixed-port", 7890},        {"allow-lan", false}, {"ipv6", false}, {"find-process-mode", "always"},
              {"external-controller", ""}, {"secret", ""}};
}

json default_dns_config() {
  const std::string resolver_a = "https://doh.pub/dns-query";
  const std::string resolver_b = "https://dns.alidns.com/dns-query";
  // Also the base from which `ensure_tun_dns_defaults` completes a stored block; there a boolean
  // `ipv6` among the core options replaces the false given here.
  return json{
      {"enable", true},
      {"ipv6", false},
      {"enhanced-mode", "fake-ip"},
      {"fake-ip-range", "198.18.0.1/16"},
      {"fake-ip-filter", json::array({"*.lan", "*.local", "localhost.ptlogin2.qq.com", "+.srv.nintendo.net",
                                      "+.stun.playstation.net", "xbox.*.microsoft.com", "+.xboxlive.com"})},
      {"use-hosts", false},
      {"use-system-hosts", true},
      {"respect-rules", false},
      {"default-nameserver", json::array({"223.5.5.5", "119.29.29.29", "114.114.114.114"})},
      {"nameserver", json::array({resolver_a, resolver_b})},
      {"proxy-server-nameserver", json::array({resolver_a})},
      {"direct-nameserver", json::array({resolver_a, resolver_b})},
  };
}

// The stored form, with camelCase keys. `tun_section_from` translates it to the core's hyphenated
// keys and repeats the same fallbacks, so a default changed here has to change there too.
// `autoSetDNS` is the exception: it does not enter the core's section.
json default_tun_config() {
  return json{{"device", "mihomo"},
              {"stack", "system"},
              {"autoRoute", true},
              {"autoRedirect", false},
              {"autoDetectInterface", true},
              {"dnsHijack", json::array({"any:53"})},
              {"strictRoute", false},
              {"routeExcludeAddress", json::array()},
              {"mtu", 1500},
              {"autoSetDNS", false}};
}

json default_sniffer_config() {
  // HTTP sets its own `override-destination`, which takes precedence over the general false; TLS
  // and QUIC name none and follow the general one.
  return json{{"enable", false},
              {"parse-pure-ip", true},
              {"force-dns-mapping", true},
              {"override-destination", false},
              {"sniff",
               {{"HTTP", {{"ports", json::array({"80", "8080-8880"})}, {"override-destination", true}}},
                {"TLS", {{"ports", json::array({"443", "8443"})}}},
                {"QUIC", {{"ports", json::array({"443", "8443"})}}}}}};
}

// --- Effective core settings and the overlay --------------------------------------------

json kernel_config_from(const json& settings) {
  // Each key is taken from the `kernel` object, else from a top-level setting of the same name,
  // else from the defaults. With 7891 in `kernel` and 7892 at the top level, `mixed-port` is 7891.
  // Values are copied without a type check, even null, so users of the result test types
  // themselves.
  json result = default_kernel_config();
  const json* kernel = member(settings, "kernel");
  const json empty = json::object();
  if (!kernel || !kernel->is_object()) kernel = &empty;
  for (auto key : kCoreSettingsKeys) {
    if (const json* v = member(*kernel, key)) {
      result[std::string(key)] = *v;
    } else if (const json* top = member(settings, key)) {
      result[std::string(key)] = *top;
    }
  }
  return result;
}

Result<json> kernel_config_from_settings() {
  auto settings = storage::read_settings();
  // A failed read is passed on here, whereas `mihomo_mixed_port` and `controller_secret` replace
  // it with a fallback.
  if (!settings) return fail(settings.error());
  return kernel_config_from(*settings);
}

// For a tunnel the caller already knows to be on, hence the fixed `enable` true. A non-object
// argument gives the defaults alone.
json tun_section_from(const json& tun_config) {
  const json empty = json::object();
  const json& c = tun_config.is_object() ? tun_config : empty;
  auto text_or = [&](const char* key, const char* fallback) -> json {
    const json* v = member(c, key);
    return v && v->is_string() ? *v : json(fallback);
  };
  auto bool_or = [&](const char* key, bool fallback) -> json {
    // A wrong type counts as absent: "autoRoute": "no" still gives `auto-route` true.
    const json* v = member(c, key);
    return v && v->is_boolean() ? *v : json(fallback);
  };
  // No type check here: a present value passes as it is, even null, and only a missing key gets
  // the fallback.
  auto any_or = [&](const char* key, json fallback) -> json {
    const json* v = member(c, key);
    return v ? *v : std::move(fallback);
  };
  json mtu = 1500;
  // The library parses non-negative integers as unsigned, but a value built from a C++ int is
  // signed, so both forms are accepted. -1, 1400.5 and "1400" leave the 1500.
  if (const json* v = member(c, "mtu");
      v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0))) {
    mtu = *v;
  }
  return json{{"enable", true},
              {"device", text_or("device", "mihomo")},
              {"stack", text_or("stack", "system")},
              {"auto-route", bool_or("autoRoute", true)},
              {"auto-redirect", bool_or("autoRedirect", false)},
              {"auto-detect-interface", bool_or("autoDetectInterface", true)},
              {"dns-hijack", any_or("dnsHijack", json::array({"any:53"}))},
              {"strict-route", bool_or("strictRoute", false)},
              {"route-exclude-address", any_or("routeExcludeAddress", json::array())},
              {"mtu", std::move(mtu)}};
}

json runtime_user_settings_from(const json& settings) {
  // The core options are always in the overlay; the other sections appear only when the settings
  // call for them. `dns` and `hosts` need `dnsOverrideEnabled` to be boolean true, while `sniffer`
  // needs only a non-empty object.
  json overlay = kernel_config_from(settings);
  const json* override_on = member(settings, "dnsOverrideEnabled");
  if (override_on && override_on->is_boolean() && override_on->get<bool>()) {
    if (const json* dns = member(settings, "dns"); non_empty_object(dns)) overlay["dns"] = *dns;
    if (const json* hosts = member(settings, "hosts"); non_empty_object(hosts)) overlay["hosts"] = *hosts;
  }
  if (const json* sniffer = member(settings, "sniffer"); non_empty_object(sniffer)) overlay["sniffer"] = *sniffer;
  // Three cases: without the key there is no `tun` section at all; boolean true gives the full
  // section; anything else, even null or the text "true", gives an explicit `enable` false.
  if (const json* tun_on = member(settings, "tunModeEnabled")) {
    if (tun_on->is_boolean() && tun_on->get<bool>()) {
      const json* tun_config = member(settings, "tunConfig");
      overlay["tun"] = tun_section_from(tun_config ? *tun_config : json::object());
    } else {
      overlay["tun"] = json{{"enable", false}};
    }
  }
  return overlay;
}

Result<json> runtime_user_settings() {
  // One snapshot of the table serves every rule, so the overlay is consistent.
  auto settings = storage::read_settings();
  if (!settings) return fail(settings.error());
  return runtime_user_settings_from(*settings);
}

bool dns_override_enabled() {
  // A failed read or a non-boolean counts as off. The type test matches the one in
  // `runtime_user_settings_from`, so both agree on when the stored block is used.
  auto value = storage::setting("dnsOverrideEnabled", false);
  return value && value->is_boolean() && value->get<bool>();
}

// Completes the stored `dns` block while the override is on. Defaults go in first, the core's
// `ipv6` next and the stored members last, so the user's values win: a stored `ipv6` true stays
// true even if the core option is false. Members are replaced whole, so a stored `nameserver` list
// is not joined with the default one.
VoidResult ensure_tun_dns_defaults() {
  if (!dns_override_enabled()) return {};
  auto stored = storage::setting("dns", json::object());
  if (!stored) return fail(stored.error());
  // A block that names another mode is left untouched. Without a mode, the work goes on and the
  // default supplies fake-ip.
  if (const json* mode = member(*stored, "enhanced-mode"); mode && mode->is_string() && *mode != "fake-ip") return {};
  json block = default_dns_config();
  auto kernel = kernel_config_from_settings();
  if (!kernel) return fail(kernel.error());
  if (const json* ipv6 = member(*kernel, "ipv6"); ipv6 && ipv6->is_boolean()) block["ipv6"] = *ipv6;
  if (stored->is_object()) {
    for (const auto& [key, value] : stored->items()) block[key] = value;
  }
  return storage::set_setting("dns", block);
}

// Zero passes as a port here; a caller that needs a usable one checks for it, as `normalize_port`
// does. Fractions are refused, even 7890.0.
std::optional<std::uint16_t> port_value(const json& value) {
  // Tested first because `is_number_integer` is true for unsigned values as well; the signed
  // branch is then left with those stored as signed.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  if (value.is_string()) return decimal_port(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::uint16_t mihomo_mixed_port_from(const json& settings) {
  // A top-level port gets a second chance when `kernel` holds something that is no port: "auto"
  // there and 7891 at the top level give 7891.
  const json effective = kernel_config_from(settings);
  if (const json* v = member(effective, "mixed-port")) {
    if (auto port = port_value(*v)) return *port;
  }
  if (const json* v = member(settings, "mixed-port")) {
    if (auto port = port_value(*v)) return *port;
  }
  return kDefaultMixedPort;
}

std::uint16_t mihomo_mixed_port() {
  auto settings = storage::read_settings();
  // The caller gets a port in any case and cannot tell a failed read from a setting that equals
  // the default.
  if (!settings) return kDefaultMixedPort;
  return mihomo_mixed_port_from(*settings);
}

std::string controller_secret_from(const json& settings) {
  // A non-empty top-level text wins here, the reverse of the order in `kernel_config_from`. An
  // empty or non-text one gives way to the `kernel` object's.
  if (const json* top = member(settings, "secret");
      top && top->is_string() && !top->get_ref<const std::string&>().empty()) {
    return top->get<std::string>();
  }
  if (const json* kernel = member(settings, "kernel")) {
    if (const json* secret = member(*kernel, "secret"); secret && secret->is_string())
      return secret->get<std::string>();
  }
  return "";
}

std::string controller_secret() {
  auto settings = storage::read_settings();
  if (!settings) return "";
  return controller_secret_from(*settings);
}

// --- Proxy settings -----------------------------------------------------------------------

Result<json> user_settings_view() {
  auto settings = storage::read_settings();
  if (!settings) return fail(settings.error());
  // Layers are written from weakest to strongest, each overwriting the one before: defaults,
  // `proxySettings`, the effective core options, then the remaining top-level settings.
  json view = default_kernel_config();
  if (const json* proxy = member(*settings, "proxySettings"); non_empty_object(proxy)) {
    for (const auto& [key, value] : proxy->items()) view[key] = value;
  }
  const json effective = kernel_config_from(*settings);
  for (const auto& [key, value] : effective.items()) view[key] = value;
  // These are not copied under their own names. The members of `proxySettings` and the core
  // options from `kernel` are already spread over the view; the others stay out of it.
  static constexpr std::string_view kKeptOut[] = {"kernel",    "active_config",  "proxySettings",
                                                  "tunConfig", "tunModeEnabled", "systemProxyEnabled"};
  for (const auto& [key, value] : settings->items()) {
    // A top-level core option therefore wins over the `kernel` object's value.
    if (value.is_null()) continue;
    if (std::find(std::begin(kKeptOut), std::end(kKeptOut), key) != std::end(kKeptOut)) continue;
    view[key] = value;
  }
  // Not among the core defaults, so it needs its own fallback when no layer supplied it.
  if (!view.contains("subscription-ua")) view["subscription-ua"] = "MihomoParty";
  if (!view.contains("find-process-mode")) view["find-process-mode"] = "always";
  if (!view.contains("external-controller")) view["external-controller"] = "";
  if (!view.contains("secret")) view["secret"] = "";
  return view;
}

VoidResult merge_object_setting(std::string_view key, const json& value) {
  // A non-object replaces the stored value outright; only objects are merged.
  if (!value.is_object()) return storage::set_setting(key, value);
  auto stored = storage::setting(key, json::object());
  if (!stored) return fail(stored.error());
  json merged = stored->is_object() ? std::move(*stored) : json::object();
  // The merge is one level deep: {"a": {"y": 2}} over {"a": {"x": 1}} leaves only y inside `a`. A
  // null is stored as a value and removes nothing.
  for (const auto& [k, v] : value.items()) merged[k] = v;
  return storage::set_setting(key, merged);
}

namespace {

// ipv6 / allow-lan: always a bool.
json normalize_flag(const json& value) {
  if (value.is_boolean()) return value;
  if (value.is_string()) {
    const std::string lowered =
        base::text_util::ascii_lower(base::text_util::trim_unicode_whitespace(value.get_ref<const std::string&>()));
    // " TRUE " and "1" are on; other text, such as "yes" or "on", is off and raises no error.
    return lowered == "1" || lowered == "true";
  }
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n != 0 && n <= static_cast<std::uint64_t>(INT64_MAX);
  }
  return false;
}

Result<json> normalize_port(const json& value) {
  std::optional<std::uint16_t> port;
  if (value.is_string()) {
    // Surrounding spaces are accepted: " 7891 " gives 7891.
    port = decimal_port(base::text_util::trim_unicode_whitespace(value.get_ref<const std::string&>()));
  } else if (value.is_number_integer() || value.is_number_unsigned()) {
    port = port_value(value);
  }
  // Also reached by 70000 and 7891.5, because an out-of-range or fractional value yields no port.
  // Zero does yield one and needs the next test.
  if (!port) return fail("Port must be a number");
  if (*port == 0) return fail("Port must be between 1 and 65535");
  return json(*port);
}

Result<json> normalize_user_agent(const json& value) {
  if (!value.is_string()) return fail("Invalid User-Agent option");
  const std::string_view trimmed = base::text_util::trim_unicode_whitespace(value.get_ref<const std::string&>());
  if (trimmed.empty()) return fail("Invalid User-Agent option");
  // The preset is checked on the trimmed text, and that same text is returned for storing.
  if (!net::user_agents::allowed_preset(trimmed)) return fail("Unsupported User-Agent option");
  return json(std::string(trimmed));
}

}  // namespace

// All members are normalized before the single write, so one bad value rejects the whole request
// and leaves storage as it was. True means that a core option other than `mode` was given, even if
// its value equals the stored one.
Result<bool> save_proxy_settings(const json& value) {
  if (!value.is_object()) return fail("Invalid settings object");
  auto settings = storage::read_settings();
  if (!settings) return fail(settings.error());
  const json* stored_kernel = member(*settings, "kernel");
  // `kernel` is written back whole, so it starts from the stored object; otherwise core options
  // absent from the request would be lost.
  json kernel = stored_kernel && stored_kernel->is_object() ? *stored_kernel : json::object();
  json writes = json::object();
  bool kernel_changed = false;
  bool core_changed = false;
  for (const auto& [key, raw] : value.items()) {
    // A null member means no change: it neither clears the stored value nor reaches the
    // normalizers, which would turn a null flag into false.
    if (raw.is_null()) continue;
    Result<json> normalized = raw;
    if (key == "ipv6" || key == "allow-lan") {
      normalized = normalize_flag(raw);
    } else if (key == "mixed-port") {
      normalized = normalize_port(raw);
    } else if (key == "subscription-ua") {
      normalized = normalize_user_agent(raw);
    }
    if (!normalized) return fail(normalized.error());
    if (is_core_settings_key(key)) {
      kernel[key] = std::move(*normalized);
      kernel_changed = true;
      if (key != "mode") core_changed = true;
    } else {
      writes[key] = std::move(*normalized);
    }
  }
  if (kernel_changed) writes["kernel"] = std::move(kernel);
  // An empty request, or one holding only nulls, succeeds without a write.
  if (!writes.empty()) {
    if (auto r = storage::write_settings(writes); !r) return fail(r.error());
  }
  return core_changed;
}

}  // namespace quorvi::runconf::runtime_config
