#pragma once
// The files shipped with the application (a `tools` folder with the core's geodata in
// `tools/data` and core builds) and the core's working folder `mihomo` in the
// application data folder. The shipped folder sits in different places depending on
// how the application was packaged, so every lookup tries a fixed list of roots.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::storage::resources {

using PathList = std::vector<std::filesystem::path>;

// Appends `path` unless an equal path (component by component) is in `list`.
void push_unique_path(PathList& list, const std::filesystem::path& path);

// R, R/_up_, R/.., E, E/_up_, E/.., E/../Resources, duplicates dropped; E is the
// folder of the running executable and R the installed shared-data folder beside it
// (`installed_shared_dir`). Joined, not resolved.
PathList resource_roots();
// PREFIX/share/quorvi for an executable folder PREFIX/bin (an installed copy, wherever
// the prefix is), else nothing: a build folder has no such folder.
std::optional<std::filesystem::path> installed_shared_dir(const std::filesystem::path& exe_dir);
// The roots for given R and E (either may be absent); `resource_roots` uses this.
PathList resource_roots_for(const std::optional<std::filesystem::path>& shared_dir,
                            const std::optional<std::filesystem::path>& exe_dir);

// The first existing folder (regular file) among the candidates: every root for the
// first relative path, then every root for the next.
std::optional<std::filesystem::path> existing_resource_dir(const std::vector<std::string_view>& relative);
std::optional<std::filesystem::path> existing_resource_file(const std::vector<std::string_view>& relative);

inline constexpr std::string_view kInvalidToolName = "Invalid tool name";
// A file `name` under the `tools` folder of a root; "Invalid tool name" for a blank,
// absolute or escaping name.
Result<std::optional<std::filesystem::path>> find_tool_path(std::string_view name);

// The core's working folder (application data folder + "mihomo"), created 0700.
Result<std::filesystem::path> mihomo_dir();
// quorvi-mihomo.log when it exists, else mihomo.log when it exists, else quorvi-mihomo.log.
Result<std::filesystem::path> core_log_path();

// The shipped geodata files, in copy order.
inline constexpr std::string_view kGeodataFiles[] = {"geoip.metadb", "geosite.dat", "country.mmdb", "geoip.dat",
                                                     "ASN.mmdb"};

// Looks for the core executable (supplied by the core builds).
using CoreLookup = std::function<Result<std::filesystem::path>()>;
// {core, data, helper}: the core executable, the geodata in the working folder and the
// (never required) helper service. Never fails.
nlohmann::json core_resource_status(const CoreLookup& find_core);

// Copies the shipped geodata into the working folder; files already there with a size
// above zero are kept.
VoidResult sync_bundled_mihomo_data();

}  // namespace quorvi::storage::resources
