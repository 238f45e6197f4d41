#include "core/core_commands.hpp"

#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/identity.hpp"
#include "core/paths.hpp"
#include "storage/resources.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::core::core_commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kKernelPathKey = "kernelPath";
constexpr std::string_view kCustomPathKey = "core_custom_path";
constexpr std::string_view kCoreTypeKey = "core_type";
constexpr std::string_view kSpecificVersionKey = "core_specific_version";

// A stored text trimmed when it is not blank; other values are absent.
Result<std::optional<std::string>> non_blank_setting(std::string_view key) {
  auto value = storage::setting(key, nullptr);
  if (!value) return fail(std::move(value.error()));
  if (!value->is_string()) return std::optional<std::string>();
  const auto trimmed = base::text_util::trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace

Result<fs::path> cores_dir() {
  auto data = storage::app_data_dir();
  if (!data) return fail(std::move(data.error()));
  fs::path dir = *data / "cores";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

Result<std::optional<std::string>> custom_kernel_path() {
  auto first = non_blank_setting(kKernelPathKey);
  if (!first || *first) return first;
  return non_blank_setting(kCustomPathKey);
}

VoidResult set_custom_kernel_path(const std::optional<std::string>& path) {
  const json value = path ? json(*path) : json(nullptr);
  if (auto r = storage::set_setting(kKernelPathKey, value); !r) return r;
  return storage::set_setting(kCustomPathKey, value);
}

Result<fs::path> core_path(const std::optional<std::string>& core_type, const std::optional<std::string>& version) {
  std::string type;
  if (core_type) {
    type = *core_type;
  } else {
    auto custom = custom_kernel_path();
    if (!custom) return fail(std::move(custom.error()));
    if (*custom) {
      std::error_code ec;
      if (fs::exists(fs::path(**custom), ec)) return fs::path(**custom);
    }
    auto stored = storage::setting(kCoreTypeKey, std::string(core::identity::kStable));
    type = stored && stored->is_string() ? stored->get<std::string>() : std::string(core::identity::kStable);
  }
  std::optional<std::string> pinned = version;
  if (type == core::identity::kSpecific && !version) {
    auto stored = storage::setting(kSpecificVersionKey, nullptr);
    if (stored && stored->is_string()) {
      std::string normalized = core::identity::normalize_core_version(stored->get_ref<const std::string&>());
      if (!normalized.empty()) pinned = std::move(normalized);
    }
  }
  auto dir = cores_dir();
  if (!dir) return dir;
  return *dir / core::identity::managed_core_file_name(type, pinned);
}

Result<fs::path> default_mihomo_executable() {
  auto data = storage::app_data_dir();
  if (!data) return fail(std::move(data.error()));
  const std::string exe(core::identity::kExecutableName);
  std::vector<fs::path> found;
  for (const std::string& relative : {"cores/" + exe, "extra/sidecar/" + exe, "sidecar/" + exe, exe}) {
    if (auto file = storage::resources::existing_resource_file({relative})) found.push_back(std::move(*file));
  }
  for (const auto& candidate : core::paths::default_core_candidates(*data / "cores", found)) {
    if (core::paths::exists_as_file(candidate)) return candidate;
  }
  return fail(format_text("未找到 {}，已检查应用资源、extra/sidecar 与应用数据 cores 目录中的 {}",
                          core::identity::kIdentity.product_name, exe));
}

Result<fs::path> find_mihomo_executable() {
  auto custom = custom_kernel_path();
  if (!custom) return fail(std::move(custom.error()));
  auto selected = core_path(std::nullopt, std::nullopt);
  if (!selected) return selected;
  const std::optional<fs::path> custom_path = *custom ? std::optional<fs::path>(fs::path(**custom)) : std::nullopt;
  if (auto chosen = core::paths::choose_core_executable(custom_path, *selected, {})) return chosen;
  return default_mihomo_executable();
}

}  // namespace quorvi::core::core_commands
