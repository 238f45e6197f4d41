#pragma once
// Which core build a file is: the product's names for the core, the managed file names
// of each core type, and the recognition of a build from its file name.
//
// Core types: "mihomo" (stable, the default), "mihomo-alpha", "mihomo-smart" and
// "mihomo-specific" (one pinned version). Any other text counts as "mihomo" for file
// names.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvi::core::identity {

struct CoreProductIdentity {
  std::string_view product_name;          // "Quorvi Core"
  std::string_view binary_family;         // "quorvi-mihomo": names the core's log file
  std::string_view legacy_binary_family;  // "mihomo": managed builds are named with it
  // {productName, binaryFamily, legacyBinaryFamily}
  nlohmann::json to_json() const;
};
inline constexpr CoreProductIdentity kIdentity{"Quorvi Core", "quorvi-mihomo", "mihomo"};

// The executable name looked for in the cores and resource folders.
inline constexpr std::string_view kExecutableName = "mihomo";

inline constexpr std::string_view kStable = "mihomo";
inline constexpr std::string_view kAlpha = "mihomo-alpha";
inline constexpr std::string_view kSmart = "mihomo-smart";
inline constexpr std::string_view kSpecific = "mihomo-specific";

// "quorvi-mihomo.log": the core's log file in its data folder, whatever executable runs.
std::string core_log_file_name();

// Trimmed, then every leading "v"/"V" removed ("vV1.2" gives "1.2", "v" gives "").
std::string normalize_core_version(std::string_view version);

// The file name of a managed build in the cores folder (no extension):
// "mihomo-<version>" for mihomo-specific with a version, "mihomo-alpha",
// "mihomo-smart", else "mihomo". The type is trimmed first.
std::string managed_core_file_name(std::string_view core_type, const std::optional<std::string>& version);

struct InstalledCore {
  std::string core_type;  // one of the four types
  std::optional<std::string> version;
  bool operator==(const InstalledCore&) const = default;
};
// The build a path's last component names (case-sensitive): "quorvi-mihomo" or
// "mihomo" give the stable type, with "-alpha"/"-smart" those types, and with "-" and
// any other non-blank rest a pinned build of that (normalised) version. Anything else
// names no build.
std::optional<InstalledCore> installed_core_identity(std::string_view path_or_name);

}  // namespace quorvi::core::identity
