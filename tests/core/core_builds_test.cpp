// Core builds: the release client's pure parts and the unpacking in process, then the
// whole page flow through quorvi-compat against an HTTP stand-in playing the release
// host and the fake core playing every build.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_commands.hpp"
#include "core_fixture.hpp"
#include "recording_app.hpp"
#include "../profiles/local_proxy.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = quorvi::core::core_commands;
using nlohmann::json;
using namespace quorvi::test;
using namespace std::chrono_literals;

// --- Archives made at test time ----------------------------------------------------

void write_gzip(const fs::path& path, const std::string& data) {
  // The path's bytes go to zlib as they are. An ASSERT that fails in this void helper ends the
  // helper alone, so the calling test goes on and meets a missing or short file.
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  std::size_t done = 0;
  while (done < data.size()) {
    // gzwrite takes an unsigned length and returns an int, so the data goes in pieces of at most 1
    // MiB, small enough for both. The 256 MiB + 1 byte payload used below takes 257 writes, the
    // last of a single byte.
    const auto n = static_cast<unsigned>(std::min<std::size_t>(data.size() - done, 1 << 20));
    ASSERT_EQ(gzwrite(gz, data.data() + done, n), static_cast<int>(n));
    done += n;
  }
  gzclose(gz);
}

// A ZIP of (name, content) entries in order; a name ending in "/" is a folder.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // libarchive wants this order: the format before the open, then for each entry its header before
  // its data, and the close before the free. The close writes the ZIP's central directory, without
  // which a reader has no index of the entries.
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool folder = name.ends_with("/");
    archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, folder ? 0755 : 0644);
    // The size has to be set before the header goes out, because the header carries it and it
    // bounds the data that follows. A folder gets size 0 and no data call.
    archive_entry_set_size(e, folder ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    if (!folder) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A gzip whose deflate stream is garbled a little way in.
void write_damaged_gzip(const fs::path& path, const std::string& payload) {
  // The run of 100000 equal letters compresses to roughly a hundred bytes, enough for the loop
  // below, which indexes up to byte 59 without a length check. A much shorter prefix could leave
  // the file too small for that.
  write_gzip(path, std::string(100000, 'a') + payload);
  std::string damaged = read_file(path);
  // Starting at byte 20 leaves the 10-byte gzip header intact, so the file still opens as gzip and
  // the error comes from the decoder. XOR with a nonzero constant changes each of the 40 bytes,
  // whatever it held before.
  for (std::size_t i = 20; i < 60; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  write_file(path, damaged);
}

// Gives lower-case hex, two digits a byte with the high half first, so a byte 0xAF becomes "af"
// and a SHA-256 digest becomes 64 characters. Flow puts "sha256:" in front of it to make the
// digest field of the latest release.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Matches ".tmp" anywhere in the name, so a suffix after it does not hide a leftover. It looks at
// one folder without descending, and the folder must exist, since directory_iterator throws
// otherwise.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") != std::string::npos) out.push_back(name);
  }
  return out;
}

// --- Pure parts ----------------------------------------------------------------------

json listing() {
  // The entries leave out different fields on purpose: the last one has no "prerelease" key and
  // must count as stable. Flow serves this same list over HTTP, so a change here shifts the
  // expected counts and tags in both places.
  return json::array({
      {{"tag_name", "v1.19.2"},
       {"name", "v1.19.2"},
       {"published_at", "2025-03-01T00:00:00Z"},
       {"prerelease", false},
       {"body", "notes"}},
      {{"tag_name", "Prerelease-Alpha"}, {"name", "Alpha"}, {"prerelease", true}},
      {{"tag_name", "v1.19.1"}, {"prerelease", false}},
      {{"tag_name", "v1.19.0"}},
  });
}

TEST(CoreReleases, VersionListsFilterPrereleasesOnlyForTheExactStableTypesAndClampTheCount) {
  struct Case {
    std::string type;
    std::int64_t limit;
    std::vector<std::string> tags;
  };
  // " mihomo " with its spaces is not an exact stable type, so the prerelease stays in. Limits of
  // 0 and -5 are raised to 1. With limit 2 the result is v1.19.2 and v1.19.1, which shows that
  // filtering comes before counting: the other way round, the prerelease would use up the second
  // place.
  const Case cases[] = {
      {"mihomo", 100, {"v1.19.2", "v1.19.1", "v1.19.0"}},
      {"mihomo-specific", 500, {"v1.19.2", "v1.19.1", "v1.19.0"}},
      {" mihomo ", 100, {"v1.19.2", "Prerelease-Alpha", "v1.19.1", "v1.19.0"}},
      {"mihomo-alpha", 0, {"v1.19.2"}},
      {"mihomo", -5, {"v1.19.2"}},
      {"mihomo", 2, {"v1.19.2", "v1.19.1"}},
  };
  for (const auto& c : cases) {
    const json out = cc::versions_from_listing(c.type, listing(), c.limit);
    std::vector<std::string> tags;
    // Only the tags are compared here, in listing order; the other fields of a record have their
    // own test below.
    for (const auto& r : out) tags.push_back(r["tagName"]);
    EXPECT_EQ(tags, c.tags) << c.type << " " << c.limit;
  }
  // An object in place of the array, the shape an API error message has, gives an empty list and
  // no exception.
  EXPECT_EQ(cc::versions_from_listing("mihomo", json{{"message", "x"}}, 20), json::array());
}

TEST(CoreReleases, AReleaseBecomesItsVersionRecord) {
  EXPECT_EQ(cc::release_to_version(listing()[0]),
            json::parse(R"({"body":"notes","name":"v1.19.2","prerelease":false,"publishedAt":"2025-03-01T00:00:00Z",
                            "tagName":"v1.19.2","version":"1.19.2"})"));
  // Only a lower-case leading "v" is dropped: "V2" stays whole, and a bare "v" leaves an empty
  // version. A tag that is not a string reads as empty, and so do the missing fields.
  EXPECT_EQ(cc::release_to_version(json{{"tag_name", "V2"}})["version"], "V2");
  EXPECT_EQ(cc::release_to_version(json{{"tag_name", "v"}})["version"], "");
  EXPECT_EQ(cc::release_to_version(json{{"tag_name", 5}}),
            json::parse(R"({"body":"","name":"","prerelease":false,"publishedAt":"","tagName":"","version":""})"));
}

TEST(CoreReleases, TheFirstLinuxAmd64ZipOrGzAssetIsChosen) {
  // Each asset gets a download address built from its name, so a case needs to list names alone.
  auto release = [](std::vector<std::string> names) {
    json assets = json::array();
    for (auto& n : names) assets.push_back({{"name", n}, {"browser_download_url", "https://x/" + n}});
    return json{{"assets", assets}};
  };
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> chosen;
  };
  // The first match in list order wins, with no preference for a format: the .tar.gz ahead of the
  // .zip is taken because it ends in .gz. Case is ignored, while a .deb, another processor or
  // another system is passed over.
  const Case cases[] = {
      {{"mihomo-linux-amd64.deb", "mihomo-linux-arm64.zip", "mihomo-linux-amd64-v1.gz"}, "mihomo-linux-amd64-v1.gz"},
      {{"MIHOMO-LINUX-AMD64.ZIP"}, "MIHOMO-LINUX-AMD64.ZIP"},
      {{"mihomo-linux-amd64.tar.gz", "mihomo-linux-amd64.zip"}, "mihomo-linux-amd64.tar.gz"},
      {{"mihomo-darwin-amd64.gz", "mihomo-linux-amd64.deb"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = cc::select_release_asset(release(c.names));
    // Both sides become optional strings, so "nothing chosen" compares as a value of its own and
    // the name is read only when there is an asset.
    EXPECT_EQ(chosen ? std::optional<std::string>((*chosen)["name"]) : std::nullopt, c.chosen);
  }
  // An "assets" value that is not an array counts as having no assets.
  EXPECT_FALSE(cc::select_release_asset(json{{"assets", "x"}}));
}

TEST(CoreReleases, VersionTextsThatBecomeFileNamesOrPathsAreChecked) {
  // Letters, digits, dots, hyphens, underscores and plus signs pass. The text ends up in a file
  // name under the cores folder and in a request path, so the next loop refuses slashes, spaces,
  // question marks, non-ASCII letters and the empty text.
  for (std::string ok : {"v1.19.0", "1.18.5", "Prerelease-Alpha", "alpha_5+x"})
    EXPECT_TRUE(cc::valid_version_text(ok)) << ok;
  for (std::string bad : {"", "../x", "1/x", "a b", "v1?x", "é"}) EXPECT_FALSE(cc::valid_version_text(bad)) << bad;
}

TEST(CoreVersions, BannerPatternsInOrder) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  // A number after the product name wins over others in the line, so the first case gives 1.19.0
  // and not Go's 1.23.4. Named builds such as alpha-5c6b5a2 keep their whole word. Without the
  // product name a dotted version is still found, but "v2" has no dot and gives nothing.
  const Case cases[] = {
      {"Mihomo Meta v1.19.0 linux amd64 with go1.23.4\n", "1.19.0"},
      {"\nMihomo Meta alpha-5c6b5a2 linux amd64", "alpha-5c6b5a2"},
      {"mihomo smart-1.2 linux", "smart-1.2"},
      {"build tag v2.1.0 here", "2.1.0"},
      {"Mihomo Meta v", std::nullopt},
      {"nothing here v2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::version_from_banner(c.text), c.version) << c.text;
}

TEST(CoreVersions, CacheEntriesAreFreshBelowThreeHundredSeconds) {
  // The times are in milliseconds, so 299'999 is the last age that is still fresh and 300'000 is
  // stale.
  const std::uint64_t now = 1'000'000'000;
  EXPECT_TRUE(cc::cache_fresh(now - 299'000, now));
  EXPECT_TRUE(cc::cache_fresh(now - 299'999, now));
  EXPECT_FALSE(cc::cache_fresh(now - 300'000, now));
  // An entry stamped later than now, as after the clock was set back, counts as fresh. A plain
  // unsigned subtraction would wrap to a huge age here and call it stale.
  EXPECT_TRUE(cc::cache_fresh(now + 5'000, now));
}

// --- Unpacking -----------------------------------------------------------------------

struct UnpackCase : ::testing::Test {
  // Members are initialised in the order they are declared, so dir has to stay above target, which
  // is built from it.
  fs::path dir = fs::path(env().tmp) / "unpack";
  fs::path target = dir / "mihomo";
  std::string payload = "#!/bin/sh\necho mihomo\n";
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // An earlier build is already in place, so the success cases have to replace a file and the
    // failure cases can show that its content survived.
    write_file(target, "old build", 0755);
  }
  // Joins the names into one string so that a failed comparison with "" prints which temp files
  // were left behind.
  std::string leftovers() const {
    std::string out;
    for (auto& n : temp_files(dir)) out += n + " ";
    return out;
  }
};

TEST_F(UnpackCase, GzipAndZipWithAFolderFirstLandExecutable) {
  write_gzip(dir / "a.gz", payload);
  ASSERT_TRUE(cc::extract_core_archive(dir / "a.gz", target, "mihomo-linux-amd64.gz"));
  EXPECT_EQ(read_file(target), payload);
  EXPECT_EQ(file_mode(target), 0755u);

  // The folder entry comes first and also begins with "mihomo", so the unpacker has to pass over
  // it and go on to the regular file inside. The extra "zip" at the end of the content makes sure
  // the check does not pass on the file left by the gzip half.
  write_zip(dir / "b.zip", {{"mihomo-linux-amd64/", ""}, {"mihomo-linux-amd64/mihomo", payload + "zip"}});
  // The asset name is given in upper case, so this also covers an extension that is not lower
  // case.
  ASSERT_TRUE(cc::extract_core_archive(dir / "b.zip", target, "X.ZIP"));
  EXPECT_EQ(read_file(target), payload + "zip");
  EXPECT_EQ(file_mode(target), 0755u);
  EXPECT_EQ(leftovers(), "");
}

TEST_F(UnpackCase, FailuresLeaveTheOldBuildAndNoTempFile) {
  // Three kinds of failure run against one target: a stream that breaks during decoding, a ZIP
  // with no matching entry, and a format that is not handled. The old content is read back after
  // the last of them, so damage by an earlier one would show too.
  write_damaged_gzip(dir / "bad.gz", payload);
  write_zip(dir / "none.zip", {{"README.md", "x"}, {"other", "y"}});
  write_file(dir / "x.tar", "x");
  const auto bad = cc::extract_core_archive(dir / "bad.gz", target, "a.gz");
  ASSERT_FALSE(bad);
  // The decoder's text comes from a library and may differ between its versions, so it is only
  // required not to be empty.
  EXPECT_FALSE(bad.error().empty());
  EXPECT_EQ(cc::extract_core_archive(dir / "none.zip", target, "a.zip").error(), "下载包中未找到 mihomo 可执行文件");
  EXPECT_EQ(cc::extract_core_archive(dir / "x.tar", target, "a.tar").error(), "不支持的内核压缩包格式");
  EXPECT_EQ(read_file(target), "old build");
  EXPECT_EQ(leftovers(), "");
}

TEST_F(UnpackCase, AnUnpackedFileOverTheCapIsRefused) {
  // One byte over 268435456. Zeros compress to a small fraction of that, so a check of the
  // archive's own size would let it pass; the limit has to be applied to the bytes coming out.
  write_gzip(dir / "bomb.gz", std::string(256u * 1024 * 1024 + 1, '\0'));
  EXPECT_EQ(cc::extract_core_archive(dir / "bomb.gz", target, "a.gz").error(), "解压后的内核文件超过 256 MiB");
  EXPECT_EQ(read_file(target), "old build");
  EXPECT_EQ(leftovers(), "");
}

// --- The page flow through the driver --------------------------------------------------

json release(const std::string& tag, const std::string& asset, const std::string& url,
             std::optional<std::string> digest = std::nullopt) {
  json a = {{"name", asset}, {"browser_download_url", url}};
  // The key is left out, not set to null, when there is no digest. The tag routes in Flow use that
  // form and their downloads still succeed, so a missing digest is no error.
  if (digest) a["digest"] = *digest;
  return {{"tag_name", tag}, {"name", tag}, {"prerelease", false}, {"assets", json::array({a})}};
}

struct Flow : ::testing::Test {
  // The downloads and archives made for a case live here, while cores below is the data folder
  // that the driver installs into.
  fs::path t = fs::path(env().tmp) / "flow";
  fs::path cores = app_data_dir() / "cores";
  std::string fake = read_file(program("fake-core"));
  // Filled in by SetUp once the ZIP exists, and read by routes(), so it has to be set before the
  // first routes() call.
  std::string zip_sha;
  // The fake core answers a version request by the name it was started under, so one binary copied
  // under several names can play different builds.
  FakeCoreScript script{json{{"run", {{"mixed_port", -1}}},
                             {"version_by_name", {{"mihomo", "v1.19.2"}, {"mihomo-alpha", "alpha-5c6b5a2"}}}}};
  // Starts with no routes because the real ones need this object's own address, the archive files
  // and the ZIP's hash, which exist only after SetUp has run.
  Standin host{json::array()};
  ToolStubs stubs;

  void SetUp() override {
    // Cases of one process share the data folder.
    fs::remove_all(t);
    // The cores folder is removed and not made again here, so builds from an earlier case cannot
    // show up in this one.
    fs::remove_all(cores);
    fs::create_directories(t);
    write_gzip(t / "mihomo-linux-amd64-v1.19.0.gz", fake);
    write_zip(t / "mihomo-linux-amd64-v1.19.2.zip", {{"mihomo-linux-amd64/", ""}, {"mihomo-linux-amd64/mihomo", fake}});
    write_zip(t / "nothing.zip", {{"README", "x"}});
    // The order matters: the ZIP is written, then hashed, and only then are the routes built with
    // the hash inside. Hashing the file as written keeps the digest right whatever compression or
    // timestamps the archive got.
    zip_sha = sha256_hex(read_file(t / "mihomo-linux-amd64-v1.19.2.zip"));
    host.set_routes(routes());
  }

  json routes(json extra = json::array()) const {
    json list = listing();
    json r = extra;
    const std::string base = "/repos/MetaCubeX/mihomo/releases";
    r.push_back({{"path", base}, {"json", list}});
    // This release carries a digest and the tagged ones below do not, so both the checked and the
    // unchecked download are covered by the standard routes.
    r.push_back({{"path", base + "/latest"},
                 {"json", release("v1.19.2", "mihomo-linux-amd64-v1.19.2.zip",
                                  host.url("/a/mihomo-linux-amd64-v1.19.2.zip"), "sha256:" + zip_sha)}});
    r.push_back(
        {{"path", base + "/tags/v1.19.0"},
         {"json", release("v1.19.0", "mihomo-linux-amd64-v1.19.0.gz", host.url("/a/mihomo-linux-amd64-v1.19.0.gz"))}});
    // This release exists only under the tag without "v", so a request for v1.18.5 has to fail
    // once before it is found. Its asset serves the v1.19.0 archive, since these cases depend on
    // the names and not on different contents.
    r.push_back(
        {{"path", base + "/tags/1.18.5"},
         {"json", release("1.18.5", "mihomo-linux-amd64-1.18.5.gz", host.url("/a/mihomo-linux-amd64-v1.19.0.gz"))}});
    r.push_back({{"path", base + "/tags/Prerelease-Alpha"},
                 {"json", release("Prerelease-Alpha", "mihomo-linux-amd64-alpha.gz",
                                  host.url("/a/mihomo-linux-amd64-v1.19.0.gz"))}});
    r.push_back(
        {{"path", "/a/mihomo-linux-amd64-v1.19.0.gz"}, {"body_file", (t / "mihomo-linux-amd64-v1.19.0.gz").string()}});
    r.push_back({{"path", "/a/mihomo-linux-amd64-v1.19.2.zip"},
                 {"body_file", (t / "mihomo-linux-amd64-v1.19.2.zip").string()}});
    r.push_back({{"path", "/a/nothing.zip"}, {"body_file", (t / "nothing.zip").string()}});
    // Paths without a route get a 404 with a JSON body. The lookups of absent tags rely on that.
    return {{"routes", r}, {"default", {{"status", 404}, {"json", {{"message", "Not Found"}}}}}};
  }

  // The latest release answered by `rel` instead.
  void latest_is(const json& rel) const {
    json r = json::array({{{"path", "/repos/MetaCubeX/mihomo/releases/latest"}, {"json", rel}}});
    host.set_routes(routes(r));
  }

  DriverOptions options(std::vector<std::string> args = {}) const {
    DriverOptions o = stubs.driver_options(std::move(args));
    for (const auto& [k, v] : script.env()) o.env[k] = v;
    o.env["QUORVI_TEST_ENDPOINTS"] = json{{"coreReleaseApi", "http://127.0.0.1:" + std::to_string(host.port())}}.dump();
    o.timeout = 120s;
    return o;
  }

  // The log runs from the start of the case and is not cleared between steps, so a step notes the
  // size first and then looks only at what was added.
  std::vector<json> requests() const { return host.log("request"); }
  std::string path(std::string_view name) const { return (cores / name).string(); }
};

std::vector<json> progress_events(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) {
    json j = json::parse(l);
    // Other events are dropped and the order is kept, so the last element is the final progress
    // report of the step.
    if (j["event"] == "core:download-progress") out.push_back(j["payload"]);
  }
  return out;
}

TEST_F(Flow, LookupsDownloadsAndTheirFailures) {
  CompatDriver d(options());

  // 1. Versions and the cache.
  json first = json::parse(d.call("coreGetAvailableVersions", R"(["mihomo",100,false])"));
  ASSERT_TRUE(first.contains("ok")) << first;
  ASSERT_EQ(first["ok"]["versions"].size(), 3u);
  EXPECT_EQ(first["ok"]["versions"][0], cc::release_to_version(listing()[0]));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/repos/MetaCubeX/mihomo/releases");
  EXPECT_EQ(reqs[0]["query"], "per_page=100");
  EXPECT_NE(reqs[0]["raw"].get<std::string>().find("User-Agent: Quorvi-Brask"), std::string::npos);
  // The same call again is answered from the cache, so the request count stays at 1. With true as
  // the last argument the cache is passed over and the count goes to 2.
  d.call("coreGetAvailableVersions", R"(["mihomo",100,false])");
  EXPECT_EQ(requests().size(), 1u);
  d.call("coreGetAvailableVersions", R"(["mihomo",100,true])");
  EXPECT_EQ(requests().size(), 2u);
  // A limit of 0 is raised to 1, so one record comes back. The call also fills a second cache
  // entry, under its own type, which the two clears below depend on.
  EXPECT_EQ(json::parse(d.call("coreGetAvailableVersions", R"(["mihomo-alpha",0])"))["ok"]["versions"].size(), 1u);
  // Naming a type clears that entry alone. The call without arguments then finds just the
  // mihomo-alpha entry left, so it reports 1 as well.
  EXPECT_EQ(d.call("coreClearVersionCache", R"(["mihomo"])"), R"({"ok":{"cleared":1,"success":true}})");
  EXPECT_EQ(d.call("coreClearVersionCache", "[]"), R"({"ok":{"cleared":1,"success":true}})");
  // Takes the events gathered so far off the driver, so that the next step sees only its own.
  d.take_events();

  // 2. A pinned download.
  const std::size_t before = requests().size();
  // The spaces around the version are trimmed. The file name drops the "v" while the reply keeps
  // it, giving mihomo-1.19.0 for v1.19.0.
  EXPECT_EQ(d.call("coreDownloadSpecificVersion", R"(["mihomo-specific"," v1.19.0 "])"),
            (json{{"ok", {{"path", path("mihomo-1.19.0")}, {"success", true}, {"version", "v1.19.0"}}}}.dump()));
  EXPECT_EQ(requests()[before]["path"], "/repos/MetaCubeX/mihomo/releases/tags/v1.19.0");
  auto events = progress_events(d.take_events());
  // Five is the least a good download can report: the opening event, one event with data, and the
  // three closing phases.
  ASSERT_GE(events.size(), 5u);
  const auto total = fs::file_size(t / "mihomo-linux-amd64-v1.19.0.gz");
  // Compared as text because the JSON library treats 0 and 0.0 as equal, while the dump tells them
  // apart. The progress has to be written as 0.0 and the total has to be known before the first
  // byte is counted.
  EXPECT_EQ(events[0].dump(), json::parse(R"({"coreType":"mihomo-specific","downloaded":0,"phase":"downloading",
      "progress":0.0,"total":)" + std::to_string(total) +
                                          R"(,"version":"v1.19.0"})")
                                  .dump());
  // The three closing phases come last, so the fourth from the end is the final downloading event.
  // By then the count has reached the full file size and the progress 100.
  const json& last_chunk = events[events.size() - 4];
  EXPECT_EQ(last_chunk["downloaded"], total);
  EXPECT_EQ(last_chunk["progress"], 100.0);
  for (std::size_t i = 0; i < 3; ++i) {
    const json& e = events[events.size() - 3 + i];
    EXPECT_EQ(e["phase"], (std::array<const char*, 3>{"verifying", "extracting", "done"}[i]));
    // The closing phases carry no byte counts, and their progress stays at 100 so that the bar
    // does not jump back.
    EXPECT_EQ(e["downloaded"], 0);
    EXPECT_EQ(e["total"], 0);
    EXPECT_EQ(e["progress"], 100.0);
  }
  EXPECT_EQ(file_mode(cores / "mihomo-1.19.0"), 0755u);
  EXPECT_EQ(read_file(cores / "mihomo-1.19.0"), fake);
  EXPECT_TRUE(temp_files(cores).empty());

  // Without a Content-Length the total stays unknown.
  host.set_routes(routes(json::array({{{"path", "/a/mihomo-linux-amd64-v1.19.0.gz"},
                                       {"body_file", (t / "mihomo-linux-amd64-v1.19.0.gz").string()},
                                       {"no_content_length", true},
                                       {"connection_close", true}}})));
  ASSERT_TRUE(json::parse(d.call("coreDownloadSpecificVersion", R"(["mihomo-specific","v1.19.0"])")).contains("ok"));
  std::size_t downloading = 0;
  for (const auto& e : progress_events(d.take_events())) {
    // The closing phases report 100 even when the length is unknown, so only the downloading
    // events are held to 0.0.
    if (e["phase"] != "downloading") continue;
    ++downloading;
    EXPECT_EQ(e["total"], 0) << e;
    EXPECT_EQ(e["progress"].dump(), "0.0") << e;
  }
  // Without this the loop would also pass if no downloading event had arrived at all.
  EXPECT_GT(downloading, 0u);
  EXPECT_EQ(read_file(cores / "mihomo-1.19.0"), fake);
  host.set_routes(routes());

  // 3. Tag candidates.
  std::size_t mark = requests().size();
  ASSERT_EQ(json::parse(d.call("coreDownloadSpecificVersion", R"(["mihomo-specific","v1.18.5"])"))["ok"]["path"],
            path("mihomo-1.18.5"));
  reqs = requests();
  // The tag with "v" is tried first and the bare one after it. The first gets the default 404, the
  // second is found, and the file is named mihomo-1.18.5 either way.
  EXPECT_EQ(reqs[mark]["path"], "/repos/MetaCubeX/mihomo/releases/tags/v1.18.5");
  EXPECT_EQ(reqs[mark + 1]["path"], "/repos/MetaCubeX/mihomo/releases/tags/1.18.5");
  d.take_events();
  mark = requests().size();
  EXPECT_EQ(d.call("coreDownloadSpecificVersion", R"(["mihomo-specific","9.9.9"])"),
            R"({"err":"The requested URL returned error: 404"})");
  reqs = requests();
  // When nothing fits, three requests go out: v9.9.9, then 9.9.9 twice. The error of the failed
  // lookup is what the caller gets.
  ASSERT_EQ(reqs.size(), mark + 3);
  EXPECT_EQ(reqs[mark]["path"], "/repos/MetaCubeX/mihomo/releases/tags/v9.9.9");
  EXPECT_EQ(reqs[mark + 1]["path"], "/repos/MetaCubeX/mihomo/releases/tags/9.9.9");
  EXPECT_EQ(reqs[mark + 2]["path"], "/repos/MetaCubeX/mihomo/releases/tags/9.9.9");
  // A failed lookup emits exactly one event, with the version as the caller gave it. The raw line
  // is compared, so key order counts, and here the progress is the integer 0 and not 0.0.
  EXPECT_EQ(
      d.take_events(),
      std::vector<std::string>{
          R"({"event":"core:download-progress","payload":{"coreType":"mihomo-specific","downloaded":0,)"
          R"("error":"The requested URL returned error: 404","phase":"error","progress":0,"total":0,"version":"9.9.9"}})"});
  mark = requests().size();
  // The text is refused before any request is made, so the log does not grow, yet the page still
  // gets one progress event.
  EXPECT_EQ(d.call("coreDownloadSpecificVersion", R"(["mihomo-specific","../x"])"), R"({"err":"无效的内核版本号"})");
  EXPECT_EQ(requests().size(), mark);
  EXPECT_EQ(progress_events(d.take_events()).size(), 1u);

  // 4. Latest and the update check.
  EXPECT_EQ(d.call("coreDownloadCore", R"(["mihomo"])"),
            (json{{"ok", {{"path", path("mihomo")}, {"success", true}, {"version", "v1.19.2"}}}}.dump()));
  // The stable build lands under the plain name with no version in it. The release served here has
  // a matching digest, so this is also the good case of the hash check.
  EXPECT_EQ(read_file(cores / "mihomo"), fake);
  json check = json::parse(d.call("coreCheckUpdate", R"(["mihomo"])"))["ok"];
  // The current version comes from the installed file, which the script has answer v1.19.2 under
  // the name mihomo. The "v" is dropped on both sides, so the two compare equal and no update is
  // offered.
  EXPECT_EQ(check["currentVersion"], "1.19.2");
  EXPECT_EQ(check["latestVersion"], "1.19.2");
  EXPECT_EQ(check["hasUpdate"], false);
  check = json::parse(d.call("coreCheckUpdate", R"(["mihomo-alpha"])"))["ok"];
  EXPECT_EQ(check["hasUpdate"], true);
  // No alpha build is installed, so the current version is null, and that counts as an update
  // being available.
  EXPECT_EQ(check["currentVersion"], nullptr);
  EXPECT_EQ(check["latestVersion"], "Prerelease-Alpha");
  d.take_events();

  // 6. Download failures leave the build and no temp file.
  const std::string asset = "mihomo-linux-amd64-v1.19.2.zip";
  write_damaged_gzip(t / "bad.gz", fake);
  write_gzip(t / "bomb.gz", std::string(256u * 1024 * 1024 + 1, '\0'));
  write_file(t / "scratch", "");
  // The expected text is taken from an unpacking in this process, so the check follows whatever
  // wording the linked library uses. The driver has to report the same text without changing it.
  const std::string decoder_text = cc::extract_core_archive(t / "bad.gz", t / "scratch", "a.gz").error();
  struct Failure {
    json release;
    json extra_routes;
    // Expected twice: as the error of the reply and as the error of the last progress event.
    std::string text;
  };
  // The rows follow the download from start to end: choosing the asset, its address, the hash, the
  // HTTP status, the unpacking with its cap, and last the rules on where a download may lead. The
  // HTTPS rule has two rows because it has to hold for a redirect target as well as for the first
  // address.
  const std::vector<Failure> failures = {
      {json{{"tag_name", "v1.19.2"},
            {"assets", json::array({{{"name", "mihomo-linux-amd64.deb"}, {"browser_download_url", host.url("/a/x")}},
                                    {{"name", "mihomo-linux-arm64.gz"}, {"browser_download_url", host.url("/a/x")}}})}},
       json::array(), "未找到当前平台可用的 mihomo 下载资源"},
      {json{{"tag_name", "v1.19.2"}, {"assets", json::array({{{"name", asset}}})}}, json::array(),
       "release asset 缺少下载链接"},
      {release("v1.19.2", asset, host.url("/a/" + asset), "sha256:" + std::string(64, '0')), json::array(),
       "内核文件 SHA-256 校验失败"},
      {release("v1.19.2", asset, host.url("/e500")), json::array({{{"path", "/e500"}, {"status", 500}}}),
       "The requested URL returned error: 500"},
      {release("v1.19.2", asset, host.url("/nothing.zip")),
       json::array({{{"path", "/nothing.zip"}, {"body_file", (t / "nothing.zip").string()}}}),
       "下载包中未找到 mihomo 可执行文件"},
      {release("v1.19.2", "mihomo-linux-amd64.gz", host.url("/bad.gz")),
       json::array({{{"path", "/bad.gz"}, {"body_file", (t / "bad.gz").string()}}}), decoder_text},
      {release("v1.19.2", "mihomo-linux-amd64.gz", host.url("/bomb.gz")),
       json::array({{{"path", "/bomb.gz"}, {"body_file", (t / "bomb.gz").string()}}}), "解压后的内核文件超过 256 MiB"},
      {release("v1.19.2", "mihomo-linux-amd64.gz", "http://203.0.113.9/x.gz"), json::array(),
       "内核下载地址必须使用 HTTPS"},
      {release("v1.19.2", "mihomo-linux-amd64.gz", host.url("/away")),
       json::array({{{"path", "/away"}, {"redirect", "http://203.0.113.9/x.gz"}}}), "内核下载地址必须使用 HTTPS"},
      {release("v1.19.2", "mihomo-linux-amd64.gz", host.url("/chain")),
       json::array(
           {{{"path", "/chain"}, {"redirect_chain", 11}, {"location", host.url("/a/mihomo-linux-amd64-v1.19.0.gz")}}}),
       "Maximum (10) redirects followed"},
  };
  for (const auto& f : failures) {
    json r = f.extra_routes;
    // The row's release goes in as /latest ahead of the standard one, so the other routes stay as
    // they were.
    r.push_back({{"path", "/repos/MetaCubeX/mihomo/releases/latest"}, {"json", f.release}});
    host.set_routes(routes(r));
    EXPECT_EQ(d.call("coreDownloadCore", R"(["mihomo"])"), (json{{"err", f.text}}.dump()));
    auto ev = progress_events(d.take_events());
    ASSERT_FALSE(ev.empty()) << f.text;
    EXPECT_EQ(ev.back()["error"], f.text);
    // The build installed in step 4 has to be there still, which makes this loop depend on that
    // download having succeeded.
    EXPECT_EQ(read_file(cores / "mihomo"), fake) << f.text;
    EXPECT_TRUE(temp_files(cores).empty()) << f.text;
  }
  // Goes through the log of the whole case, not just the last row.
  for (const auto& r : requests()) {
    EXPECT_NE(r["path"], "/x.gz");
    EXPECT_NE(r["path"], "/a/x");  // no asset of another platform is fetched
  }

  // A transfer cut half-way.
  json cut = json::array({{{"path", "/cut"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc"}}});
  cut.push_back({{"path", "/repos/MetaCubeX/mihomo/releases/latest"},
                 {"json", release("v1.19.2", "mihomo-linux-amd64.gz", host.url("/cut"))}});
  host.set_routes(routes(cut));
  const std::string cut_reply = d.call("coreDownloadCore", R"(["mihomo"])");
  // Only the start of the message is matched, as the rest tells how many bytes were still to come.
  EXPECT_NE(cut_reply.find("transfer closed with"), std::string::npos) << cut_reply;
  EXPECT_TRUE(temp_files(cores).empty());

  // A listing over 16 MiB.
  host.set_routes(
      routes(json::array({{{"path", "/repos/MetaCubeX/mihomo/releases"}, {"body_bytes", 16 * 1024 * 1024 + 1}}})));
  // The true makes it fetch again, so the oversized body is really read and no cached list can
  // answer. The body is one byte over the limit, at 16777217.
  EXPECT_EQ(d.call("coreGetAvailableVersions", R"(["mihomo",5,true])"), R"({"err":"内核发布信息超过 16 MiB"})");
  d.finish();
}

}  // namespace

namespace {

// Records a failure but lets the test go on with a null value, so a wrong reply shows up with its
// full text and the checks after it fail on their own.
json ok_of(const std::string& line) {
  json j = json::parse(line);
  EXPECT_TRUE(j.contains("ok")) << line;
  return j.contains("ok") ? j["ok"] : json();
}

// Sets ages directly, so the order of the files does not depend on how fast they were copied or on
// the clock's resolution.
void set_mtime(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST_F(Flow, InstalledBuildsComeNewestFirstFromTheCoresAndResourceFolders) {
  install_fake_core();
  fs::copy_file(program("fake-core"), cores / "mihomo-1.19.0");
  fs::copy_file(program("fake-core"), cores / "mihomo-1.18.5");
  const fs::path bin = t / "app" / "bin";
  fs::create_directories(bin / "sidecar");
  // The driver is copied next to a sidecar folder so that this folder becomes its resource folder.
  // The bundled build is then found beside the running program and not in the build tree.
  fs::copy_file(program("quorvi-compat"), bin / "quorvi-compat");
  fs::copy_file(program("fake-core"), bin / "sidecar" / "quorvi-mihomo-smart");
  // A partial download and a backup lie among the builds and must not be listed, although their
  // names begin like those of real ones.
  write_file(cores / "mihomo-linux-amd64-v1.19.0.gz.tmp", "partial");
  write_file(cores / "mihomo.bak", "old");
  // The same bundled build can be reached twice, through this link and in its own folder. It has
  // to be listed once, under its real path.
  fs::create_symlink(bin / "sidecar" / "quorvi-mihomo-smart", cores / "mihomo-smart");
  set_mtime(cores / "mihomo", 10);
  set_mtime(cores / "mihomo-1.19.0", 20);
  set_mtime(cores / "mihomo-1.18.5", 30);
  set_mtime(bin / "sidecar" / "quorvi-mihomo-smart", 40);

  DriverOptions o = options();
  o.program = bin / "quorvi-compat";
  const auto run = run_compat({method_line("coreGetInstalledCores", "[]")}, o);
  ASSERT_EQ(run.replies().size(), 1u);
  const json cores_list = ok_of(run.replies()[0])["cores"];
  // Seven names are on disk: six in cores and one in sidecar. The temp file, the backup and the
  // link drop out, which leaves four.
  ASSERT_EQ(cores_list.size(), 4u) << cores_list;
  EXPECT_EQ(cores_list[0]["path"], path("mihomo"));
  EXPECT_EQ(cores_list[0]["version"], "1.19.2");
  json pinned = cores_list[1];
  EXPECT_GT(pinned["modifiedAt"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(pinned["size"], fs::file_size(cores / "mihomo-1.19.0"));
  // Time and size vary from run to run, so they are checked on their own and removed. What is left
  // has to match exactly, so an added or missing field shows.
  pinned.erase("modifiedAt");
  pinned.erase("size");
  EXPECT_EQ(pinned, (json{{"coreType", "mihomo-specific"},
                          {"managed", true},
                          {"path", path("mihomo-1.19.0")},
                          {"source", "managed"},
                          {"type", "mihomo-specific"},
                          {"version", "1.19.0"}}));
  EXPECT_EQ(cores_list[2]["version"], "1.18.5");
  EXPECT_EQ(cores_list[3]["path"], (bin / "sidecar" / "quorvi-mihomo-smart").string());
  EXPECT_EQ(cores_list[3]["type"], "mihomo-smart");
  EXPECT_EQ(cores_list[3]["managed"], false);
  EXPECT_EQ(cores_list[3]["source"], "bundled");
  // The pinned builds take their version from the name: only two probes ran.
  std::size_t probes = 0;
  // The comparison adds 0 or 1 for each start. The two probed files are mihomo and the bundled
  // smart build.
  for (const auto& s : script.log("start")) probes += s["mode"] == "version";
  EXPECT_EQ(probes, 2u);
}

TEST_F(Flow, SwitchDeleteViewsAndPaths) {
  install_fake_core();
  fs::copy_file(program("fake-core"), cores / "mihomo-1.19.0");
  fs::copy_file(program("fake-core"), cores / "mihomo-1.18.5");
  write_file(t / "core", "#!/bin/sh\n", 0755);
  write_file(t / "outside", "x", 0755);
  // The link sits inside the managed folder but leads out of it. The delete guard below has to
  // follow it to notice that.
  fs::create_symlink(t / "outside", cores / "link");
  CompatDriver d(options());

  // The runtime view without a core.
  json view = ok_of(d.call("coreGetRuntimeState", "[]"));
  EXPECT_EQ(view["runningMode"], "notRunning");
  EXPECT_EQ(view["controllerAvailable"], false);
  EXPECT_EQ(view["controllerMode"], "ipc");
  EXPECT_EQ(view["httpFallback"], false);
  EXPECT_EQ(view["activeConfigSource"], "none");
  EXPECT_EQ(view["runtimeActiveConfig"], nullptr);
  EXPECT_EQ(
      view["identity"],
      (json{{"binaryFamily", "quorvi-mihomo"}, {"legacyBinaryFamily", "mihomo"}, {"productName", "Quorvi Core"}}));
  // No service is installed for these cases, and the view still names it as the helper's mode,
  // with the readiness telling that it is absent.
  EXPECT_EQ(view["helper"]["mode"], "service");
  EXPECT_EQ(view["helper"]["readiness"], "not-installed");
  EXPECT_TRUE(view["resources"]["core"].contains("available"));
  // With no core running the field is missing, not false. The view taken later with a running core
  // does have it, as true.
  EXPECT_FALSE(view.contains("coreRunning"));

  // Work running from the stable build.
  ASSERT_EQ(
      ok_of(d.call("saveSubscription", call_args("local:imported", "rules:\n  - MATCH,DIRECT\n", "Work", nullptr)))
          .value("success", false),
      true);
  ok_of(d.call("setPreferredConfig", R"(["quorvi-db://Work.yaml"])"));
  ASSERT_EQ(ok_of(d.call("startMihomo", "[]")).value("success", false), true);
  // Drops the events of saving and starting, so the lists gathered below hold the switch alone.
  d.take_events();

  // A switch restarts the running core from the new build.
  const json switched = ok_of(d.call("coreSwitchCore", R"(["mihomo-specific","v1.19.0"])"));
  EXPECT_EQ(switched["success"], true);
  EXPECT_EQ(switched["runtimeRestart"]["restarted"], true);
  EXPECT_EQ(switched["runtimeRestart"]["configPath"], "quorvi-db://Work.yaml");
  EXPECT_TRUE(switched["runtimeRestart"]["result"].is_object());
  std::vector<std::string> phases;
  std::vector<std::string> names;
  for (const auto& line : d.take_events()) {
    const json e = json::parse(line);
    names.push_back(e["event"]);
    if (e["event"] == "core:download-progress") {
      phases.push_back(e["payload"]["phase"]);
      // The request said v1.19.0 and the events give the version without the "v". Nothing is
      // downloaded, so the progress is 100 in each phase.
      EXPECT_EQ(e["payload"]["version"], "1.19.0");
      EXPECT_EQ(e["payload"]["progress"], 100.0);
    }
    if (e["event"] == "service-restarted") {
      EXPECT_EQ(e["payload"], (json{{"success", true}}));
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"switching", "restarting", "done"}));
  // The page is told of the restart last, after the "done" phase.
  EXPECT_EQ(names.back(), "service-restarted");
  bool from_pinned = false;
  // The reply alone would not prove which file was started, so the fake core's own log is searched
  // for a real run, not a version probe, under the pinned path.
  for (const auto& s : script.log("start")) from_pinned |= s["mode"] == "run" && s["argv0"] == path("mihomo-1.19.0");
  EXPECT_TRUE(from_pinned);

  // The runtime view of Work running from the pinned build.
  view = ok_of(d.call("coreGetRuntimeState", "[]"));
  EXPECT_EQ(view["runningMode"], "sidecar");
  EXPECT_EQ(view["controllerAvailable"], true);
  EXPECT_EQ(view["coreVersion"], "v1.19.0");
  EXPECT_EQ(view["coreMeta"], true);
  EXPECT_EQ(view["coreRunning"], true);
  EXPECT_EQ(view["activeConfigSource"], "runtime");
  EXPECT_EQ(view["runtimeActiveConfig"], "quorvi-db://Work.yaml");

  // Refusals write and emit nothing.
  EXPECT_EQ(d.call("coreSwitchCore", R"(["mihomo-specific"," "])"),
            R"({"ok":{"error":"请先选择具体版本","success":false}})");
  // No alpha file was put in place, so the switch is refused and the selection stays on the pinned
  // build, as the deletion of it below confirms.
  EXPECT_EQ(d.call("coreSwitchCore", R"(["mihomo-alpha"])"),
            R"({"ok":{"error":"内核文件不存在，请先下载","success":false}})");
  EXPECT_EQ(d.call("coreSwitchCore", R"(["mihomo-specific","1/x"])"),
            R"({"ok":{"error":"无效的内核版本号","success":false}})");
  // Covers the three refusals above together: none of them may send a progress or restart event.
  EXPECT_TRUE(d.take_events().empty());

  // Deleting: every guard in order. The running core is the selected build here.
  const std::string selected = path("mihomo-1.19.0");
  EXPECT_EQ(d.call("coreDeleteCore", R"([" "])"), R"({"ok":{"error":"缺少内核路径","success":false}})");
  EXPECT_EQ(d.call("coreDeleteCore", call_args(path("missing"))),
            R"({"ok":{"error":"内核文件不存在","success":false}})");
  // The path is inside cores by its text but not once the link is followed, so it counts as
  // outside the managed folder.
  EXPECT_EQ(d.call("coreDeleteCore", call_args(path("link"))),
            R"({"ok":{"error":"仅允许删除应用管理的内核目录内的文件","success":false}})");
  EXPECT_EQ(d.call("coreDeleteCore", call_args(selected)),
            R"({"ok":{"error":"不能删除当前选择的内核，请先切换到其他内核","success":false}})");

  // After a stop a switch restarts nothing.
  ok_of(d.call("stopMihomo", "[]"));
  d.take_events();
  // The version is given without "v" this time and leads to the same build. The switch itself
  // succeeds, and the reason tells why there was nothing to restart.
  EXPECT_EQ(
      d.call("coreSwitchCore", R"(["mihomo-specific","1.19.0"])"),
      R"({"ok":{"runtimeRestart":{"reason":"mihomo-not-running","restarted":false,"skipped":true},"success":true}})");
  for (const auto& line : d.take_events()) EXPECT_EQ(line.find("service-restarted"), std::string::npos);
  // The config keeps the version without "v", although the first switch was asked for with it.
  EXPECT_EQ(
      d.call("coreGetCurrentConfig", "[]"),
      (json{{"ok",
             {{"config", {{"coreType", "mihomo-specific"}, {"customPath", nullptr}, {"specificVersion", "1.19.0"}}},
              {"corePath", selected},
              {"exists", true},
              {"stableReleaseSeries", true},
              {"success", true},
              {"version", "1.19.0"}}}}
           .dump()));

  // Makes a managed build the custom path, to reach the guard that has a message of its own. It
  // has to be reset before going on, or the later deletions would run with a custom path still
  // set.
  ok_of(d.call("coreSetCustomPath", call_args(path("mihomo"))));
  EXPECT_EQ(d.call("coreDeleteCore", call_args(path("mihomo"))),
            R"({"ok":{"error":"当前文件是自定义内核路径，请先取消自定义路径后再删除","success":false}})");
  ok_of(d.call("resetKernelPath", "[]"));
  // The folder itself is an existing path but no build. It comes back as an outer "err", unlike
  // the guards, which answer "ok" with success false, and the folder has to survive.
  const json folder = json::parse(d.call("coreDeleteCore", call_args(cores.string())));
  EXPECT_TRUE(folder.contains("err")) << folder;
  EXPECT_TRUE(fs::is_directory(cores));
  // This build is neither selected nor custom and lies inside the folder, so it passes the guards
  // that stopped the calls above.
  EXPECT_EQ(d.call("coreDeleteCore", call_args(path("mihomo-1.18.5"))),
            (json{{"ok", {{"deleted", true}, {"path", path("mihomo-1.18.5")}, {"success", true}}}}.dump()));
  EXPECT_FALSE(fs::exists(cores / "mihomo-1.18.5"));

  // The custom path and its reset.
  EXPECT_EQ(d.call("coreSetCustomPath", R"(["/nope"])"), R"({"ok":{"error":"内核文件不存在","success":false}})");
  const std::string custom = (t / "core").string();
  EXPECT_EQ(d.call("coreSetCustomPath", call_args(custom)),
            (json{{"ok", {{"path", custom}, {"success", true}}}}.dump()));
  EXPECT_EQ(d.call("getKernelPath", "[]"),
            (json{{"ok", {{"exists", true}, {"isDefault", false}, {"path", custom}, {"success", true}}}}.dump()));
  // The default is the stable build in cores, not the pinned one chosen earlier. No core is
  // running at this point, and the reply asks for no restart.
  EXPECT_EQ(d.call("resetKernelPath", "[]"), (json{{"ok",
                                                    {{"exists", true},
                                                     {"isDefault", true},
                                                     {"needsRestart", false},
                                                     {"path", path("mihomo")},
                                                     {"success", true}}}}
                                                  .dump()));
  d.finish();

  // The file dialog.
  DriverOptions o = options({"--dialog-answer", custom});
  auto run = run_compat({method_line("selectKernelExecutable", "[]")}, o);
  ASSERT_EQ(run.replies().size(), 1u);
  EXPECT_EQ(run.replies()[0], (json{{"ok",
                                     {{"canceled", false},
                                      {"exists", true},
                                      {"isDefault", false},
                                      {"needsRestart", false},
                                      {"path", custom},
                                      {"success", true}}}}
                                   .dump()));
  const auto at = run.process.err.find("[recorder] dialog ");
  ASSERT_NE(at, std::string::npos) << run.process.err;
  // 18 is the length of the marker "[recorder] dialog ", so this cuts out the JSON between the
  // marker and the end of its line.
  const std::string line = run.process.err.substr(at + 18, run.process.err.find('\n', at) - at - 18);
  const json dialog = json::parse(line);
  EXPECT_EQ(dialog["title"], "选择 Quorvi Core");
  EXPECT_EQ(dialog["filters"], json::array());
  // Cancelling is not an error: the reply has "canceled" and no message. The run after it picks a
  // file that does not exist and gets a message instead.
  run = run_compat({method_line("selectKernelExecutable", "[]")}, options({"--dialog-answer", "cancel"}));
  EXPECT_EQ(run.replies()[0], R"({"ok":{"canceled":true,"success":false}})");
  run = run_compat({method_line("selectKernelExecutable", "[]")}, options({"--dialog-answer", (t / "gone").string()}));
  EXPECT_EQ(run.replies()[0], R"({"ok":{"error":"选择的内核文件不存在","success":false}})");
}

TEST_F(Flow, TheVersionProbeIsBoundedAndReadsEitherStream) {
  install_fake_core();
  // Each call starts a new driver process, so a version found in one round cannot be remembered in
  // the next. The value returned is the one listed for the first build.
  auto probe = [&](json v) {
    script.set(json{{"run", {{"mixed_port", -1}}}, {"v", v}});
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_compat({method_line("coreGetInstalledCores", "[]")}, options());
    const auto took = std::chrono::steady_clock::now() - started;
    // The probe's own limit is 5 s; the rest is the driver's start and end, which a
    // sanitizer build on a busy machine stretches by seconds. Unbounded, it would hang.
    EXPECT_LT(took, 9s);
    std::size_t probes = 0;
    for (const auto& s : script.log("start")) {
      if (s["mode"] != "version") continue;
      ++probes;
      // Giving up on a probe is not enough: its process has to be gone as well, or a hanging build
      // would stay behind after each listing.
      EXPECT_FALSE(process_running(s["pid"].get<pid_t>())) << s;
    }
    EXPECT_GT(probes, 0u);
    return ok_of(run.replies().at(0))["cores"].at(0)["version"];
  };
  EXPECT_EQ(probe(json{{"stdout", ""}, {"stderr", "Mihomo Meta v1.19.7 linux amd64"}}), "1.19.7");
  // A build that hangs is still listed, with a null version, so one bad file does not cost the
  // user the whole list.
  EXPECT_EQ(probe(json{{"hang", true}}), nullptr);
  // A megabyte is far more than a pipe holds, so a reader that left this stream unread would block
  // the build before it could exit. The version has to come through in spite of the flood.
  EXPECT_EQ(probe(json{{"stderr_bytes", 1048576}}), "1.19.0");
}

}  // namespace

namespace {

TEST_F(Flow, LookupsSpeakTlsWithTheTestCaAndFollowTheProxyVariables) {
  Standin tls(routes(), {.http = false, .https = true});
  DriverOptions o = options();
  o.env["QUORVI_TEST_ENDPOINTS"] =
      json{{"coreReleaseApi", "https://127.0.0.1:" + std::to_string(tls.tls_port())}}.dump();
  o.env["QUORVI_TEST_CA_FILE"] = test_certificates().ca.string();
  auto run = run_compat({method_line("coreGetAvailableVersions", R"(["mihomo",5,true])")}, o);
  EXPECT_EQ(ok_of(run.replies().at(0))["versions"].size(), 3u);
  // An empty optional removes the variable. The same request then has to fail, which shows that
  // the first one passed because of the added CA and not because certificates go unchecked.
  o.env["QUORVI_TEST_CA_FILE"] = std::nullopt;
  run = run_compat({method_line("coreGetAvailableVersions", R"(["mihomo",5,true])")}, o);
  EXPECT_EQ(run.replies().at(0), R"({"err":"SSL certificate problem: unable to get local issuer certificate"})");

  // tinyproxy marks what it forwards with a Via header.
  LocalProxy proxy;
  o = options();
  o.env["http_proxy"] = proxy.url();
  o.env["no_proxy"] = std::nullopt;
  o.env["NO_PROXY"] = std::nullopt;
  // All three calls run in one process: a lookup, the system proxy switched off, and the lookup
  // again. Both lookups pass true, as a cached answer would leave the second without a request to
  // inspect.
  run = run_compat(
      {method_line("coreGetAvailableVersions", R"(["mihomo",5,true])"), method_line("toggleSystemProxy", "[false]"),
       method_line("coreGetAvailableVersions", R"(["mihomo",5,true])")},
      o);
  ASSERT_EQ(run.replies().size(), 3u);
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto via = [](const json& r) { return r["raw"].get<std::string>().find("Via:") != std::string::npos; };
  EXPECT_TRUE(via(reqs[0])) << reqs[0]["raw"];
  // After the switch the second lookup has to go out directly, although the process was started
  // with http_proxy set.
  EXPECT_FALSE(via(reqs[1])) << reqs[1]["raw"];
}

TEST_F(Flow, ARunningCoresBuildIsReplacedWhileItRuns) {
  install_fake_core();
  CompatDriver d(options());
  ok_of(d.call("saveSubscription", call_args("local:imported", "rules:\n  - MATCH,DIRECT\n", "Work", nullptr)));
  ok_of(d.call("setPreferredConfig", R"(["quorvi-db://Work.yaml"])"));
  ASSERT_EQ(ok_of(d.call("startMihomo", "[]")).value("success", false), true);
  // Linux refuses to open a running program's file for writing, so the new build has to be written
  // beside it and renamed over it.
  EXPECT_EQ(ok_of(d.call("coreDownloadCore", R"(["mihomo"])"))["path"], path("mihomo"));
  // The running process keeps the old file open after the rename, so the download must not stop or
  // restart the core.
  EXPECT_EQ(d.call("isMihomoRunning", "[]"), R"({"ok":true})");
  ok_of(d.call("stopMihomo", "[]"));
  d.finish();
}

TEST_F(Flow, TwoDownloadsOfOneTypeBothFinishAndTheLaterRenameWins) {
  // Two builds told apart by their last byte; the second one's answer is held back.
  write_gzip(t / "first.gz", fake + "1");
  write_gzip(t / "second.gz", fake + "2");
  // Only the second archive is delayed, by one second, so the download started first is the one
  // that finishes last.
  host.set_routes(
      routes(json::array({{{"path", "/first.gz"}, {"body_file", (t / "first.gz").string()}},
                          {{"path", "/second.gz"}, {"body_file", (t / "second.gz").string()}, {"delay_ms", 1000}}})));
  quorvi::recording::RecordingApp app;
  auto install = [&](const std::string& name) {
    // The async policy gives each install its own thread; a deferred one would run them one after
    // another inside get(). The release is copied in, while the app is shared by reference and has
    // to outlive both, which the two get() calls ensure.
    return std::async(std::launch::async, [&app, rel = release("v1.19.2", "mihomo-linux-amd64.gz", host.url(name))] {
      return cc::install_release(app, "mihomo", std::nullopt, rel);
    });
  };
  auto later = install("/second.gz");
  auto earlier = install("/first.gz");
  const auto a = earlier.get();
  const auto b = later.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Each install has to work on its own temp file. With a shared one the two could mix their
  // bytes, or one could rename the file away from under the other.
  EXPECT_EQ(read_file(cores / "mihomo"), fake + "2");
  EXPECT_EQ(file_mode(cores / "mihomo"), 0755u);
  EXPECT_TRUE(temp_files(cores).empty());
}

TEST_F(Flow, TheRuntimeViewGivesASlowControllerTwoSeconds) {
  install_fake_core();
  CompatDriver d(options());
  ok_of(d.call("saveSubscription", call_args("local:imported", "rules:\n  - MATCH,DIRECT\n", "Work", nullptr)));
  ok_of(d.call("setPreferredConfig", R"(["quorvi-db://Work.yaml"])"));
  ASSERT_EQ(ok_of(d.call("startMihomo", "[]")).value("success", false), true);
  // The slow answer is put in after the core has started, so only the view meets it and the start
  // does not.
  script.set(
      json{{"run", {{"mixed_port", -1}}},
           {"routes", json::array({{{"path", "/version"}, {"delay_ms", 5000}, {"json", {{"version", "v1"}}}}})}});
  const auto started = std::chrono::steady_clock::now();
  const json view = ok_of(d.call("coreGetRuntimeState", "[]"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);  // the probe gives up at 2 s, the reply comes at 5 s
  EXPECT_EQ(view["controllerAvailable"], false);
  // The view as a whole still succeeds: a controller that does not answer in time becomes a text
  // inside it, not an error of the call.
  EXPECT_TRUE(view["controllerError"].is_string()) << view;
  // Takes the slow route away again before the core is stopped.
  script.set(json{{"run", {{"mixed_port", -1}}}});
  ok_of(d.call("stopMihomo", "[]"));
  d.finish();
}

}  // namespace

namespace {

TEST(CoreCommands, TheFamilyRefusesNamesNotItsOwn) {
  quorvi::recording::RecordingApp app;
  // The state has to be registered before app_state() can hand it to the call below.
  quorvi::register_app_state(app);
  quorvi::app::compat::CompatCall call{app, quorvi::app_state(app), "main", "coreFoo", json::array()};
  // The name has the family's "core" prefix but no handler. The dispatcher has to answer with an
  // error that names the method, so that a mistyped call does not go unnoticed.
  auto reply = app.runtime().block_on(cc::dispatch_compat_call(call));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Unsupported core method: coreFoo");
}

}  // namespace
