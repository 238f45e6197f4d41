// Local backups through the headless driver: an archive of a prepared installation
// (read back with Python's zipfile as an outside reader), the save dialog's cases, a
// restore into a second, fresh installation, crafted archives, and the legacy
// database-and-key restore under a concurrent writer.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture.hpp"
#include "storage/storage_test_support.hpp"
#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kHomeId = "6b885789-4040-6e9f-cc83-462d411f2174";

// A second installation beside the test's own: its own HOME and XDG folders.
struct Installation {
  // The four folders below it become this installation's HOME and XDG folders. Two installations
  // with different roots therefore share neither database nor key.
  fs::path root;
  DriverOptions options(std::vector<std::string> args = {}) const {
    DriverOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", (root / "home").string()},
             {"XDG_DATA_HOME", (root / "data").string()},
             {"XDG_CONFIG_HOME", (root / "config").string()},
             {"XDG_CACHE_HOME", (root / "cache").string()}};
    return o;
  }
  // This has to match the folder the application derives from XDG_DATA_HOME, because the tests
  // read files here directly. The key lies in this folder itself, the database one level down in
  // config.
  fs::path data_dir() const { return root / "data" / "com.wexo318.quorvi.desktop"; }
  fs::path db() const { return data_dir() / "config" / "quorvi.db"; }
};

// Creates the four base folders but no application data, so the first driver run with options()
// finds neither database nor key. Calling it again with the same name gives the same root, since
// create_directories accepts folders that exist.
Installation fresh_installation(const std::string& name) {
  Installation b{env().root / name};
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(b.root / sub);
  return b;
}

DriverOptions with_args(std::vector<std::string> args) {
  DriverOptions o;
  o.args = std::move(args);
  return o;
}

// Installation A in the test's own environment.
void install_a(const std::string& webdav_uri = "http://127.0.0.1:9") {
  // The backup test later expects these texts as numbers: 1.00 GB used is 1073741824 bytes, used
  // plus remaining is 4294967296 bytes, and the expiry date is midnight UTC, 1751241600.
  const json quota{{"usedTraffic", "1.00 GB"}, {"remainingTraffic", "3.00 GB"}, {"expiryDate", "2025-06-30"}};
  // Prepares two profiles, an active profile, a theme, one global override and a WebDAV account,
  // so a full backup has something to put in each of the sections checked later. Home is saved
  // before active_config names it.
  auto run = run_compat({
      method_line("saveSubscription",
                  json::array({"local:imported", "proxies: []\nrules: []\n", "Home", quota}).dump()),
      method_line("saveSubscription", json::array({"https://127.0.0.1:9/s", "proxies: []\n", "Work", nullptr}).dump()),
      method_line("setSetting", R"(["active_config","quorvi-db://Home.yaml"])"),
      method_line("setSetting", R"(["theme","dark"])"),
      method_line("addOverride", json::array({json{{"name", "js1"},
                                                   {"ext", "js"},
                                                   {"global", true},
                                                   {"enabled", true},
                                                   {"file", "function main(c){ return c }"}}})
                                     .dump()),
      method_line("backupWebDAVSaveConfig", json::array({json{{"uri", webdav_uri},
                                                              {"username", "alice"},
                                                              {"password", "s3cret"},
                                                              {"backupDirectory", "Quorvi/daily"}}})
                                                .dump()),
  });
  // ASSERT_TRUE returns from this helper alone. The calling test goes on, so its later failures
  // may merely follow from a refused call here.
  for (const auto& reply : run.replies()) ASSERT_TRUE(reply.starts_with(R"({"ok":)")) << reply;
  // The driver run is over, so these rows go straight into its database. The two usage tables are
  // expected to be empty in an archived copy, while traffic_history must survive with its upload
  // of 5.
  TestDb db(database_file());
  db.exec("INSERT INTO usage_hourly (hour, proxy, up, down) VALUES (1, 1, 2, 3)");
  db.exec(
      "INSERT INTO usage_items (day, dim, name, extra, proxy, up, down, hits) VALUES (20250101, 1, 'n', '', 1, 1, 1, "
      "1)");
  db.exec(
      "INSERT INTO traffic_history (date, upload, download, created_at, updated_at) VALUES ('2025-01-01', 5, 6, 1, 1)");
}

// Python's zipfile as the outside reader: every entry's facts, and the JSON entries.
json zip_facts(const fs::path& zip) {
  // The upper 16 bits of external_attr hold the Unix mode. Reading either JSON entry raises
  // KeyError when it is missing, so an archive without metadata or manifest makes the script exit
  // with an error.
  const std::string script = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = []
for i in z.infolist():
    out.append({"name": i.filename, "method": i.compress_type, "mode": i.external_attr >> 16,
                "system": i.create_system, "date_time": list(i.date_time), "is_dir": i.is_dir()})
meta = z.read("enhanced_backup_metadata.json").decode()
print(json.dumps({"entries": out, "metadata": meta, "manifest": z.read("manifest.json").decode()}))
)";
  auto r = test::run({"/usr/bin/python3", "-c", script, zip.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // After a failed script there is no JSON on standard output, and the parse throws, which ends
  // the calling test instead of handing it empty facts.
  return json::parse(r.out);
}

// Makes one full backup and checks it from the outside: the dialog request, the entry list, both
// JSON entries, the database and key bytes, file modes and leftovers. A second backup under
// another time zone then checks the entry times.
TEST(BackupArchive, FullBackupHoldsTheInstallation) {
  install_a();
  const fs::path w = env().root / "w";
  fs::create_directories(w / "out");
  const auto before = std::chrono::system_clock::now();
  // The dialog answer has no extension. The reply must name b.zip, so the suffix is added to what
  // the user chose.
  auto made = run_compat({method_line("backupCreateLocal", R"(["FULL_BACKUP"])")},
                         with_args({"--dialog-answer", (w / "out" / "b").string()}));
  ASSERT_EQ(made.replies().size(), 1u);
  EXPECT_EQ(made.replies()[0],
            R"({"ok":{"filePath":")" + (w / "out" / "b.zip").string() + R"(","skippedProfiles":0,"success":true}})");
  const auto calls = recorded(made);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(
      calls[0].find(R"("filters":[{"extensions":["zip"],"name":"ZIP文件"},{"extensions":["*"],"name":"所有文件"}])"),
      std::string::npos)
      << calls[0];
  // Just the fixed start of the suggested name is compared; what follows it is left open.
  EXPECT_NE(calls[0].find(R"("initial_folder":"","initial_name":"quorvi_backup_)"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find(R"("mode":"save_file","title":"保存备份")"), std::string::npos) << calls[0];

  const json facts = zip_facts(w / "out" / "b.zip");
  std::vector<std::string> names;
  for (const auto& e : facts["entries"]) {
    names.push_back(e["name"]);
    // Method 8 is deflate and system 3 is Unix, which is what gives the mode its meaning: 0100644
    // is a regular file with rw-r--r--.
    EXPECT_EQ(e["method"], 8);
    EXPECT_EQ(e["mode"], 0100644);
    EXPECT_EQ(e["system"], 3);
  }
  // Has to be an ASSERT, because names[0] and begin() + 2 below would run past a shorter list.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "profiles/" + kHomeId + ".yaml");
  // The order is part of the check: profiles first, then metadata, database, key, and the manifest
  // last. names[1], the second profile's entry, is not compared because its id is not pinned here.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"enhanced_backup_metadata.json", "quorvi.db", ".runtime-key", "manifest.json"}));

  const std::string meta_text = facts["metadata"];
  const json meta = json::parse(meta_text);
  EXPECT_EQ(meta.size(), 16u);
  // The 22 characters are the brace, a newline, two spaces, the 15 of the quoted key, a colon, a
  // space and the opening quote. They pin two-space indentation and activeProfile as the first
  // key, which parsing would hide.
  EXPECT_EQ(meta_text.substr(0, 22), "{\n  \"activeProfile\": \"");
  EXPECT_NE(meta_text.back(), '\n');
  const json& home = meta["importedProfiles"][0];
  // The quota texts have become byte counts: 1.00 GB is 1024 * 1024 * 1024 = 1073741824, and the
  // total is used plus remaining, 1 + 3 = 4 times that, 4294967296.
  EXPECT_EQ(home["upload"], 1073741824u);
  EXPECT_EQ(home["total"], 4294967296u);
  EXPECT_EQ(home["expire"], 1751241600u);
  EXPECT_EQ(home["type"], "File");
  EXPECT_TRUE(home["configContent"].get<std::string>().starts_with("proxies: []\nrules: []")) << home.dump();
  EXPECT_EQ(meta["importedProfiles"][1]["type"], "Url");
  EXPECT_EQ(meta["activeProfile"], kHomeId);
  EXPECT_EQ(meta["uiSettings"]["darkMode"], "Dark");
  EXPECT_EQ(meta["uiSettings"]["userAgent"], "Quorvi/Desktop/0.3.7");
  EXPECT_EQ(meta["webDAVSettings"]["password"], "s3cret");
  ASSERT_EQ(meta["overrideSettings"]["items"].size(), 1u);
  EXPECT_EQ(meta["overrideSettings"]["items"][0]["content"], "function main(c){ return c }");
  EXPECT_EQ(meta["overrideSettings"]["items"][0]["scope"], "GLOBAL");

  const std::string manifest = facts["manifest"];
  const json m = json::parse(manifest);
  // The time is taken from the parsed manifest and put back into the expected text, so everything
  // else is compared byte for byte, including key order and the absence of spaces.
  EXPECT_EQ(manifest, R"({"app":"Quorvi","backupType":"FULL_BACKUP","createdAt":)" +
                          std::to_string(m["createdAt"].get<std::uint64_t>()) + R"(,"runtime":"brask"})");
  // Both are in milliseconds, and the manifest may not be dated before the metadata.
  EXPECT_GE(m["createdAt"].get<std::uint64_t>(), meta["timestamp"].get<std::uint64_t>());

  // The archived database: usage rows gone, traffic kept; the live one untouched.
  auto snapshot =
      test::run({"/usr/bin/python3", "-c",
                 "import sys,zipfile;open(sys.argv[2],'wb').write(zipfile.ZipFile(sys.argv[1]).read('quorvi.db'))",
                 (w / "out" / "b.zip").string(), (w / "snap.db").string()});
  ASSERT_EQ(snapshot.status, 0) << snapshot.err;
  // Python unpacked the database first because TestDb works on a file, not on an entry inside an
  // archive.
  TestDb snap(w / "snap.db");
  EXPECT_EQ(snap.one("SELECT count(*) FROM usage_hourly"), "0");
  EXPECT_EQ(snap.one("SELECT count(*) FROM usage_items"), "0");
  EXPECT_EQ(snap.one("SELECT upload FROM traffic_history"), "5");
  // The usage row must still be in the live database, so the rows have to be removed from a copy
  // and not from the original.
  TestDb live(database_file());
  EXPECT_EQ(live.one("SELECT count(*) FROM usage_hourly"), "1");
  auto key = run(
      {"/usr/bin/python3", "-c",
       "import sys,zipfile;sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read('.runtime-key').hex().encode())",
       (w / "out" / "b.zip").string()});
  // The key is raw bytes, so both sides are compared as hex, high digit first as Python's hex()
  // writes it: byte 0xAF gives kHex[10] and kHex[15], "af". The loop variable is unsigned because
  // a negative char would index outside the table.
  std::string live_key_hex;
  for (unsigned char c : read_file(app_data_dir() / ".runtime-key")) {
    static constexpr char kHex[] = "0123456789abcdef";
    live_key_hex += kHex[c >> 4];
    live_key_hex += kHex[c & 15];
  }
  EXPECT_EQ(key.out, live_key_hex);
  // The archive carries the key and a password, so nobody but the owner may read it, whatever the
  // umask.
  EXPECT_EQ(file_mode(w / "out" / "b.zip"), 0600u);
  EXPECT_EQ(file_mode(app_data_dir() / "backups"), 0700u);
  // The folder must exist, since its mode was just checked, but hold nothing: any work file still
  // there after a successful backup fails the test. The next loop asks the same of the target
  // folder, where b.zip alone may remain.
  for (const auto& entry : fs::directory_iterator(app_data_dir() / "backups")) ADD_FAILURE() << entry.path();
  for (const auto& entry : fs::directory_iterator(w / "out")) EXPECT_EQ(entry.path().filename(), "b.zip");

  // Under another time zone the entries still carry the UTC time of `timestamp`.
  auto kolkata = run_compat({method_line("backupCreateLocal", R"(["CONFIG_ONLY"])")}, [&] {
    // Kolkata is 5 hours 30 minutes ahead of UTC. Entries stamped with local time would be 19800
    // seconds off, far beyond the tolerance below.
    auto o = with_args({"--dialog-answer", (w / "out" / "k").string()});
    o.env["TZ"] = "Asia/Kolkata";
    return o;
  }());
  const json k = zip_facts(w / "out" / "k.zip");
  // The timestamp is in milliseconds and is cut down to whole seconds here.
  const auto ts = json::parse(k["metadata"].get<std::string>())["timestamp"].get<std::int64_t>() / 1000;
  for (const auto& e : k["entries"]) {
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, while zipfile gives the calendar values,
    // so June arrives as 6 and is stored as 5.
    tm.tm_year = e["date_time"][0].get<int>() - 1900;
    tm.tm_mon = e["date_time"][1].get<int>() - 1;
    tm.tm_mday = e["date_time"][2];
    tm.tm_hour = e["date_time"][3];
    tm.tm_min = e["date_time"][4];
    tm.tm_sec = e["date_time"][5];
    // Zip entry times have a resolution of two seconds, so an odd second cannot be stored exactly;
    // hence the tolerance of 2. timegm reads the fields as UTC, where mktime would apply the zone
    // of the test's host.
    EXPECT_LE(std::llabs(static_cast<long long>(::timegm(&tm)) - ts), 2) << e.dump();
  }
  (void)before;
}

// Covers how the backup type argument and the chosen file name are treated, then two failures that
// must leave the file system as it was.
TEST(BackupArchive, SaveDialogCases) {
  install_a();
  const fs::path w = env().root / "w";
  fs::create_directories(w);
  write_file(w / "keep.zip", "kept");
  // The answers are used up in call order, so reply n belongs to call n and answer n: no type
  // gives c1, the number 1 gives c2, the lower-case type gives x.ZIP, and the last call is
  // cancelled.
  auto run = run_compat(
      {
          method_line("backupCreateLocal", "[]"),
          method_line("backupCreateLocal", "[1]"),
          method_line("backupCreateLocal", R"(["full_backup"])"),
          method_line("backupCreateLocal", R"(["CONFIG_ONLY"])"),
          method_line("backupCreateLocal", R"(["CONFIG_ONLY"])"),
      },
      with_args({"--dialog-answer", (w / "c1").string(), "--dialog-answer", (w / "c2").string(), "--dialog-answer",
                 (w / "x.ZIP").string(), "--dialog-answer", (w / "a.tar.gz").string(), "--dialog-answer", "cancel"}));
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 5u);
  // An extension in the wrong case is normalised to .zip, not doubled.
  EXPECT_NE(replies[2].find((w / "x.zip").string()), std::string::npos) << replies[2];
  // Just the last extension is replaced: a.tar.gz becomes a.tar.zip.
  EXPECT_NE(replies[3].find((w / "a.tar.zip").string()), std::string::npos) << replies[3];
  // Cancelling is an ordinary "ok" reply with success false, not an "err" reply.
  EXPECT_EQ(replies[4], R"({"ok":{"canceled":true,"error":"用户取消","success":false}})");
  // These three come from a missing type, a number and "full_backup". The settings sections are
  // null in each, so the exact spelling FULL_BACKUP is needed to fill them.
  for (const char* name : {"c1.zip", "c2.zip", "x.zip"}) {
    const json meta = json::parse(zip_facts(w / name)["metadata"].get<std::string>());
    for (const char* member :
         {"uiSettings", "webDAVSettings", "dashboardConfig", "overrideSettings", "aiAssistantSettings"}) {
      EXPECT_TRUE(meta[member].is_null()) << name << " " << member;
    }
    EXPECT_EQ(meta["proxyIconConfig"], (json{{"enabled", true}, {"rules", json::array()}}));
  }
  // The type is recorded as the caller wrote it, even though it was not treated as a full backup.
  EXPECT_EQ(json::parse(zip_facts(w / "x.zip")["metadata"].get<std::string>())["backupType"], "full_backup");
  // Leaving out the settings sections does not drop entries: there are six, as in a full backup.
  EXPECT_EQ(zip_facts(w / "c1.zip")["entries"].size(), 6u);

  // A folder that does not exist: the system's text, nothing made.
  auto nodir = run_compat({method_line("backupCreateLocal", R"(["FULL_BACKUP"])")},
                          with_args({"--dialog-answer", (w / "nodir" / "b").string()}));
  EXPECT_EQ(nodir.replies()[0], R"x({"err":"No such file or directory (os error 2)"})x");
  // The missing parent folder may not be created as a side effect of the failed save.
  EXPECT_FALSE(fs::exists(w / "nodir"));

  // An override row without an id fails the full backup and leaves the target alone.
  TestDb(database_file()).exec("UPDATE overrides SET item_json = json_remove(item_json, '$.id')");
  // The first answer points at an existing file, so the failing backup would damage it if the
  // target were opened before the content is complete. The second call shows that CONFIG_ONLY,
  // which leaves overrides out, still works on the same database.
  auto bad = run_compat(
      {method_line("backupCreateLocal", R"(["FULL_BACKUP"])"), method_line("backupCreateLocal", R"(["CONFIG_ONLY"])")},
      with_args({"--dialog-answer", (w / "keep.zip").string(), "--dialog-answer", (w / "ok.zip").string()}));
  EXPECT_EQ(bad.replies()[0], R"({"err":"覆写项缺少 id"})");
  EXPECT_EQ(read_file(w / "keep.zip"), "kept");
  EXPECT_NE(bad.replies()[1].find("\"success\":true"), std::string::npos);
  // Names with a leading dot would be work files left beside the target by the failed or the
  // successful saves.
  for (const auto& entry : fs::directory_iterator(w)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

// One profile that cannot be read must cost that profile, not the whole backup: the call still
// answers, counts it in skippedProfiles and names it on standard error.
TEST(BackupArchive, UnreadableProfileIsSkipped) {
  install_a();
  TestDb(database_file())
      .exec("UPDATE subscriptions SET config_cipher = 'broken' WHERE file_path = 'quorvi-db://Work.yaml'");
  // The profile's text also exists as an exported file. With the stored cipher broken and this
  // copy gone, neither can supply it.
  fs::remove(app_data_dir() / "exported-configs" / "Work.yaml");
  const fs::path w = env().root / "w";
  fs::create_directories(w);
  auto run = run_compat({method_line("backupCreateLocal", "[]")}, with_args({"--dialog-answer", (w / "s").string()}));
  EXPECT_NE(run.replies()[0].find(R"("skippedProfiles":1)"), std::string::npos) << run.replies()[0];
  // The expected text stops after the colon because the cause that follows is not pinned.
  EXPECT_NE(run.process.err.find("[backup] 跳过无法读取的订阅 quorvi-db://Work.yaml: "), std::string::npos)
      << run.process.err;
}

// Restores A's archive into an empty installation twice within one driver run. The reads between
// the two restores show the state after the first; the final database check shows the state after
// both.
TEST(BackupRestore, FreshInstallationTakesTheArchive) {
  install_a();
  const fs::path w = env().root / "w";
  fs::create_directories(w / "out");
  auto made = run_compat({method_line("backupCreateLocal", R"(["FULL_BACKUP"])")},
                         with_args({"--dialog-answer", (w / "out" / "b").string()}));
  ASSERT_NE(made.replies()[0].find("\"success\":true"), std::string::npos);
  // Kept so that the end of the test can prove that restoring does not modify the archive.
  const std::string archive_bytes = read_file(w / "out" / "b.zip");

  const Installation b = fresh_installation("b");
  // Six calls but two dialog answers, because just the two restores open a dialog.
  auto restore = run_compat({method_line("backupRestoreLocal", "[]"), method_line("getSubscriptions", "[]"),
                             method_line("getSetting", R"(["theme","system"])"), method_line("getOverrides", "[]"),
                             method_line("backupWebDAVGetConfig", "[]"), method_line("backupRestoreLocal", "[]")},
                            b.options({"--dialog-answer", (w / "out" / "b.zip").string(), "--dialog-answer",
                                       (w / "out" / "b.zip").string()}));
  const auto replies = restore.replies();
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(
      replies[0],
      R"({"ok":{"activeConfig":"quorvi-db://Home.yaml","runtimeReload":{"reason":"mihomo-not-running","reloaded":false,"skipped":true},"stats":{"errors":[],"failed":0,"restored":2},"success":true}})");
  // The byte counts turn back into the texts A was given: 4294967296 - 1073741824 = 3221225472
  // bytes is again "3.00 GB" remaining.
  EXPECT_NE(replies[1].find(R"("usedTraffic":"1.00 GB")"), std::string::npos) << replies[1];
  EXPECT_NE(replies[1].find(R"("remainingTraffic":"3.00 GB")"), std::string::npos) << replies[1];
  EXPECT_NE(replies[1].find(R"("expiryDate":"2025-06-30")"), std::string::npos) << replies[1];
  EXPECT_NE(replies[2].find("\"dark\""), std::string::npos) << replies[2];
  EXPECT_NE(replies[3].find("js1"), std::string::npos) << replies[3];
  EXPECT_NE(replies[4].find(R"("password":"s3cret")"), std::string::npos) << replies[4];
  // Home already exists by the second restore, so the profile is added under a new name instead of
  // overwriting the first, and the active profile moves to it.
  EXPECT_NE(replies[5].find(R"("activeConfig":"quorvi-db://Home-2.yaml")"), std::string::npos) << replies[5];
  const auto events = restore.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], R"({"event":"active-config-changed","payload":"quorvi-db://Home.yaml"})");
  const auto calls = recorded(restore);
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find(R"("mode":"open_file","title":"选择备份文件")"), std::string::npos) << calls[0];
  EXPECT_EQ(read_file(w / "out" / "b.zip"), archive_bytes);
  TestDb db(b.db());
  // The WebDAV reply above shows the password in the clear, but the settings row must not hold it
  // in that form.
  EXPECT_NE(db.one("SELECT value FROM settings WHERE key = 'webdav_password'"), "s3cret");
  // The pattern matches Work and its renamed twin, one from each restore.
  EXPECT_EQ(db.one("SELECT count(*) FROM subscriptions WHERE file_path LIKE 'quorvi-db://Work%'"), "2");
}

// Crafted archives, written with libarchive.
fs::path craft(const std::string& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path path = env().root / file;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, bytes] : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The declared size bounds how much archive_write_data accepts for this entry, so it must be
    // the full length before the header goes out.
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, without which a reader that works from that
  // directory cannot find the entries.
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

// An archive of one deflated entry of `size` copies of one byte, written piece by piece.
fs::path craft_repeated(const std::string& file, const std::string& name, char byte, std::size_t size) {
  const fs::path path = env().root / file;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_write_header(a, entry);
  const std::string piece(1 << 20, byte);
  // The last piece is cut to what is left: 400000000 bytes take 381 full pieces, 399507456 bytes,
  // and one of 492544. A size of 0 writes nothing.
  for (std::size_t done = 0; done < size; done += piece.size()) {
    archive_write_data(a, piece.data(), std::min(piece.size(), size - done));
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

// Nine levels of ten aliases each: a few hundred bytes that expand past the reader's
// alias limit.
std::string alias_bomb() {
  // Level 0 is a sequence of ten scalars, so each further level multiplies the expanded scalars by
  // ten: a1 stands for 100 and a9 for 10000000000.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    // The first alias is written here and the loop adds nine more, giving "a1: &a1 [*a0, *a0,
    // ...]" with ten in all.
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

// Runs one restore of the archive in the test's own installation, in a driver run of its own.
// Without a reply it returns an empty string, so the caller's comparison fails instead of indexing
// an empty list.
std::string restore_reply(const fs::path& archive) {
  auto run = run_compat({method_line("backupRestoreLocal", "[]")}, with_args({"--dialog-answer", archive.string()}));
  return run.replies().empty() ? "" : run.replies()[0];
}

// First come archives that must change nothing, each followed by a comparison with the saved state
// where it matters, then archives that restore and have their rows inspected.
TEST(BackupRestore, CraftedArchives) {
  // Start with a database and a key to compare against.
  ASSERT_EQ(run_compat({method_line("setSetting", R"(["theme","dark"])"),
                        method_line("setSetting", R"(["webdav_password","x"])")})
                .replies()[0],
            R"({"ok":{"success":true}})");
  // What a restore could change: the profiles, the settings and the key.
  auto unchanged = [] {
    // Each call opens a new connection and reads in a fixed order, so two results are equal
    // exactly when the key bytes, profile paths and settings read here are equal.
    TestDb db(database_file());
    std::string state = read_file(app_data_dir() / ".runtime-key");
    for (const auto& row : db.rows("SELECT file_path FROM subscriptions ORDER BY id")) state += row + "\n";
    for (const auto& row : db.rows("SELECT key || '=' || value FROM settings ORDER BY key")) state += row + "\n";
    return state;
  };
  // Seeds a profile before the state is taken, so a restore that dropped existing profiles would
  // show up too.
  run_compat({method_line("saveSubscription", R"(["local:x","a: 1\n","Seed",null])")});
  const std::string before = unchanged();

  // The metadata is broken JSON. Just the parser's "parse error" is looked for, not its position
  // details.
  EXPECT_NE(restore_reply(craft("bad.zip", {{"enhanced_backup_metadata.json", "{bad"}})).find("parse error"),
            std::string::npos);
  EXPECT_EQ(unchanged(), before);
  // A key without its database is answered as "ok" with success false, whereas the unsafe paths
  // below come back as "err". Callers have to handle both forms of refusal.
  EXPECT_EQ(
      restore_reply(craft("key.zip", {{".runtime-key", "k"}})),
      R"({"ok":{"error":"备份包缺少数据库或密钥文件，无法安全恢复（db 与 .runtime-key 必须成对）","success":false}})");
  EXPECT_EQ(unchanged(), before);
  // The name climbs out of the extraction folder, and the next one is absolute. Both are refused
  // with the path quoted as it stands in the archive.
  EXPECT_EQ(restore_reply(craft("evil.zip", {{"../evil.yaml", "x"}})),
            R"({"err":"备份文件包含不安全的条目路径: ../evil.yaml"})");
  EXPECT_EQ(restore_reply(craft("abs.zip", {{"/abs.yaml", "x"}})),
            R"({"err":"备份文件包含不安全的条目路径: /abs.yaml"})");
  EXPECT_EQ(unchanged(), before);
  // With neither metadata nor a database inside, there is nothing to restore, and that counts as
  // success with zero restored and zero failed.
  EXPECT_NE(restore_reply(craft("readme.zip", {{"readme.txt", "hi"}}))
                .find(R"("stats":{"errors":[],"failed":0,"restored":0},"success":true)"),
            std::string::npos);

  // When every profile fails, the whole restore reports success false and quotes the first error,
  // while stats still lists both.
  const json two_empty{{"version", "2.1"},
                       {"backupType", "CONFIG_ONLY"},
                       {"importedProfiles", json::array({json{{"name", "a"}, {"configContent", ""}},
                                                         json{{"name", "b"}, {"configContent", ""}}})}};
  EXPECT_EQ(
      restore_reply(craft("empty.zip", {{"enhanced_backup_metadata.json", two_empty.dump()}})),
      R"({"ok":{"error":"所有 2 个配置都未能还原（首条错误：configContent 为空，配置文件无法落地）","stats":{"errors":[{"message":"configContent 为空，配置文件无法落地","name":"a"},{"message":"configContent 为空，配置文件无法落地","name":"b"}],"failed":2,"restored":0},"success":false}})");

  // This form has its metadata in backup.json and carries no version. A name made of blanks falls
  // back to "Imported", and the theme must stay dark although the metadata asks for Light.
  const json old{{"backupType", "FULL_BACKUP"},
                 {"uiSettings", {{"darkMode", "Light"}}},
                 {"importedProfiles", json::array({json{{"name", "  "}, {"configContent", "c: 1\n"}}})}};
  EXPECT_NE(restore_reply(craft("old.zip", {{"backup.json", old.dump()}})).find("\"restored\":1"), std::string::npos);
  TestDb db(database_file());
  EXPECT_EQ(db.one("SELECT count(*) FROM subscriptions WHERE file_path = 'quorvi-db://Imported.yaml'"), "1");
  EXPECT_EQ(db.one("SELECT value FROM settings WHERE key = 'theme'"), "dark");

  // Q tests the conversions: used is 10 + 20 = 30, an interval of 3600000 ms becomes 60 minutes,
  // and a total or expiry of 0 means none. Big has an upload of 2^64 - 1, more than a signed
  // 64-bit column can hold.
  const json quota{
      {"version", "2.1"},
      {"importedProfiles",
       json::array({json{{"name", "Q"},
                         {"configContent", "q: 1\n"},
                         {"type", "URL"},
                         {"source", "x"},
                         {"interval", 3600000},
                         {"upload", 10},
                         {"download", 20},
                         {"total", 0},
                         {"expire", 0}},
                    json{{"name", "Big"}, {"configContent", "b: 1\n"}, {"upload", 18446744073709551615u}}})}};
  EXPECT_NE(restore_reply(craft("quota.zip", {{"enhanced_backup_metadata.json", quota.dump()}})).find("\"restored\":2"),
            std::string::npos);
  // Joining with NULL gives NULL in SQL, so the trailing bar also proves that icon_url is an empty
  // string and not NULL.
  EXPECT_EQ(db.one("SELECT url || '|' || update_interval || '|' || icon_url FROM subscriptions WHERE file_path = "
                   "'quorvi-db://Q.yaml'"),
            "x|60|");
  // ifnull makes the two absent values visible; without it a single NULL would turn the whole
  // joined result into NULL.
  EXPECT_EQ(db.one("SELECT i.used_traffic || '|' || ifnull(i.total_traffic, 'NULL') || '|' || "
                   "ifnull(i.expiry_timestamp, 'NULL') FROM subscription_info i JOIN subscriptions s ON s.id = "
                   "i.subscription_id WHERE s.file_path = 'quorvi-db://Q.yaml'"),
            "30|NULL|NULL");
  // The oversized count is held at the largest signed 64-bit value, 2^63 - 1, instead of wrapping
  // to a negative number.
  EXPECT_EQ(db.one("SELECT i.used_traffic FROM subscription_info i JOIN subscriptions s ON s.id = i.subscription_id "
                   "WHERE s.file_path = 'quorvi-db://Big.yaml'"),
            "9223372036854775807");
}

// An archive with one symbolic link entry `name` -> `target` beside regular ones.
fs::path craft_with_link(const std::string& file, const std::string& name, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path path = craft(file, entries);
  const fs::path linked = env().root / ("link-" + file);
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, linked.c_str());
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFLNK);
  archive_entry_set_perm(entry, 0777);
  // The zip writer stores the target as the link's content itself, so no archive_write_data call
  // follows for this entry. An extractor that followed the link would read a file outside the
  // archive.
  archive_entry_set_symlink(entry, target.c_str());
  archive_write_header(a, entry);
  archive_entry_free(entry);
  for (const auto& [entry_name, bytes] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, entry_name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  fs::remove(path);
  return linked;
}

// Feeds archives whose database, key, metadata or profiles must be refused, and checks that the
// key, profiles and settings stay as they were.
TEST(BackupRestore, HostileArchivesLeaveTheInstallationUntouched) {
  ASSERT_NE(run_compat({method_line("saveSubscription", R"(["local:x","a: 1\n","Seed",null])"),
                        method_line("setSetting", R"(["webdav_password","x"])")})
                .replies()[0]
                .find(R"("success":true)"),
            std::string::npos);
  auto state = [] {
    TestDb db(database_file());
    std::string out = read_file(app_data_dir() / ".runtime-key");
    for (const auto& row : db.rows("SELECT file_path FROM subscriptions ORDER BY id")) out += row + "\n";
    for (const auto& row : db.rows("SELECT key || '=' || value FROM settings ORDER BY key")) out += row + "\n";
    return out;
  };
  const std::string before = state();
  // Has the required length of 32 bytes, so the cases that use it get past the key check and reach
  // the database check.
  const std::string key32(32, 'k');
  // A database that is a database of ours (made by this installation's own schema).
  const std::string good_db = read_file(database_file());
  // A valid SQLite file that lacks the expected tables. The temporary TestDb closes at the end of
  // its statement, before the file is read back.
  const std::string foreign_db = [] {
    const fs::path p = env().root / "foreign.db";
    TestDb(p).exec("CREATE TABLE t (x)");
    return read_file(p);
  }();
  std::string damaged_db = good_db;
  // Overwrites 64 bytes in the middle and keeps the length. The header at the start is intact, so
  // the file still looks like a database and the damage has to be found by checking its content.
  damaged_db.replace(damaged_db.size() / 2, 64, std::string(64, '\xff'));
  const std::string refused = R"({"ok":{"error":")";
  // The expected replies show the order of the checks: with both files empty, the key's length is
  // reported. An empty file counts as a new, empty SQLite database, so it fails on the missing
  // settings table, while 8192 letters without the SQLite header are "not a database".
  const struct {
    std::string name;
    fs::path archive;
    std::string reply;
  } cases[] = {
      {"empty database and key", craft("e.zip", {{"quorvi.db", ""}, {".runtime-key", ""}}),
       refused + R"(备份中的密钥文件无效：长度必须是 32 字节","success":false}})"},
      {"empty database", craft("e2.zip", {{"quorvi.db", ""}, {".runtime-key", key32}}),
       refused + R"(备份中的数据库缺少 Quorvi 的数据表: settings","success":false}})"},
      {"empty key", craft("k0.zip", {{"quorvi.db", good_db}, {".runtime-key", ""}}),
       refused + R"(备份中的密钥文件无效：长度必须是 32 字节","success":false}})"},
      {"short key", craft("k16.zip", {{"quorvi.db", good_db}, {".runtime-key", std::string(16, 'k')}}),
       refused + R"(备份中的密钥文件无效：长度必须是 32 字节","success":false}})"},
      {"linked database", craft_with_link("l.zip", "quorvi.db", "/etc/passwd", {{".runtime-key", key32}}),
       refused + R"(备份中的数据库不是普通文件: quorvi.db","success":false}})"},
      {"linked key", craft_with_link("lk.zip", ".runtime-key", "/etc/passwd", {{"quorvi.db", good_db}}),
       refused + R"(备份中的密钥文件不是普通文件: .runtime-key","success":false}})"},
      {"other database", craft("f.zip", {{"quorvi.db", foreign_db}, {".runtime-key", key32}}),
       refused + R"(备份中的数据库缺少 Quorvi 的数据表: settings","success":false}})"},
      {"text as database", craft("t.zip", {{"quorvi.db", std::string(8192, 'x')}, {".runtime-key", key32}}),
       refused + R"(备份中的数据库无法打开: file is not a database","success":false}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restore_reply(c.archive), c.reply) << c.name;
    // Compared after each case, so a failure names the archive that changed something.
    EXPECT_EQ(state(), before) << c.name;
  }
  // A damaged page is caught by the full integrity check (the reply names what it found).
  EXPECT_NE(restore_reply(craft("d.zip", {{"quorvi.db", damaged_db}, {".runtime-key", key32}})).find("备份中的数据库"),
            std::string::npos);
  EXPECT_EQ(state(), before);

  // Entries are bounded as they inflate: the metadata at 128 MiB (here 400 MB of one
  // repeated byte, a few hundred KiB packed), a profile's entry at 16 MiB, a profile's
  // text at 16 MiB; a refusal names the entry and the limit.
  const auto started = std::chrono::steady_clock::now();
  // 128 MiB is 134217728 bytes, so the entry is about three times over and has to be refused part
  // way through inflating it.
  EXPECT_EQ(restore_reply(craft_repeated("bomb_meta.zip", "enhanced_backup_metadata.json", '[', 400'000'000)),
            R"({"err":"备份文件中的条目超过 128 MiB 限制: enhanced_backup_metadata.json"})");
  // The span includes building the archive, as the clock was started before both.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // 16777217 bytes, one more than the limit. As a single YAML comment line it is otherwise valid
  // content, so its size is the reason left to refuse it.
  const std::string big((16u << 20) + 1, '#');
  // Four profiles, each failing for its own reason. FromEntry has no configContent, so its text
  // comes from profiles/u1.yaml; the third name needs its explicit length of 11 because the string
  // would otherwise end at the NUL.
  const json meta{{"version", "2.1"},
                  {"importedProfiles", json::array({json{{"name", "FromEntry"}, {"uuid", "u1"}},
                                                    json{{"name", "Inline"}, {"configContent", big}},
                                                    json{{"name", std::string("a/../../b\0c", 11)}, {"configContent", "a: 1\n"}},
                                                    json{{"name", "Aliases"}, {"configContent", alias_bomb()}}})}};
  const std::string reply =
      restore_reply(craft("big.zip", {{"enhanced_backup_metadata.json", meta.dump()}, {"profiles/u1.yaml", big}}));
  EXPECT_EQ(
      json::parse(reply)["ok"]["stats"]["errors"],
      json::parse(
          R"([{"message":"备份文件中的条目超过 16 MiB 限制: profiles/u1.yaml","name":"FromEntry"},)"
          R"({"message":"配置内容超过 16 MiB，无法保存","name":"Inline"},)"
          R"({"message":"配置名称不能包含控制字符","name":"a/../../b\u0000c"},)"
          R"({"message":"配置 YAML 解析失败: aliases expand to more than 10000 nodes at line 4 column 45","name":"Aliases"}])"))
      << reply;
  EXPECT_EQ(state(), before);
}

// Makes one setting of several fail to store and checks that the others from the same archive were
// not kept, so they have to share one transaction.
TEST(BackupRestore, SettingsAreRestoredTogetherOrNotAtAll) {
  ASSERT_EQ(run_compat({method_line("setSetting", R"(["theme","light"])"),
                        method_line("setSetting", R"(["webdav_uri","http://keep"])")})
                .replies()
                .size(),
            2u);
  // The trigger is part of the database's schema, so it stays after this connection closes and
  // fires inside the driver when dashboard_config is inserted.
  TestDb(database_file())
      .exec(
          "CREATE TRIGGER no_dashboard BEFORE INSERT ON settings WHEN NEW.key = 'dashboard_config' "
          "BEGIN SELECT RAISE(ABORT, 'dashboard refused'); END");
  // The theme and the WebDAV address differ from the stored ones, so either would reveal a partial
  // restore. There are no profiles, which leaves the settings as the one thing to write.
  const json meta{{"version", "2.1"},
                  {"backupType", "FULL_BACKUP"},
                  {"uiSettings", {{"darkMode", "Dark"}}},
                  {"webDAVSettings", {{"uri", "http://other"}}},
                  {"dashboardConfig", {{"cardOrder", json::array()}}},
                  {"importedProfiles", json::array()}};
  // The trigger's own text comes through as the error, proving that the restore failed at this
  // insert and not earlier.
  EXPECT_EQ(restore_reply(craft("g5.zip", {{"enhanced_backup_metadata.json", meta.dump()}})),
            R"({"err":"dashboard refused"})");
  TestDb db(database_file());
  EXPECT_EQ(db.one("SELECT value FROM settings WHERE key = 'theme'"), "light");
  EXPECT_EQ(db.one("SELECT value FROM settings WHERE key = 'webdav_uri'"), "http://keep");
}

// Restores a bare database and key pair while another process keeps writing to the target, then
// repeats it against a database that stays locked, where nothing may change.
TEST(BackupRestore, LegacyArchiveReplacesDatabaseAndKeyUnderAWriter) {
  // Installation A's database and key, as an older version named them.
  install_a();
  // The key belongs to this database: profile texts are stored encrypted, so one without the other
  // would leave them unreadable. The archive holds just these two, with no metadata.
  const std::string a_db = read_file(database_file());
  const std::string a_key = read_file(app_data_dir() / ".runtime-key");
  const fs::path legacy = craft("legacy.zip", {{"pernwick.db", a_db}, {".runtime-key", a_key}});

  const Installation b = fresh_installation("b");
  // Gives B a database and key of its own first, so the restore has to replace existing files
  // instead of merely creating them.
  ASSERT_EQ(run_compat({method_line("setSetting", R"(["webdav_password","x"])")}, b.options()).replies()[0],
            R"({"ok":{"success":true}})");
  { TestDb(b.db()).exec("CREATE TABLE IF NOT EXISTS scratch (n INTEGER)"); }
  // Another process writes a row every 10 ms meanwhile.
  Child writer({"/usr/bin/python3", "-c",
                "import sqlite3,sys,time\n"
                "c=sqlite3.connect(sys.argv[1],timeout=5)\n"
                "end=time.time()+4\n"
                "while time.time()<end:\n"
                "  try:\n"
                "    c.execute('CREATE TABLE IF NOT EXISTS scratch (n INTEGER)'); c.execute('INSERT INTO scratch "
                "VALUES (1)'); c.commit()\n"
                "  except sqlite3.Error: pass\n"
                "  time.sleep(0.01)\n",
                b.db().string()});
  // Gives the writer time to start. It runs for 4 seconds in total, so that its writes overlap the
  // restore.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The second call runs in the same driver after the restore, so it shows that the running
  // process has switched to the new database and key: Home's text can be read with them.
  auto run = run_compat(
      {method_line("backupRestoreLocal", "[]"), method_line("readConfigFile", R"(["quorvi-db://Home.yaml"])")},
      b.options({"--dialog-answer", legacy.string()}));
  // The writer must be done before the files are inspected, or it could still change the database
  // during the checks.
  writer.wait();
  ASSERT_EQ(run.replies().size(), 2u);
  EXPECT_NE(run.replies()[0].find(R"("stats":{"errors":[],"failed":0,"restored":2},"success":true)"), std::string::npos)
      << run.replies()[0];
  // The reply is JSON text, so the line break in the profile appears as a backslash and an n.
  EXPECT_NE(run.replies()[1].find("proxies: []\\nrules: []"), std::string::npos) << run.replies()[1];
  EXPECT_EQ(read_file(b.data_dir() / ".runtime-key"), a_key);
  EXPECT_EQ(file_mode(b.data_dir() / ".runtime-key"), 0600u);
  // A writer that held on to the old file or its journal during the swap could leave a mixed
  // database; this finds such damage.
  EXPECT_EQ(TestDb(b.db()).one("PRAGMA integrity_check"), "ok");
  // Both folders are searched because the key is put in place in the first and the database in the
  // second.
  for (const auto& dir : {b.data_dir(), b.data_dir() / "config"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }

  // A process holding the database exclusively: locked after the 3 s busy wait. It holds
  // the lock until the restore has answered, however long the driver's start-up takes.
  const Installation c = fresh_installation("c");
  ASSERT_EQ(run_compat({method_line("setSetting", R"(["webdav_password","x"])")}, c.options()).replies().size(), 1u);
  const std::string c_key = read_file(c.data_dir() / ".runtime-key");
  // Opens and closes its own connection on each call, so the test holds no lock of its own while
  // the restore runs.
  auto c_rows = [&] { return TestDb(c.db()).rows("SELECT key || '=' || value FROM settings ORDER BY key"); };
  const auto c_settings = c_rows();
  Child holder({"/usr/bin/python3", "-c",
                "import sqlite3,sys,time\n"
                "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                "c.execute('BEGIN EXCLUSIVE'); print('held', flush=True); sys.stdin.readline(); c.execute('COMMIT')\n",
                c.db().string()});
  // The holder prints this after BEGIN EXCLUSIVE has succeeded, so the lock is certain to be in
  // place before the restore starts. Python's isolation_level=None keeps sqlite3 from managing
  // transactions itself.
  ASSERT_EQ(holder.read_line(), "held");
  auto locked = run_compat({method_line("backupRestoreLocal", "[]")}, c.options({"--dialog-answer", legacy.string()}));
  // End of input lets the holder's readline return and commit. It has to come before wait(), which
  // would otherwise never return, and before c_rows(), which needs the lock released.
  holder.close_stdin();
  holder.wait();
  EXPECT_EQ(locked.replies()[0], R"({"err":"database is locked"})");
  // The key must be unchanged as well: replacing it while the database could not be replaced would
  // break the pair.
  EXPECT_EQ(read_file(c.data_dir() / ".runtime-key"), c_key);
  EXPECT_EQ(c_rows(), c_settings);
}

// With a core running, a restore must also load the newly active profile into it. The fake core
// logs its requests, and the test counts the PUTs among them.
TEST(BackupRestore, RunningCoreIsReloadedWithTheRestoredProfile) {
  // No proxy listener: parallel tests would all want the same mixed port.
  FakeCoreScript script(json{{"run", {{"mixed_port", -1}}}});
  // Declared before the driver, as the script is, so both are destroyed after it and outlast the
  // processes that use them.
  ToolStubs stubs;
  install_fake_core();
  const fs::path w = env().root / "w";
  fs::create_directories(w);
  // The first answer is for saving and gets its .zip added; the second opens the resulting file.
  DriverOptions o =
      stubs.driver_options({"--dialog-answer", (w / "b").string(), "--dialog-answer", (w / "b.zip").string()});
  // Added on top of the stub options; where both set the same variable, the script's value wins.
  for (const auto& [k, v] : script.env()) o.env[k] = v;
  // One driver stays alive for the whole test, because the core started by one call must still be
  // running when a later call restores.
  CompatDriver d(o);
  ASSERT_NE(
      d.call("saveSubscription", R"(["local:imported","x-profile: home\nrules:\n  - MATCH,DIRECT\n","Home",null])")
          .find("\"success\":true"),
      std::string::npos);
  // Set before the backup, so the archive records Home as the active profile and the restore has
  // one to switch to.
  ASSERT_EQ(d.call("setSetting", R"(["active_config","quorvi-db://Home.yaml"])"), R"({"ok":{"success":true}})");
  ASSERT_NE(d.call("backupCreateLocal", R"(["CONFIG_ONLY"])").find("\"success\":true"), std::string::npos);
  ASSERT_NE(d.call("startMihomo", "[]").find("\"success\":true"), std::string::npos);
  // Starting the core may already have sent PUT requests, so they are counted first and the
  // restore's own is told apart by the difference.
  std::size_t puts_before = 0;
  for (auto& r : script.log("request")) puts_before += r["method"] == "PUT" ? 1 : 0;
  const json reply = json::parse(d.call("backupRestoreLocal", "[]"))["ok"];
  // Home still exists in this installation, so the restored copy becomes Home-2, and the reload
  // has to use that copy and not the old profile.
  EXPECT_EQ(reply["activeConfig"], "quorvi-db://Home-2.yaml") << reply;
  EXPECT_EQ(reply["runtimeReload"]["reloaded"], true) << reply;
  EXPECT_EQ(reply["runtimeReload"]["configPath"], "quorvi-db://Home-2.yaml") << reply;
  std::vector<json> puts;
  for (auto& r : script.log("request")) {
    if (r["method"] == "PUT") puts.push_back(r);
  }
  // Exactly one more PUT: a missing reload and a repeated one both fail here.
  ASSERT_EQ(puts.size(), puts_before + 1);
  EXPECT_EQ(puts.back()["target"], "/configs?force=true");
  // The core is stopped through the driver before the driver itself is finished, so the test also
  // shows that it can still be controlled after the reload.
  EXPECT_EQ(d.call("stopMihomo", "[]"), R"({"ok":{"success":true}})");
  d.finish();
}

}  // namespace
}  // namespace quorvi::test
