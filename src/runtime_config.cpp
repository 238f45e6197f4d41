/*
 * Resolves the core's mixed port by reading the settings store on each call and trying two places
 * in turn: the nested `kernel` object, then the top level. Both candidates pass through one port
 * check, and an unusable candidate counts the same as an absent one, so a bad nested value does
 * not hide a good top-level one.
 */
#include "runtime_config.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "storage.hpp"
#include "text_util.hpp"

namespace quorvi::runtime_config {
namespace {

std::optional<std::uint16_t> usable_port(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    // Compared at 64 bits before the narrowing cast; casting first would turn 65536 into 0 and let
    // it pass as a port.
    const auto n = value->get<std::uint64_t>();
    if (n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n < 0 || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  }
  if (value->is_string()) {
    const auto n = text_util::parse_u32(value->get_ref<const std::string&>());
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  }
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::uint16_t mihomo_mixed_port() {
  auto settings = storage::read_settings();
  if (!settings) return kDefaultMixedPort;
  if (const auto* kernel = member(*settings, "kernel")) {
    if (auto port = usable_port(member(*kernel, "mixed-port"))) return *port;
  }
  if (auto port = usable_port(member(*settings, "mixed-port"))) return *port;
  return kDefaultMixedPort;
}

void invalidate_runtime_work_config_cache() {}

}  // namespace quorvi::runtime_config
