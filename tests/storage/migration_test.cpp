// The move of the earlier product's folders, one environment per case, run through
// `quorvi-devtool start`; and the removal of its autostart entry.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using namespace quorvi::test;

namespace {

// The case tables join these two folder names onto each base, so one string decides both the
// starting layout and the expected one.
constexpr const char* kOld = "com.pernwick.desktop";
constexpr const char* kNew = "com.wexo318.quorvi.desktop";

struct Case {
  const char* name;
  // Variable → folder below the case folder; "" sets the empty text; nullopt unsets.
  std::map<std::string, std::optional<std::string>> vars;
  std::vector<std::string> files;    // made before the start; "NAME/" is a folder
  std::vector<std::string> present;  // after: "f:PATH" a file, "d:PATH" a folder
  // Paths relative to the case folder, without a prefix, because nothing of any kind may exist
  // there afterwards.
  std::vector<std::string> absent;
};

}  // namespace

TEST(Migration, EarlierFoldersMoveOncePerBase) {
  const std::string o = kOld, n = kNew;
  // An unset or empty base falls back to its folder under HOME. Two variables naming the same
  // folder must still give one clean move. The last three cases expect no move: it needs a folder
  // under the old name and nothing under the new one, and folders are never merged.
  const Case cases[] = {
      {"configuration base unset",
       {{"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_CACHE_HOME", "c"}},
       {"h/.config/" + o + "/m"},
       {"f:h/.config/" + n + "/m"},
       {"h/.config/" + o}},
      {"data base empty",
       {{"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "c"}},
       {"h/.local/share/" + o + "/m"},
       {"f:h/.local/share/" + n + "/m"},
       {"h/.local/share/" + o}},
      {"configuration base equal to data",
       {{"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "d"}, {"XDG_CACHE_HOME", "c"}},
       {"d/" + o + "/m"},
       {"f:d/" + n + "/m"},
       {"d/" + o}},
      {"cache base equal to data",
       {{"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "d"}},
       {"d/" + o + "/m", "cfg/" + o + "/k"},
       {"f:d/" + n + "/m", "f:cfg/" + n + "/k"},
       {"d/" + o, "cfg/" + o}},
      {"both names present",
       {{"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "c"}},
       {"cfg/" + o + "/old", "cfg/" + n + "/new"},
       {"f:cfg/" + o + "/old", "f:cfg/" + n + "/new"},
       {"cfg/" + n + "/old"}},
      {"old name a plain file",
       {{"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "c"}},
       {"cfg/" + o},
       {"f:cfg/" + o},
       {"cfg/" + n}},
      {"new name a plain file",
       {{"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_CACHE_HOME", "c"}},
       {"cfg/" + o + "/m", "cfg/" + n},
       {"f:cfg/" + o + "/m", "f:cfg/" + n},
       {}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a numbered folder of its own, so leftovers of one cannot satisfy or spoil the
    // checks of the next.
    const fs::path root = env().root / "cases" / std::to_string(index++);
    fs::create_directories(root / "h");
    std::map<std::string, std::optional<std::string>> vars{{"HOME", (root / "h").string()}};
    // Three outcomes: nullopt is passed on and unsets the variable, an empty text stays empty, and
    // anything else is put below the case folder, so "d" becomes ROOT/d. Joining the empty text as
    // well would turn it into ROOT and lose that case.
    for (const auto& [k, v] : c.vars) vars[k] = !v ? v : v->empty() ? std::string() : (root / *v).string();
    for (const auto& f : c.files) {
      if (f.back() == '/') fs::create_directories(root / f);
      else
        write_file(root / f, "x");
    }
    auto r = devtool({"start"}, vars);
    EXPECT_EQ(r.status, 0) << r.err;
    // A start that leaves the old folder in place must be as silent as one that moves it.
    EXPECT_EQ(r.err.find("[migration]"), std::string::npos) << r.err;
    for (const auto& p : c.present) {
      // Drops the two-character prefix: "f:cfg/x" is checked as the regular file ROOT/cfg/x.
      const fs::path path = root / p.substr(2);
      EXPECT_TRUE(p[0] == 'f' ? fs::is_regular_file(path) : fs::is_directory(path)) << p;
    }
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(root / p)) << p;
  }
}

TEST(Migration, EarlierAutostartEntryIsRemovedFromHomeOnly) {
  const fs::path entry = env().home / ".config/autostart/pernwick.desktop";
  const fs::path elsewhere = env().config / "autostart/pernwick.desktop";  // XDG_CONFIG_HOME is never consulted
  write_file(entry, "[Desktop Entry]\n");
  write_file(elsewhere, "[Desktop Entry]\n");
  EXPECT_EQ(devtool_ok({"remove-legacy-autostart"}), "true");
  EXPECT_FALSE(fs::exists(entry));
  // The answer tells whether an entry was removed, so a repeat prints false and still exits with
  // 0.
  EXPECT_EQ(devtool_ok({"remove-legacy-autostart"}), "false");
  EXPECT_TRUE(fs::exists(elsewhere));
  // An empty HOME gives no place to look and counts as nothing removed. The newline is in the
  // expected text because devtool, unlike devtool_ok, does not strip it.
  EXPECT_EQ(devtool({"remove-legacy-autostart"}, {{"HOME", ""}}).out, "false\n");
}
