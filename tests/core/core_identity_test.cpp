// Core build names and the executable search, against real settings and files.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/identity.hpp"
#include "core/paths.hpp"
#include "core/core_commands.hpp"
#include "storage/storage.hpp"
#include "support/test_env.hpp"

using namespace quorvi;
namespace fs = std::filesystem;
using core::identity::InstalledCore;

// The version matters only for the mihomo-specific type, where outer blanks and then the leading v
// letters are stripped: " vV2 " becomes "2", hence "mihomo-2". The type is trimmed as well, and an
// unknown type such as "beta" falls back to the stable name even when a version is given.
TEST(CoreIdentity, ManagedNamesAndVersions) {
  struct Case {
    const char* type;
    std::optional<std::string> version;
    const char* name;
  };
  const Case cases[] = {
      {"mihomo-specific", "v1.19.0", "mihomo-1.19.0"},
      {"mihomo-specific", " vV2 ", "mihomo-2"},
      {"mihomo-specific", "v", "mihomo-"},
      {"mihomo-specific", std::nullopt, "mihomo"},
      {" mihomo-alpha ", std::nullopt, "mihomo-alpha"},
      {"mihomo-smart", "v9", "mihomo-smart"},
      {"beta", "1.0", "mihomo"},
      {"", std::nullopt, "mihomo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::identity::managed_core_file_name(c.type, c.version), c.name) << c.type;
  }
  EXPECT_EQ(core::identity::normalize_core_version("v 1"), " 1");  // only the letters go
  EXPECT_EQ(core::identity::core_log_file_name(), "quorvi-mihomo.log");
}

// Only the last path component counts, with an optional "quorvi-" prefix. A suffix that is not
// exactly a known build name is read as a version, so "mihomo-alpha-abc" is a specific build
// "alpha-abc". The base name is case-sensitive while the version's V is not, and an empty or blank
// suffix gives no build at all.
TEST(CoreIdentity, RecognisesBuildsFromFileNames) {
  struct Case {
    const char* name;
    std::optional<InstalledCore> build;
  };
  const Case cases[] = {
      {"/x/cores/quorvi-mihomo", InstalledCore{"mihomo", std::nullopt}},
      {"mihomo", InstalledCore{"mihomo", std::nullopt}},
      {"quorvi-mihomo-smart", InstalledCore{"mihomo-smart", std::nullopt}},
      {"mihomo-alpha", InstalledCore{"mihomo-alpha", std::nullopt}},
      {"mihomo-v1.18.5", InstalledCore{"mihomo-specific", "1.18.5"}},
      {"quorvi-mihomo-V2.0", InstalledCore{"mihomo-specific", "2.0"}},
      {"mihomo-alpha-abc", InstalledCore{"mihomo-specific", "alpha-abc"}},
      {"Mihomo", std::nullopt},
      {"mihomo-", std::nullopt},
      {"mihomo- ", std::nullopt},
      {"quorvi-mihomo-", std::nullopt},
      {"mihomo.log", std::nullopt},
      {"mihomoX", std::nullopt},
      {"/x/cores/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(core::identity::installed_core_identity(c.name), c.build) << c.name;
}

namespace {

fs::path cores() { return test::app_data_dir() / "cores"; }

fs::path make_build(const fs::path& path) {
  test::write_file(path, "#!/bin/sh\n", 0755);
  return path;
}

// ASSERT_TRUE needs a void function and returns only from this helper, so after a failed write the
// calling test still runs on with the failure recorded.
void set(std::string_view key, const nlohmann::json& value) { ASSERT_TRUE(storage::set_setting(key, value)); }

}  // namespace

TEST(CoreSearch, NothingFoundNamesTheProductAndTheExecutable) {
  auto found = core::core_commands::find_mihomo_executable();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "未找到 Quorvi Core，已检查应用资源、extra/sidecar 与应用数据 cores 目录中的 mihomo");
  EXPECT_TRUE(fs::is_directory(cores()));  // the selected build's folder is made on the way
}

// The steps build on each other: settings and files made earlier stay in force, so moving a step
// changes what later expectations mean.
TEST(CoreSearch, CustomPathThenSelectedBuildThenStableBuild) {
  const fs::path stable = make_build(cores() / "mihomo");
  EXPECT_EQ(core::core_commands::find_mihomo_executable(), stable);

  set("core_type", "mihomo-specific");
  EXPECT_EQ(core::core_commands::find_mihomo_executable(), stable) << "no pinned version: the stable file name";
  set("core_specific_version", "v1.19.0");
  EXPECT_EQ(core::core_commands::find_mihomo_executable(), stable) << "the pinned build is missing";
  const fs::path pinned = make_build(cores() / "mihomo-1.19.0");
  EXPECT_EQ(core::core_commands::find_mihomo_executable(), pinned);

  // A custom folder is where the build "belongs" but is skipped as an executable.
  const fs::path folder = test::env().root / "custom-dir";
  fs::create_directories(folder);
  set("kernelPath", "   ");
  set("core_custom_path", " " + folder.string() + " ");
  // The blank kernelPath is passed over and core_custom_path is used with its outer blanks
  // trimmed.
  EXPECT_EQ(core::core_commands::core_path(std::nullopt, std::nullopt), folder);
  // The pinned build still exists here, but the custom folder takes the place of the selected
  // build in the search. Once the folder is skipped, the next hit is therefore the stable file and
  // not mihomo-1.19.0.
  EXPECT_EQ(core::core_commands::find_mihomo_executable(), stable) << "the folder is skipped for the default search";

  const fs::path custom = make_build(test::env().root / "elsewhere" / "my-core");
  set("kernelPath", custom.string());
  EXPECT_EQ(core::core_commands::find_mihomo_executable(), custom);
  EXPECT_EQ(core::core_commands::core_path(std::string("mihomo-alpha"), std::nullopt), cores() / "mihomo-alpha")
      << "a given type never looks at the custom path";

  ASSERT_TRUE(core::core_commands::set_custom_kernel_path(std::nullopt));
  // Passing 1 while expecting null shows that a null comes back for the key, and not the second
  // argument.
  EXPECT_EQ(storage::setting("kernelPath", 1), nlohmann::json(nullptr));
  EXPECT_EQ(storage::setting("core_custom_path", 1), nlohmann::json(nullptr));
  // Core type and version are still set from above, so clearing the custom path brings the pinned
  // build back.
  EXPECT_EQ(core::core_commands::find_mihomo_executable(), pinned);
}

TEST(CorePaths, ChoiceOrderAndCanonicalComparison) {
  const fs::path dir = test::env().root / "paths";
  const fs::path a = make_build(dir / "a");
  const fs::path b = make_build(dir / "b");
  fs::create_directories(dir / "folder");
  fs::create_symlink(a, dir / "link-to-a");

  // The folder, the missing path and "none" are passed over in turn; b then wins over a purely by
  // its place in the list.
  EXPECT_EQ(core::paths::choose_core_executable(dir / "folder", dir / "missing", {dir / "none", b, a}), b);
  // A link to a file is accepted and returned as given, not resolved to its target.
  EXPECT_EQ(core::paths::choose_core_executable(dir / "link-to-a", b, {}), dir / "link-to-a");
  auto none = core::paths::choose_core_executable(std::nullopt, dir / "missing", {dir / "folder"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "未找到 Quorvi Core，已检查应用资源、extra/sidecar 与应用数据 cores 目录中的候选内核");

  // The base is a folder that gets "mihomo" appended and goes first; the other entries are full
  // file paths kept in their order.
  EXPECT_EQ(core::paths::default_core_candidates("/base", {"/r/sidecar/mihomo", "/r/mihomo"}),
            (std::vector<fs::path>{"/base/mihomo", "/r/sidecar/mihomo", "/r/mihomo"}));
  EXPECT_TRUE(core::paths::same_existing_path(dir / "link-to-a", dir / "." / "a"));
  EXPECT_FALSE(core::paths::same_existing_path(a, b));
  // A path that does not exist is not equal even to itself, so a false result does not prove that
  // two paths differ.
  EXPECT_FALSE(core::paths::same_existing_path(dir / "missing", dir / "missing"));
}
