/*
 * Maps core types to managed file names and file names back to core types. Names are written with
 * the legacy family word only but read with either family word, through one shared set of rules.
 * Both directions normalise versions alike, so version "v1.2" is written as "mihomo-1.2" and read
 * back as "1.2".
 */
#include "core/identity.hpp"

#include <filesystem>

#include "base/text_util.hpp"

namespace quorvi::core::identity {

nlohmann::json CoreProductIdentity::to_json() const {
  return nlohmann::json{{"productName", std::string(product_name)},
                        {"binaryFamily", std::string(binary_family)},
                        {"legacyBinaryFamily", std::string(legacy_binary_family)}};
}

std::string core_log_file_name() { return std::string(kIdentity.binary_family) + ".log"; }

std::string normalize_core_version(std::string_view version) {
  std::string_view v = base::text_util::trim_unicode_whitespace(version);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return std::string(v);
}

std::string managed_core_file_name(std::string_view core_type, const std::optional<std::string>& version) {
  const std::string_view type = base::text_util::trim_unicode_whitespace(core_type);
  const std::string legacy(kIdentity.legacy_binary_family);
  // Without a version the pinned type falls through to the plain family name, as an unknown type
  // does.
  if (type == kSpecific && version) return legacy + "-" + normalize_core_version(*version);
  if (type == kAlpha || type == kSmart) return std::string(type);
  return legacy;
}

namespace {

// The rules shared by both family words: exactly the family, the two channels, or a
// pinned build after "<family>-".
std::optional<InstalledCore> identify_after_family(std::string_view name, std::string_view family) {
  if (name == family) return InstalledCore{std::string(kStable), std::nullopt};
  const std::string alpha = std::string(family) + "-alpha";
  const std::string smart = std::string(family) + "-smart";
  // The channels must be tested before the dash rule, or "mihomo-alpha" would be a pinned build of
  // version "alpha". Only whole names match: "mihomo-alpha-2" is pinned version "alpha-2".
  if (name == alpha) return InstalledCore{std::string(kAlpha), std::nullopt};
  if (name == smart) return InstalledCore{std::string(kSmart), std::nullopt};
  const std::string dash = std::string(family) + "-";
  if (!name.starts_with(dash)) return std::nullopt;
  const std::string_view rest = base::text_util::trim_unicode_whitespace(name.substr(dash.size()));
  if (rest.empty()) return std::nullopt;
  return InstalledCore{std::string(kSpecific), normalize_core_version(rest)};
}

}  // namespace

std::optional<InstalledCore> installed_core_identity(std::string_view path_or_name) {
  const std::string name = std::filesystem::path(path_or_name).filename().string();
  if (name.empty()) return std::nullopt;
  // Neither family word is a prefix of the other, so the order of these tests does not matter.
  // "mihomo.log" passes the second test but names no build, as no dash follows the family.
  if (name.starts_with(kIdentity.binary_family)) return identify_after_family(name, kIdentity.binary_family);
  if (name.starts_with(kIdentity.legacy_binary_family)) {
    return identify_after_family(name, kIdentity.legacy_binary_family);
  }
  return std::nullopt;
}

}  // namespace quorvi::core::identity
