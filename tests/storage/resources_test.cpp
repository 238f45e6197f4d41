// Resource roots and lookups, the geodata copy and the resource status, with a copy of
// quorvi-devtool placed in a test-made application folder.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "storage/resources.hpp"
#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi::test;

namespace {

// T/app/bin/quorvi-devtool: the executable's folder E is T/app/bin.
class AppFolder : public ::testing::Test {
 protected:
  // Lookups start from the folder of the running executable, so the program is copied into the
  // test's own tree; run from the build folder it would find other roots.
  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file(program("quorvi-devtool"), tool);
  }
  ProcessResult run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{tool.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // A failed run is recorded by the EXPECT, but parsing still follows, so output that is not JSON
  // ends the test with an exception.
  json status() {
    auto r = run_tool({"resource-status"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }
  // Members are initialised in the order of declaration, and tool and data are built from bin, so
  // bin has to stay above them.
  const fs::path bin = env().root / "app" / "bin";
  const fs::path tool = bin / "quorvi-devtool";
  const fs::path data = bin / "tools" / "data";
  const fs::path mihomo = app_data_dir() / "mihomo";
};

}  // namespace

// Both folders contribute themselves, their _up_ and their "..", in that order, with R before E;
// only E adds "../Resources". Two different folders thus give 3 + 4 = 7 roots, and two equal ones
// give 4.
TEST(ResourceRoots, OrderAndDuplicates) {
  using quorvi::storage::resources::resource_roots_for;
  EXPECT_EQ(
      resource_roots_for(fs::path("/r"), fs::path("/e")),
      (quorvi::storage::resources::PathList{"/r", "/r/_up_", "/r/..", "/e", "/e/_up_", "/e/..", "/e/../Resources"}));
  // R equal to E (component by component) is listed once, in the first place; ".." is
  // a component and never resolved.
  EXPECT_EQ(resource_roots_for(fs::path("/a/b"), fs::path("/a//b")),
            (quorvi::storage::resources::PathList{"/a/b", "/a/b/_up_", "/a/b/..", "/a/b/../Resources"}));
  // The trailing ".." stays in the path, so this single folder still yields its own four roots.
  // With neither folder known the list is empty rather than an error.
  EXPECT_EQ(resource_roots_for(std::nullopt, fs::path("/a/b/..")).size(), 4u);
  EXPECT_TRUE(resource_roots_for(std::nullopt, std::nullopt).empty());

  // The shared folder of an installed copy lies beside its bin folder; a build folder has none.
  using quorvi::storage::resources::installed_shared_dir;
  // Only a last component named bin marks an installed copy, and share/quorvi then replaces it. In
  // /opt/bin/quorvi the bin is not last, so there is no shared folder.
  EXPECT_EQ(installed_shared_dir("/usr/bin"), fs::path("/usr/share/quorvi"));
  EXPECT_EQ(installed_shared_dir("/tmp/root/usr/local/bin"), fs::path("/tmp/root/usr/local/share/quorvi"));
  EXPECT_EQ(installed_shared_dir("/work/quorvi/build"), std::nullopt);
  EXPECT_EQ(installed_shared_dir("/opt/bin/quorvi"), std::nullopt);
}

// An installed copy (T/app/bin with T/app/share/quorvi) finds the shared folder before
// its own folder's.
TEST_F(AppFolder, AnInstalledCopyLooksInItsSharedFolderFirst) {
  // The same names are placed in both folders with different contents, so each check below can
  // tell which copy was chosen.
  const fs::path shared = env().root / "app" / "share" / "quorvi";
  write_file(shared / "tools" / "data" / "geoip.dat", "SHARED");
  write_file(shared / "tools" / "helper", "h");
  write_file(data / "geoip.dat", "BESIDE");
  write_file(bin / "tools" / "helper", "b");
  EXPECT_EQ(status()["data"]["sourceDir"], (shared / "tools" / "data").string());
  // The tool prints the path as a JSON string and a newline, so the expected text goes through
  // dump() to get the same quoting.
  EXPECT_EQ(run_tool({"find-tool", "helper"}).out, json((shared / "tools" / "helper").string()).dump() + "\n");
  ASSERT_EQ(run_tool({"sync-data"}).status, 0);
  EXPECT_EQ(read_file(mihomo / "geoip.dat"), "SHARED");
}

// Only one of the shipped files exists here. Each of the other four is reported on stderr by its
// full path, yet the command succeeds and prints null.
TEST_F(AppFolder, CopiesShippedGeodataAndReportsIt) {
  write_file(data / "Country.mmdb", "COUNTRY");
  auto r = run_tool({"sync-data"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  for (const char* name : {"geoip.metadb", "geosite.dat", "geoip.dat", "ASN.mmdb"}) {
    EXPECT_NE(r.err.find("[mihomo-data] bundled data file missing: " + (data / name).string() + "\n"),
              std::string::npos)
        << r.err;
  }
  // The one shipped file arrives under two spellings, which are separate files on a case-sensitive
  // file system.
  EXPECT_EQ(read_file(mihomo / "country.mmdb"), "COUNTRY");
  EXPECT_EQ(read_file(mihomo / "Country.mmdb"), "COUNTRY");
  EXPECT_EQ(file_mode(mihomo), 0700u);

  json s = status();
  // The status names the country file in lower case here, although it was shipped as Country.mmdb.
  EXPECT_EQ(s["data"]["syncedFiles"], json::array({"country.mmdb"}));
  EXPECT_EQ(s["data"]["missingFiles"], json::array({"geoip.metadb", "geosite.dat", "geoip.dat", "ASN.mmdb"}));
  EXPECT_EQ(s["data"]["sourceDir"], data.string());
  EXPECT_EQ(s["data"]["targetDir"], mihomo.string());
  // Four missing files are enough to make synced false, while available stays true with a shipped
  // folder present.
  EXPECT_EQ(s["data"]["synced"], false);
  EXPECT_EQ(s["data"]["available"], true);
  EXPECT_EQ(s["helper"], json::parse(R"({"available":true,"path":null,"required":false})"));
  EXPECT_EQ(s["core"]["available"], false);
  EXPECT_TRUE(s["core"]["path"].is_null());
  EXPECT_TRUE(s["core"]["error"].is_string());

  // An empty target is replaced; one with content is kept even when it differs.
  write_file(mihomo / "country.mmdb", "");
  write_file(mihomo / "Country.mmdb", "12345");
  ASSERT_EQ(run_tool({"sync-data"}).status, 0);
  EXPECT_EQ(read_file(mihomo / "country.mmdb"), "COUNTRY");
  EXPECT_EQ(read_file(mihomo / "Country.mmdb"), "12345");
}

// Without a shipped folder the copy step writes a single notice in place of one line per file, and
// exits with 0 so that a start can go on.
TEST_F(AppFolder, MissingShippedFolderIsNoFailure) {
  auto r = run_tool({"sync-data"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "[mihomo-data] bundled tools/data directory not found; startup will continue\n");
  json s = status();
  EXPECT_TRUE(s["data"]["sourceDir"].is_null());
  EXPECT_EQ(s["data"]["available"], false);
  // With every file already in the working folder the data counts as available.
  for (const char* name : {"geoip.metadb", "geosite.dat", "Country.mmdb", "geoip.dat", "ASN.mmdb"}) {
    // The country file is written only with a capital C, and missingFiles is still empty
    // afterwards, so that spelling alone is enough for it to count as present.
    write_file(mihomo / name, "x");
  }
  s = status();
  EXPECT_EQ(s["data"]["synced"], true);
  EXPECT_EQ(s["data"]["available"], true);
  EXPECT_TRUE(s["data"]["missingFiles"].empty());
}

TEST_F(AppFolder, FindToolRefusesEscapingNames) {
  write_file(bin / "tools" / "sub" / "tool", "t");
  write_file(bin / ".." / "tools" / "up-tool", "u");  // root E/..
  // Covers a step up, an absolute path, a leading "./", blanks, the empty name and a climb out
  // through a subfolder. Even "./x", which would stay inside, is refused; a plain relative name
  // with a subfolder is accepted below.
  for (const char* name : {"../x", "/bin/sh", "./x", "  ", "", "sub/../../x"}) {
    auto r = run_tool({"find-tool", name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "Invalid tool name\n") << name;
  }
  auto r = run_tool({"find-tool", "sub/tool"});
  EXPECT_EQ(r.out, json((bin / "tools" / "sub" / "tool").string()).dump() + "\n");
  r = run_tool({"find-tool", "up-tool"});
  // The ".." of the root is kept in the printed path, so the expected value must not be
  // normalised.
  EXPECT_EQ(r.out, json((bin / ".." / "tools" / "up-tool").string()).dump() + "\n");
  EXPECT_EQ(run_tool({"find-tool", "sub"}).out, "null\n");  // a folder is no tool
}

// Walks through the three states in order: neither file gives the current name, only the older
// file gives the older name, and both give the current one again. The files are empty because
// existence alone decides.
TEST(CoreLogPath, PrefersTheCurrentName) {
  const fs::path mihomo = app_data_dir() / "mihomo";
  const auto quoted = [](const fs::path& p) { return json(p.string()).dump(); };
  EXPECT_EQ(devtool_ok({"core-log-path"}), quoted(mihomo / "quorvi-mihomo.log"));
  write_file(mihomo / "mihomo.log", "");
  EXPECT_EQ(devtool_ok({"core-log-path"}), quoted(mihomo / "mihomo.log"));
  write_file(mihomo / "quorvi-mihomo.log", "");
  EXPECT_EQ(devtool_ok({"core-log-path"}), quoted(mihomo / "quorvi-mihomo.log"));
}
