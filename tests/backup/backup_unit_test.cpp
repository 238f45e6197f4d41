// The backup's pure pieces and archive reading in process: metadata rules, names,
// progress figures, entries read from archives made here with libarchive, the WebDAV
// address rules and listing reader, the LAN pairing's known answer and the sender's
// argument checks, and the two dispatchers' own errors.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "backup/backup.hpp"
#include "backup/lan_commands.hpp"
#include "backup/webdav.hpp"
#include "backup/zip_archive.hpp"
#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "profiles/profiles.hpp"
#include "app/services.hpp"
#include "recording_app.hpp"
#include "support/test_env.hpp"
#include "wiring/backend.hpp"

namespace quorvi::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace za = backup::zip_archive;

// One entry to write; `encrypted` does not encrypt anything, it only has the header flag set after
// the archive is closed, so the stored bytes stay as given.
struct Entry {
  std::string name;
  std::string bytes;
  bool encrypted = false;  // marked as traditional PKWARE encryption
};

// ZIP headers hold their numbers low byte first. The casts to unsigned char keep a byte of 0x80 or
// more from being sign-extended and spoiling the high byte: 0x90 0x01 reads as 0x0190, or 400. The
// caller must make sure that at + 1 lies inside the string.
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Sets the encryption flag of the named entries in their local and central headers.
void mark_encrypted(const fs::path& path, const std::vector<std::string>& names) {
  std::string b = read_file(path);
  // The scan tests each offset for a signature instead of following the records, so entry data
  // that holds a header signature would be taken for a header. 46 bytes is the fixed part of a
  // central header, the longer of the two, so the fixed fields read below stay inside the string.
  for (std::size_t at = 0; at + 46 < b.size(); ++at) {
    if (b.compare(at, 4, "PK\x03\x04") == 0) {
      // In a local header the name's length is at offset 26, the name at 30 and the flags at 6.
      // Bit 0 of the flags means encrypted.
      const std::string name = b.substr(at + 30, le16(b, at + 26));
      if (std::find(names.begin(), names.end(), name) != names.end()) b[at + 6] |= 1;
    } else if (b.compare(at, 4, "PK\x01\x02") == 0) {
      // The central header holds the same fields further on: name length at 28, name at 46, flags
      // at 8. Both copies are changed so that the two headers agree, whichever one the reader
      // consults.
      const std::string name = b.substr(at + 46, le16(b, at + 28));
      if (std::find(names.begin(), names.end(), name) != names.end()) b[at + 8] |= 1;
    }
  }
  write_file(path, b);
}

// An archive made with libarchive; stored entries (no compression) so bytes can be
// damaged at a known place.
fs::path make_zip(const std::string& file, const std::vector<Entry>& entries) {
  // The file goes into the shared temporary directory under the given name, so a second call with
  // the same name replaces the first archive.
  const fs::path path = env().tmp / file;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=store");
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size has to be known before the header is written; libarchive accepts no more data for
    // the entry than was declared.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(entry);
  }
  // Closing writes the central directory. The flags can be patched only after this, since marking
  // looks for the central headers in the finished file.
  archive_write_close(a);
  archive_write_free(a);
  std::vector<std::string> encrypted;
  for (const auto& e : entries) {
    if (e.encrypted) encrypted.push_back(e.name);
  }
  if (!encrypted.empty()) mark_encrypted(path, encrypted);
  return path;
}

// The text is either a count of seconds or a date taken as midnight UTC; what cannot be read, or
// lies before 1970, gives 0. Day overflow rolls on while a month of 13 is refused: 2025-02-31 is
// three days past 28 February, so it becomes 3 March, 1740960000. The last case is 2 to the power
// 64, one more than the result type can hold.
TEST(BackupArchive, ExpiryTextsGiveSeconds) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 0},
      {"", 0},
      {"1751241600", 1751241600},
      {"+42", 42},
      {"2025-06-30", 1751241600},
      {"2025-6-3", 1748908800},
      {"2025-13-01", 0},
      {"2025-02-31", 1740960000},
      {"1969-12-31", 0},
      {"1970-01-01", 0},
      {"abc", 0},
      {" 2025-06-30 ", 1751241600},
      {"2025-06", 0},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(za::expire_seconds(text), seconds) << text.value_or("<none>");
}

// Only the last extension of the file name counts: backup.tar.gz loses .gz and keeps .tar. A
// leading dot does not start an extension, so .hidden gets .zip appended, and a dot in a directory
// name is left alone.
TEST(BackupArchive, ZipExtensionIsReplacedOrAdded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive.zip", "archive.zip"},      {"backup.ZIP", "backup.zip"}, {"archive.Zip", "archive.zip"},
      {"backup.tar.gz", "backup.tar.zip"}, {"backup", "backup.zip"},     {".hidden", ".hidden.zip"},
      {"/a/b.c/name", "/a/b.c/name.zip"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(za::ensure_zip_extension(in).string(), out);
}

// A known answer for one path. The id depends on the path alone, so a change here would give the
// same profile a different id in new archives than in old ones.
TEST(BackupArchive, ProfileIdIsTheUuidShapeOfThePathDigest) {
  EXPECT_EQ(za::profile_archive_id("quorvi-db://Home.yaml"), "6b885789-4040-6e9f-cc83-462d411f2174");
}

// Items that are present are handed back as they stand; the script layout is converted only when
// the list is empty or absent.
TEST(BackupArchive, OverrideItemsComeFromItemsOrTheScriptLayout) {
  EXPECT_EQ(za::cross_platform_override_items(json{{"items", json::array()}, {"yamlOverrideContent", ""}}),
            json::array());
  EXPECT_EQ(za::cross_platform_override_items(json{{"items", json::array({json{{"id", "a"}}})}}),
            json::array({json{{"id", "a"}}}));
  // Here `scripts` is a real array instead of a string holding JSON, and that yields no items.
  EXPECT_EQ(za::cross_platform_override_items(
                json{{"yamlOverrideContent", json{{"scripts", json::array({json{{"id", "x"}}})}}.dump()}}),
            json::array());
  // Three scripts go in and two items come out: the one without an id is dropped. The first shows
  // the defaults, the last has nearly all fields filled.
  const json scripts = json::array({
      json{{"id", "s1"}, {"type", "JAVASCRIPT"}, {"sourceUrl", "  "}},
      json{{"name", "no id"}},
      json{{"id", "s2"},
           {"name", "Remote"},
           {"content", "x: 1"},
           {"sourceUrl", " https://h/o.yaml"},
           {"enabled", true},
           {"overrideScope", {{"type", "GLOBAL"}, {"selectedProfiles", {"p"}}}},
           {"isLinkedOverride", true},
           {"linkedProfileUuid", 7}},
  });
  // The scripts are encoded twice, as a JSON string inside a JSON string, so the code under test
  // has to parse two times to reach them.
  const json items = za::cross_platform_override_items(
      json{{"items", json::array()}, {"yamlOverrideContent", json{{"scripts", scripts.dump()}}.dump()}});
  ASSERT_EQ(items.size(), 2u);
  // The blank source address counts as none, which makes the item local with a null url, and the
  // type JAVASCRIPT gives the extension js. The missing name, content and scope are filled with
  // the values here.
  EXPECT_EQ(items[0], (json{{"content", ""},
                            {"enabled", false},
                            {"ext", "js"},
                            {"global", false},
                            {"id", "s1"},
                            {"isLinkedOverride", false},
                            {"linkedProfileName", nullptr},
                            {"linkedProfileUuid", nullptr},
                            {"name", "Imported override"},
                            {"scope", "CURRENT_ONLY"},
                            {"selectedProfiles", json::array()},
                            {"type", "local"},
                            {"url", nullptr}}));
  EXPECT_EQ(items[1]["ext"], "yaml");
  // The address is kept with its leading space: trimming decides whether there is one but does not
  // change what is stored.
  EXPECT_EQ(items[1]["url"], " https://h/o.yaml");
  EXPECT_EQ(items[1]["type"], "remote");
  EXPECT_EQ(items[1]["global"], true);
  EXPECT_EQ(items[1]["selectedProfiles"], json::array({"p"}));
  // The number is passed through unchanged, not turned into text or null.
  EXPECT_EQ(items[1]["linkedProfileUuid"], 7);
}

// Names are tried in order, A before B. The result has two layers: the outer one fails when an
// entry cannot be read properly, the inner one is empty when no name was found.
TEST(BackupArchive, EntryStringTakesTheFirstNameThatOpens) {
  const std::vector<std::string> names = {"A", "B"};
  auto read = [&](const fs::path& path) {
    auto reader = za::Reader::open(path);
    EXPECT_TRUE(reader) << reader.error();
    return za::zip_entry_string(*reader, names);
  };
  auto only_b = read(make_zip("b.zip", {{"B", "bee"}}));
  ASSERT_TRUE(only_b);
  EXPECT_EQ(only_b->value_or("<none>"), "bee");

  auto none = read(make_zip("none.zip", {{"C", "see"}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A is present but flagged as encrypted, so it does not open and the search moves on to B
  // instead of failing.
  auto crypt = read(make_zip("crypt.zip", {{"A", "secret text", true}, {"B", "bee"}}));
  ASSERT_TRUE(crypt) << crypt.error();
  EXPECT_EQ(crypt->value_or("<none>"), "bee");

  // An entry that opens but holds bad text ends the search with an error, although B would have
  // been readable. The byte 0xff never occurs in UTF-8.
  auto not_utf8 = read(make_zip("bytes.zip", {{"A", "\xff\xfe"}, {"B", "bee"}}));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "entry A is not valid UTF-8");

  // Damage A's stored bytes: the CRC no longer matches.
  const fs::path damaged = make_zip("crc.zip", {{"A", "AAAAAAAAAAAAAAAA"}, {"B", "bee"}});
  std::string bytes = read_file(damaged);
  // The search finds the data because entries are stored without compression. One byte is replaced
  // in place, so sizes and offsets still hold and only the checksum is wrong.
  const auto at = bytes.find("AAAAAAAAAAAAAAAA");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'Z';
  write_file(damaged, bytes);
  auto bad_crc = read(damaged);
  ASSERT_FALSE(bad_crc);
  EXPECT_NE(bad_crc.error().find("CRC"), std::string::npos) << bad_crc.error();
}

TEST(BackupArchive, UnsafeEntryNamesRefuseTheArchive) {
  // Three ways out of the target directory: climbing at the start, an absolute path, and climbing
  // past the start from inside. The error names the entry as it was written.
  for (const std::string name : {"../evil.yaml", "/abs.yaml", "a/../../b"}) {
    auto reader = za::Reader::open(make_zip("unsafe.zip", {{name, "x"}}));
    ASSERT_FALSE(reader) << name;
    EXPECT_EQ(reader.error(), "备份文件包含不安全的条目路径: " + name);
  }
  // libarchive hands back-slashed names over with "/"; either way they are refused.
  EXPECT_FALSE(za::Reader::open(make_zip("back.zip", {{"a\\..\\b", "x"}})));
  // Two dots inside a longer segment are ordinary characters; only a segment that is exactly two
  // dots climbs.
  EXPECT_TRUE(za::Reader::open(make_zip("safe.zip", {{"a..b/c..", "x"}})));
}

// Declares `size` bytes uncompressed for the named entry in its local and central headers.
void declare_size(const fs::path& path, const std::string& entry, std::uint32_t size) {
  std::string b = read_file(path);
  // Writes the size low byte first: 1024 becomes 00 04 00 00.
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  for (std::size_t at = 0; at + 46 < b.size(); ++at) {
    // The uncompressed size is at offset 22 of a local header and 24 of a central one. The
    // compressed size and the data are left alone, so the archive still reads but claims a false
    // length.
    if (b.compare(at, 4, "PK\x03\x04") == 0 && b.substr(at + 30, le16(b, at + 26)) == entry) put32(at + 22);
    if (b.compare(at, 4, "PK\x01\x02") == 0 && b.substr(at + 46, le16(b, at + 28)) == entry) put32(at + 24);
  }
  write_file(path, b);
}

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon is part of the match so that a field whose name merely starts the same is not
    // taken. std::stol skips the blanks before the number and stops at the unit after it. A
    // missing field gives -1.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A deflated entry of `size` zero bytes, written piece by piece.
fs::path make_zero_zip(const std::string& file, const std::string& name, std::size_t size) {
  // Zeros deflate to a small fraction of their length, so the file on disk stays small while the
  // entry is large. Writing from one 1 MiB buffer also keeps this helper from holding the whole
  // entry in memory.
  const fs::path path = env().tmp / file;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate,zip:compression-level=1");
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_write_header(a, entry);
  const std::string piece(1 << 20, '\0');
  for (std::size_t done = 0; done < size; done += piece.size()) {
    // The last piece is cut to what is left when the size is not a whole number of MiB; 600 MiB
    // takes exactly 600 full pieces.
    archive_write_data(a, piece.data(), std::min(piece.size(), size - done));
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

TEST(BackupRestore, OversizedEntryIsRefusedBeforeItIsRead) {
  const fs::path path = make_zip("huge.zip", {{"enhanced_backup_metadata.json", "{}"}});
  // 600 MiB is 629145600 bytes, which still fits the 32-bit field. The entry really holds two
  // bytes, so only the declared size can cause the refusal.
  declare_size(path, "enhanced_backup_metadata.json", 600u * 1024 * 1024);
  auto r = backup::restore_backup_zip(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "备份文件中的条目超过 128 MiB 限制: enhanced_backup_metadata.json");

  // An entry that truly holds 600 MiB: refused from its header, nothing of it inflated.
  const fs::path real = make_zero_zip("real.zip", "enhanced_backup_metadata.json", std::size_t{600} << 20);
  // Writing 5 here makes Linux reset the process's peak resident size, VmHWM. The temporary stream
  // is closed at the end of the statement, so the reset has happened before the next line reads
  // the baseline.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const long before = status_kib("VmRSS");
  auto refused = backup::restore_backup_zip(real);
  const long growth = status_kib("VmHWM") - before;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "备份文件中的条目超过 128 MiB 限制: enhanced_backup_metadata.json");
  // The bound of 64 MiB is half the 128 MiB limit, so even inflating up to the limit and then
  // refusing would fail this check.
  EXPECT_LT(growth, 64 * 1024) << "peak resident growth in KiB";

  // The same entry with headers that claim 1 KiB: measured as it inflates, refused at
  // the limit, never held whole.
  declare_size(real, "enhanced_backup_metadata.json", 1024);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long again = status_kib("VmRSS");
  auto lied = backup::restore_backup_zip(real);
  const long lied_growth = status_kib("VmHWM") - again;
  ASSERT_FALSE(lied);
  EXPECT_EQ(lied.error(), "备份文件中的条目超过 128 MiB 限制: enhanced_backup_metadata.json");
  // Here some inflating is unavoidable, so the bound is wider: it leaves room for the 128 MiB
  // limit and buffer growth, but is half of what the whole entry would need.
  EXPECT_LT(lied_growth, 300 * 1024) << "peak resident growth in KiB";
}

// Restoring takes two steps: the archive is unpacked first, then finalising applies the result to
// the running app. The value from the first step is the input of the second.
TEST(BackupRestore, FinalisationRefreshesTheTray) {
  recording::RecordingApp app;
  ASSERT_TRUE(wiring::backend::install_backend(app, {.args = {}, .controller_plugin = false}));
  // Without a tray's refresh the reasons are recorded, so they can be read here.
  services(app).tray.refresh_tray_menu_after = nullptr;
  // The profile is saved but not made active, which is why the finalised result has a null active
  // config and reports the reload as skipped.
  ASSERT_TRUE(profiles::save_subscription(std::nullopt, "a: 1\n", "Home", nullptr));
  auto created = backup::create_backup_zip("CONFIG_ONLY");
  ASSERT_TRUE(created) << created.error();
  auto restored = backup::restore_backup_zip((*created)["filePath"].get<std::string>());
  ASSERT_TRUE(restored) << restored.error();
  auto finalized = app.runtime().block_on(backup::finalize_backup_restore(app, app_state(app), *restored));
  ASSERT_TRUE(finalized) << finalized.error();
  EXPECT_EQ((*finalized)["activeConfig"], nullptr);
  EXPECT_EQ((*finalized)["runtimeReload"],
            (json{{"reason", "no-active-config"}, {"reloaded", false}, {"skipped", true}}));
  const auto reasons = services(app).recorded_tray_refreshes();
  // The list is searched, not compared whole, because other steps may record reasons of their own.
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "backupRestore"), reasons.end());
}

// DOS time counts seconds in steps of two, so 10 s is stored as 5. The date packs the years since
// 1980, the month and the day: 45, 6 and 30 give 23262. Unix time 0 lies before 1980 and is raised
// to 1 January 1980, which packs to 33.
TEST(BackupArchive, DosTimeIsUtc) {
  // 2025-06-30 00:00:10 UTC.
  const auto [time, date] = za::dos_time_utc(1751241610);
  EXPECT_EQ(time, 5);
  EXPECT_EQ(date, ((2025 - 1980) << 9) | (6 << 5) | 30);
  EXPECT_EQ(za::dos_time_utc(0), (std::pair<std::uint16_t, std::uint16_t>{0, (1 << 5) | 1}));
}

// Blanks around the name are trimmed and the extension is matched in either case but kept as
// typed. The limit is 255 bytes with the extension: 251 + 4 passes, 252 + 4 does not. The name
// with a NUL is built with its length, since a plain literal would end at the NUL.
TEST(BackupCommands, FileNamesAreCheckedAndTrimmed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" a.ZIP ", "ok:a.ZIP"},
      {".zip", "ok:.zip"},
      {"   ", "缺少备份文件名"},
      {"..", "备份文件名无效"},
      {"a/b.zip", "备份文件名无效"},
      {"a\\b.zip", "备份文件名无效"},
      {"c:d.zip", "备份文件名无效"},
      {std::string("a\0.zip", 6), "备份文件名无效"},
      {std::string(252, 'x') + ".zip", "备份文件名无效"},
      {std::string(251, 'x') + ".zip", "ok:" + std::string(251, 'x') + ".zip"},
      {"a.zip.txt", "备份文件必须使用 .zip 扩展名"},
  };
  for (const auto& [name, expected] : cases) {
    auto r = backup::validate_backup_file_name(name);
    EXPECT_EQ(r ? "ok:" + *r : r.error(), expected) << name;
  }
}

// Halves round up: 1 of 8 is 12.5 and gives 13. A total of 0 does not divide; it gives 100 once
// something was sent and 0 otherwise. Only the percentage is capped, the counts are reported as
// given.
TEST(BackupCommands, ProgressPercentagesRoundAndCap) {
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> cases = {
      {1, 3, 33}, {2, 3, 67}, {1, 8, 13}, {10, 5, 100}, {5, 0, 100}, {0, 0, 0}, {0, 9, 0},
  };
  for (const auto& [done, total, percentage] : cases) {
    EXPECT_EQ(backup::progress_payload("uploaded", done, total),
              (json{{"percentage", percentage}, {"total", total}, {"uploaded", done}}));
  }
}

// An object keeps a `success` it already has, even false, and otherwise gains a true one. A value
// that is not an object has no place for the flag, so it is wrapped under `value`.
TEST(BackupCommands, SuccessWrapsValues) {
  EXPECT_EQ(backup::success(json{{"success", false}}), (json{{"success", false}}));
  EXPECT_EQ(backup::success(json{{"a", 1}}), (json{{"a", 1}, {"success", true}}));
  EXPECT_EQ(backup::success(json::array({1, 2})), (json{{"success", true}, {"value", {1, 2}}}));
}

TEST(BackupCommands, DispatchersNameTheUnknownMethod) {
  recording::RecordingApp app;
  ASSERT_TRUE(wiring::backend::install_backend(app, {.args = {}, .controller_plugin = false}));
  // Both dispatchers get a name they do not know, so the error comes from the dispatcher itself
  // and no backup work starts.
  app::compat::CompatCall call{app, app_state(app), "main", "backupFoo", json::array()};
  auto r = app.runtime().block_on(backup::dispatch_compat_call(call));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsupported backup method: backupFoo");
  app::compat::CompatCall lan{app, app_state(app), "main", "x", json::array()};
  auto l = app.runtime().block_on(backup::lan_commands::dispatch(lan));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "Unsupported LAN backup method: x");
}

// --- WebDAV -------------------------------------------------------------------------------

json settings(const std::string& uri, const std::string& dir = "Quorvi") {
  return json{{"uri", uri}, {"username", "alice"}, {"password", "s3cret"}, {"backupDirectory", dir}};
}

// A bare question mark or hash is refused although nothing follows it; a parsed address could make
// it look like none at all. Completeness is checked before the address, so the last case, with a
// bad scheme and no password, reports the missing setting. A password of blanks counts as missing.
TEST(WebdavClient, SettingsAreValidatedOnTheRawText) {
  const std::vector<std::pair<json, std::string>> cases = {
      {settings(" http://127.0.0.1:1/dav/ "), "ok"},
      {settings("https://h"), "ok"},
      {settings("ftp://h/x"), "WebDAV地址必须是有效的 HTTP 或 HTTPS 地址"},
      {settings("dav/files"), "WebDAV地址无效"},
      {settings("http://u@h/"), "WebDAV地址不能包含凭据、查询参数或片段"},
      {settings("http://h/?"), "WebDAV地址不能包含凭据、查询参数或片段"},
      {settings("http://h/#"), "WebDAV地址不能包含凭据、查询参数或片段"},
      {json{{"uri", "http://h/"}, {"username", "alice"}, {"password", " "}}, "WebDAV配置不完整"},
      {json{{"uri", "ftp://h"}, {"username", "alice"}}, "WebDAV配置不完整"},
  };
  for (const auto& [s, expected] : cases) {
    auto r = backup::webdav::validate_config(s);
    EXPECT_EQ(r ? "ok" : r.error(), expected) << s.dump();
  }
}

// Directory and file name are trimmed and each segment is percent-encoded by itself, so the
// slashes between segments survive. Empty segments vanish, and a directory that has none left
// falls back to Quorvi. A parent segment is refused, not resolved.
TEST(WebdavClient, AddressesJoinTrimmedEncodedSegments) {
  using backup::webdav::url;
  EXPECT_EQ(*url(settings(" http://h:1/dav/ ", "Quorvi/daily"), std::nullopt), "http://h:1/dav/Quorvi/daily");
  EXPECT_EQ(*url(settings("http://h", "/Backups/Quorvi/"), "  a b.zip "), "http://h/Backups/Quorvi/a%20b.zip");
  EXPECT_EQ(*url(settings("http://h", "  "), std::nullopt), "http://h/Quorvi");
  EXPECT_EQ(*url(settings("http://h", "/"), std::nullopt), "http://h/Quorvi");
  EXPECT_EQ(*url(settings("http://h", "a//b"), std::nullopt), "http://h/a/b");
  EXPECT_EQ(*url(settings("http://h", "my backups"), std::nullopt), "http://h/my%20backups");
  EXPECT_EQ(url(settings("http://h", "a/../b"), std::nullopt).error(), "WebDAV备份目录包含无效路径段");
  EXPECT_EQ(url(settings("http://h"), "x.txt").error(), "备份文件必须使用 .zip 扩展名");
  // The count says how many leading segments to keep: 2 of a/b/c gives a/b.
  EXPECT_EQ(*backup::webdav::directory_url(settings("http://h", "a/b/c"), 2), "http://h/a/b");
}

// The folder itself and b.txt are left out because they do not end in .zip. Elements are matched
// by namespace, so the entry without a prefix is found too. Names are percent-decoded and missing
// fields become empty or 0; the size of twenty nines does not fit 64 bits and also becomes 0.
TEST(WebdavClient, ListingsAreReadWithAnXmlParser) {
  const std::string fixture = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="urn:uuid:c2f41010-65b3-11d1-a29f-00aa00c14882/">
<D:response><D:href>/dav/Quorvi/</D:href><D:propstat><D:prop><D:getlastmodified>x</D:getlastmodified></D:prop></D:propstat></D:response>
<D:response><D:href>/dav/Quorvi/a.zip</D:href><D:propstat><D:prop>
  <D:getcontentlength>1234</D:getcontentlength>
  <D:getlastmodified ns0:dt="dateTime.rfc1123"> Mon, 30 Jun 2025 00:00:00 GMT </D:getlastmodified>
</D:prop></D:propstat></D:response>
<D:response><D:href>/dav/Quorvi/b.txt</D:href></D:response>
<response xmlns="DAV:"><href>http://h:1/dav/Quorvi/c%20d.ZIP</href></response>
<D:response><D:href>http://h/dav/x&amp;y.zip</D:href><D:propstat><D:prop><D:getcontentlength>99999999999999999999</D:getcontentlength></D:prop></D:propstat></D:response>
</D:multistatus>)";
  auto listed = backup::webdav::parse_listing(fixture);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, json::array({
                         json{{"lastModified", "Mon, 30 Jun 2025 00:00:00 GMT"}, {"name", "a.zip"}, {"size", 1234}},
                         json{{"lastModified", ""}, {"name", "c d.ZIP"}, {"size", 0}},
                         json{{"lastModified", ""}, {"name", "x&y.zip"}, {"size", 0}},
                     }));
  EXPECT_FALSE(backup::webdav::parse_listing("not xml at all"));
  // The entity points at a local file. Refusing the document and listing it without the file's
  // content both pass: a refusal is replaced by [1], and neither text may hold what the file would
  // contribute.
  EXPECT_FALSE(
      backup::webdav::parse_listing(
          R"(<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r><response><href>&e;.zip</href></response></r>)")
          .value_or(json::array({1}))
          .dump()
          .find("root:") != std::string::npos);
}

// A plain text body is shown alone, cut to 200 characters. With an empty or HTML body the fallback
// text and the status are used, followed by the page's title or its visible text in brackets if
// there is any. Status 0 means no HTTP answer, so no number is added.
TEST(WebdavClient, FailureMessagesAreShort) {
  using backup::webdav::Answer;
  using backup::webdav::error_message;
  EXPECT_EQ(error_message(Answer{401, "Unauthorized", "text/plain"}, "上传失败"), "Unauthorized");
  EXPECT_EQ(error_message(Answer{409, "", ""}, "创建WebDAV目录失败"), "创建WebDAV目录失败: HTTP 409");
  EXPECT_EQ(error_message(Answer{0, "", ""}, "x"), "x");
  EXPECT_EQ(
      error_message(
          Answer{401, "<html><head><title>401 Unauthorized</title></head><body><h1>No</h1></body></html>", "text/html"},
          "WebDAV连接测试失败"),
      "WebDAV连接测试失败: HTTP 401 (401 Unauthorized)");
  // The content type is empty here, so the markup is recognised from the body; runs of blanks and
  // line breaks shrink to one space.
  EXPECT_EQ(error_message(Answer{500, "<p>  big \n  trouble </p>", ""}, "删除失败"),
            "删除失败: HTTP 500 (big trouble)");
  EXPECT_EQ(error_message(Answer{500, "<html></html>", "text/html"}, "删除失败"), "删除失败: HTTP 500");
  EXPECT_EQ(error_message(Answer{500, std::string(300, 'e'), "text/plain"}, "f"), std::string(200, 'e'));
}

}  // namespace
}  // namespace quorvi::test
