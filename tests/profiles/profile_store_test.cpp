// The profile store against a real database and real files in the test's own data
// folder: listing, naming, editing, deletion, texts and their exported copies, the
// active profile, and all-or-nothing saves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/text_util.hpp"
#include "profiles/profiles.hpp"
#include "profiles/paths.hpp"
#include "app/state.hpp"
#include "storage/storage.hpp"
#include "storage/storage_test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi;
using namespace quorvi::profiles;
using quorvi::test::TestDb;

namespace {

// Folder of the plain exported copies. Tests look here directly, past the store, to see what a
// call left on disk.
fs::path exports() { return test::app_data_dir() / "exported-configs"; }

// Saves through the store and returns the path it chose, which need not follow from the name alone
// because a taken name gets a suffix. The checks are EXPECT since ASSERT works only in functions
// returning void. By default there is no quota, as info is null.
std::string save(const std::string& name, const std::string& content = "proxies: []\n",
                 const std::optional<std::string>& url = "local:imported", const json* info = nullptr) {
  auto r = save_subscription(url, content, name, info);
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["success"], true) << r->dump();
  return (*r)["filePath"].get<std::string>();
}

// Looks a profile up in the store's own listing and returns its JSON form. A path that is not
// listed gives JSON null, so is_null() on the result itself means the profile is absent.
json listed(std::string_view path) {
  auto list = read_subscriptions();
  EXPECT_TRUE(list.has_value()) << list.error();
  for (const auto& m : *list)
    if (m.path == path) return to_json(m);
  return nullptr;
}

// Opens the database file separately from the store, to check or alter rows behind its back. Used
// as a temporary, the handle lives until the end of the statement.
TestDb database() { return TestDb(test::database_file()); }

}  // namespace

TEST(ProfileStore, DisplayFormsOfSizesAndDates) {
  // Units step by 1024 and bytes carry no decimals. The unit is picked before rounding: 1048575 is
  // one byte short of a megabyte, so it stays in KB and 1023.999 rounds to 1024.00. TB is the
  // largest unit, hence 1024.00 TB for 2^50.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},
      {1024, "1.00 KB"},    {1536, "1.50 KB"},       {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"}, {1ull << 30, "1.00 GB"}, {1ull << 50, "1024.00 TB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(display_size(n), text) << n;
  EXPECT_EQ(expiry_date_text(86400), "1970-01-02");
  // 10000000000 is the last value read as seconds. One more is read as milliseconds: 10000000001
  // ms is about 115.7 days after the epoch, which is 1970-04-26.
  EXPECT_EQ(expiry_date_text(10000000000), "2286-11-20");
  EXPECT_EQ(expiry_date_text(10000000001), "1970-04-26");
}

TEST(ProfileStore, SaveListsEveryKeyAndKeepsOnlyCipherAndPrivateCopy) {
  const json info = {{"usedTraffic", "1.00 GB"}, {"remainingTraffic", "3.00 GB"}, {"expiryDate", "1970-01-02"}};
  // A name already taken is not refused on saving: the path gets -2, then -3. Only the first save
  // carries a quota, which the single row checked further down relies on.
  EXPECT_EQ(save("Work", "mixed-port: 7890\nproxies: []\n", "local:imported", &info), "quorvi-db://Work.yaml");
  EXPECT_EQ(save("Work"), "quorvi-db://Work-2.yaml");
  EXPECT_EQ(save("Work"), "quorvi-db://Work-3.yaml");

  json work = listed("quorvi-db://Work.yaml");
  ASSERT_TRUE(work.is_object());
  EXPECT_THAT(work["lastUpdated"].get<std::string>(), testing::MatchesRegex("[0-9]{13}"));
  // The time changes with each run, so its shape is checked and it is then removed. The rest is
  // compared as a whole, so that an added or a missing key fails too.
  work.erase("lastUpdated");
  EXPECT_EQ(work, json::parse(R"({"expiryDate":"1970-01-02","iconUrl":"","name":"Work","order":0,"overrides":[],
      "path":"quorvi-db://Work.yaml","remainingTraffic":"3.00 GB","updateInterval":0,"url":"local:imported",
      "usedTraffic":"1.00 GB"})"));

  auto db = database();
  // The table holds used and total, not remaining: 1 GB used plus 3 GB remaining makes a total of
  // 4294967296 bytes. The listing gets back 3.00 GB by subtraction.
  EXPECT_EQ(db.one("SELECT used_traffic || '|' || total_traffic FROM subscription_info"), "1073741824|4294967296");
  // The readable text must not appear in the database. It exists only in the exported copy, which
  // is why the file and its folder are closed to everyone but the owner.
  EXPECT_EQ(db.one("SELECT count(*) FROM subscriptions WHERE config_cipher LIKE '%mixed-port%'"), "0");
  // Each new profile goes to the end of the order, starting from 0.
  EXPECT_EQ(db.one("SELECT group_concat(sort_order) FROM subscriptions"), "0,1,2");
  EXPECT_EQ(test::read_file(exports() / "Work.yaml"), "mixed-port: 7890\nproxies: []\n");
  EXPECT_EQ(test::file_mode(exports() / "Work.yaml"), 0600u);
  EXPECT_EQ(test::file_mode(exports()), 0700u);
  // The order of equal sort_order values: the later creation first.
  db.exec("UPDATE subscriptions SET sort_order = 0");
  auto list = read_subscriptions();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].path, "quorvi-db://Work-3.yaml");
  EXPECT_EQ((*list)[2].path, "quorvi-db://Work.yaml");
}

TEST(ProfileStore, NamesAddressesAndQuotaOfNewProfiles) {
  // A blank name is replaced by the host of the address, in lower case and without port, path or
  // query.
  EXPECT_EQ(save(" ", "a: 1", "https://H.example:8443/s?x=1"), "quorvi-db://h.example.yaml");
  EXPECT_EQ(listed("quorvi-db://h.example.yaml")["name"], "h.example");
  // Without a host to take, the name is built from a 13-digit number, so the test can match only
  // its pattern.
  EXPECT_THAT(save("", "a: 1", "not a url"), testing::MatchesRegex("quorvi-db://subscription_[0-9]{13}\\.yaml"));
  EXPECT_THAT(save("", "a: 1", std::nullopt), testing::MatchesRegex("quorvi-db://subscription_[0-9]{13}\\.yaml"));
  // The name is trimmed for both uses, but characters unfit for a file name are replaced only in
  // the path. The listed name keeps them.
  EXPECT_EQ(save(" a/b:c "), "quorvi-db://a_b_c.yaml");
  EXPECT_EQ(listed("quorvi-db://a_b_c.yaml")["name"], "a/b:c");

  // Blank text is a refusal and not a failure: the call returns a value with success false and a
  // message for the user, and no profile is created.
  auto blank = save_subscription("local:x", " \n \n", "Blank", nullptr);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, json::parse(R"({"error":"订阅内容为空，无法保存","success":false})"));
  EXPECT_TRUE(listed("quorvi-db://Blank.yaml").is_null());

  // A remaining amount without a used one is not enough to show a quota, so both listed values
  // stay null.
  const json only_remaining = {{"remainingTraffic", "3.00 GB"}};
  save("R", "a: 1", "local:x", &only_remaining);
  EXPECT_TRUE(listed("quorvi-db://R.yaml")["usedTraffic"].is_null());
  EXPECT_TRUE(listed("quorvi-db://R.yaml")["remainingTraffic"].is_null());
  const json nothing = json::object();
  save("N", "a: 1", "local:x", &nothing);
  // Counts over the whole test: four saves without quota, R with half of one and N with an empty
  // object leave a single row.
  EXPECT_EQ(database().one("SELECT count(*) FROM subscription_info"), "1");
}

TEST(ProfileStore, EditRenamesMovesCopyAndRefusesTakenNames) {
  // The second save becomes Work-2. The texts differ so that the copy found after the rename can
  // be traced to the right profile.
  save("Work", "w: 1\n");
  save("Work", "w: 2\n");
  auto r = edit_subscription({{"oldPath", "quorvi-db://Work.yaml"},
                              {"newName", " Home "},
                              {"newUrl", "https://h.example/s"},
                              {"iconUrl", ""}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"newPath":"quorvi-db://Home.yaml","oldPath":"quorvi-db://Work.yaml","success":true})"));
  // The exported copy follows the rename: the old file is gone and the new one has the same text.
  EXPECT_FALSE(fs::exists(exports() / "Work.yaml"));
  EXPECT_EQ(test::read_file(exports() / "Home.yaml"), "w: 1\n");
  EXPECT_EQ(listed("quorvi-db://Home.yaml")["url"], "https://h.example/s");
  // An empty icon address is stored as an empty string, while a key left out of the request clears
  // the field to null, as checked below.
  EXPECT_EQ(listed("quorvi-db://Home.yaml")["iconUrl"], "");

  const json refused = json::parse(R"({"error":"该配置名称已存在","success":false})");
  // Editing does not add a suffix as saving does: a name used by another profile is refused.
  EXPECT_EQ(*edit_subscription({{"oldPath", "quorvi-db://Work-2.yaml"}, {"newName", "Home"}}), refused);
  // Same path: kept; a missing address and icon are cleared.
  r = edit_subscription({{"oldPath", exports() / "Home.yaml"}, {"newName", "Home"}});
  // The profile was addressed by its exported copy, and keeping its own name did not count as a
  // conflict.
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["newPath"], "quorvi-db://Home.yaml");
  EXPECT_TRUE(listed("quorvi-db://Home.yaml")["url"].is_null());
  EXPECT_TRUE(listed("quorvi-db://Home.yaml")["iconUrl"].is_null());
  // A blank name becomes "subscription".
  r = edit_subscription({{"oldPath", "quorvi-db://Work-2.yaml"}, {"newName", "  "}});
  EXPECT_EQ((*r)["newPath"], "quorvi-db://subscription.yaml");

  // An unknown profile is answered with success false, but a request without a string under
  // oldPath is an error of the call itself. A request that is not an object counts as the latter.
  EXPECT_EQ(*edit_subscription({{"oldPath", "quorvi-db://nope.yaml"}}),
            json::parse(R"({"error":"订阅不存在","success":false})"));
  EXPECT_EQ(edit_subscription({{"oldPath", 5}}).error(), "missing oldPath");
  EXPECT_EQ(edit_subscription(nullptr).error(), "missing oldPath");
}

TEST(ProfileStore, DeleteByCopyPathRemovesRowQuotaAndCopyButNeverALegacyFile) {
  const json info = {{"usedTraffic", "1 KB"}};
  save("Work", "w: 1\n", "local:x", &info);
  // The path of the exported copy identifies the profile as well as the virtual path does. The
  // reply names the virtual one.
  auto r = delete_subscription((exports() / "Work.yaml").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"deleted":true,"filePath":"quorvi-db://Work.yaml","success":true})"));
  EXPECT_FALSE(fs::exists(exports() / "Work.yaml"));
  EXPECT_EQ(database().one("SELECT count(*) FROM subscription_info"), "0");
  // Deleting again finds no row, and says so in the reply instead of failing.
  EXPECT_EQ(*delete_subscription("quorvi-db://Work.yaml"), json::parse(R"({"error":"订阅不存在","success":false})"));

  // A legacy profile is a row whose path is a real file. It is inserted by hand because saving
  // gives virtual paths. The file belongs to the user, so deletion takes the row and leaves the
  // file.
  const fs::path legacy = test::env().home / "old.yaml";
  test::write_file(legacy, "legacy: 1\n");
  database().exec("INSERT INTO subscriptions (name, file_path, created_at, updated_at) VALUES ('old', '" +
                  legacy.string() + "', 1, 1)");
  ASSERT_TRUE(delete_subscription(legacy.string()));
  EXPECT_TRUE(fs::exists(legacy));
}

TEST(ProfileStore, UpdateReplacesTextAddressAndQuota) {
  const json info = {{"usedTraffic", "1 KB"}, {"remainingTraffic", "1 KB"}};
  const std::string path = save("Work", "old: 1\n", "https://a.example/s", &info);
  // An unknown path and a blank text both return false, not an error, and change nothing.
  EXPECT_EQ(update_subscription("quorvi-db://nope.yaml", "x: 1", "u", nullptr).value(), false);
  EXPECT_EQ(update_subscription(path, "  ", "u", nullptr).value(), false);

  // The new quota replaces the old one and is not merged with it. With only 2 KB used given, the
  // total is 2 KB too, so the remaining amount becomes 0 B and the earlier 1 KB is gone.
  const json quota = {{"usedTraffic", "2 KB"}};
  ASSERT_EQ(update_subscription(path, "new: 1\n", std::nullopt, &quota).value(), true);
  EXPECT_EQ(config_content(path).value(), "new: 1\n");
  EXPECT_EQ(test::read_file(exports() / "Work.yaml"), "new: 1\n");
  const json meta = listed(path);
  // Passing no address clears the stored one; it does not mean "leave as is".
  EXPECT_TRUE(meta["url"].is_null());
  EXPECT_EQ(meta["usedTraffic"], "2.00 KB");
  EXPECT_EQ(meta["remainingTraffic"], "0 B");
}

TEST(ProfileStore, TextsOfStoredProfilesAndDataFolderFilesOnly) {
  const std::string path = save("Work", "w: 1\n");
  EXPECT_EQ(config_content(path).value(), "w: 1\n");
  // A read puts back an exported copy that differs, even at the same size and mode, and
  // leaves an identical one as it is (the same file, not written again).
  const fs::path copy = exports() / "Work.yaml";
  // The first two texts have the same five bytes in length as the stored one, so only a comparison
  // of contents finds them. The third differs by an extra newline.
  for (const char* other : {"w: 2\n", "x: 1\n", "w: 1\n\n"}) {
    test::write_file(copy, other);
    // Gives the altered file the mode 0600 of a real export, so that the mode cannot reveal the
    // change.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(config_content(path).value(), "w: 1\n");
    EXPECT_EQ(test::read_file(copy), "w: 1\n") << other;
  }
  struct stat before {}, after {};
  ASSERT_EQ(::stat(copy.c_str(), &before), 0);
  EXPECT_EQ(config_content(path).value(), "w: 1\n");
  ASSERT_EQ(::stat(copy.c_str(), &after), 0);
  // An equal inode number means the same file is still in place. Replacing it with a newly written
  // file would change the number.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(config_content("quorvi-db://nope.yaml").error(), "配置不存在");
  EXPECT_EQ(config_content("  ").error(), "配置不存在");

  // A readable file outside the data folder is not a profile.
  const fs::path outside = test::env().home / "outside.yaml";
  test::write_file(outside, "secret: 1\n");
  EXPECT_EQ(config_content(outside.string()).error(), "配置不存在");
  // Writing is held to the same limit as reading, with its own message, and the file must come out
  // unchanged.
  EXPECT_EQ(save_config_content(outside.string(), "x").error(), "订阅不存在");
  EXPECT_EQ(test::read_file(outside), "secret: 1\n");
  // Nor are the installation key and the database, though they lie inside it.
  ASSERT_TRUE(storage::encrypt_text("x"));
  // Both files exist by now, so the refusal comes from the rule and not from a missing file.
  EXPECT_EQ(config_content((test::app_data_dir() / ".runtime-key").string()).error(), "配置不存在");
  EXPECT_EQ(config_content(test::database_file().string()).error(), "配置不存在");
  // A file of the data folder reads and writes.
  auto minimal = ensure_minimal_mihomo_config();
  ASSERT_TRUE(minimal);
  EXPECT_EQ(config_content(*minimal).value(), kMinimalConfig);
  ASSERT_TRUE(save_config_content(*minimal, "m: 2\n"));
  EXPECT_EQ(test::read_file(*minimal), "m: 2\n");

  EXPECT_EQ(save_config_content("quorvi-db://nope.yaml", "x").error(), "订阅不存在");
  // A refused write must not leave an exported copy for a profile that does not exist.
  EXPECT_FALSE(fs::exists(exports() / "nope.yaml"));
}

// The stamp stands for a stored profile's text without reading it: it holds while
// nothing is written and moves on with every write, even two in one millisecond.
TEST(ProfileStore, StampOfAStoredTextMovesWithEveryWrite) {
  const std::string path = save("Work", "w: 1\n");
  const auto first = config_stamp(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(config_content(path).value(), "w: 1\n");
  // Reading the text in between must not move the stamp.
  EXPECT_EQ(config_stamp(path), first);
  std::optional<std::string> last = first;
  // The last two texts are equal and the stamp must still differ, so it follows writes and cannot
  // be a mere digest of the text.
  for (const char* text : {"w: 2\n", "w: 3\n", "w: 3\n"}) {
    ASSERT_TRUE(save_config_content(path, text));
    const auto now = config_stamp(path);
    ASSERT_TRUE(now);
    EXPECT_NE(now, last) << text;
    last = now;
  }
  // Only stored profiles have one.
  auto minimal = ensure_minimal_mihomo_config();
  ASSERT_TRUE(minimal);
  EXPECT_EQ(config_stamp(*minimal), std::nullopt);
  EXPECT_EQ(config_stamp("quorvi-db://nope.yaml"), std::nullopt);
}

TEST(ProfileStore, UndecryptableTextFallsBackOnANonBlankCopy) {
  const std::string path = save("Work", "w: 1\n");
  database().exec("UPDATE subscriptions SET config_cipher = ''");
  // The copy stands in and is stored encrypted again.
  EXPECT_EQ(config_content(path).value(), "w: 1\n");
  EXPECT_EQ(database().one("SELECT length(config_cipher) > 0 FROM subscriptions"), "1");
  // With the copy removed, the text can come only from the database, which proves that the
  // previous read stored it there. This read then exports it again.
  fs::remove(exports() / "Work.yaml");
  EXPECT_EQ(config_content(path).value(), "w: 1\n");
  EXPECT_EQ(test::read_file(exports() / "Work.yaml"), "w: 1\n");

  // Now neither source is usable. A blank copy must not pass for the profile's text, so the read
  // fails, just as it does with no copy at all.
  database().exec("UPDATE subscriptions SET config_cipher = 'AAAA'");
  test::write_file(exports() / "Work.yaml", " \n");
  EXPECT_FALSE(config_content(path).has_value());
  fs::remove(exports() / "Work.yaml");
  EXPECT_FALSE(config_content(path).has_value());
}

TEST(ProfileStore, TextUnderTheEarlierKeyFormIsEncryptedAgain) {
  const std::string path = save("Work", "w: 1\n");
  const std::string key = test::read_file(test::app_data_dir() / ".runtime-key");
  auto db = database();
  // The earlier form sealed with the SHA-256 of the key file's content, the current one with that
  // content itself. The sealed text differs from the saved one, so a result of "old: 1" shows that
  // it came from this row and not from the copy.
  db.exec("UPDATE subscriptions SET config_cipher = '" + test::seal(test::sha256(key), "old: 1\n") + "'");
  EXPECT_EQ(config_content(path).value(), "old: 1\n");
  // Opening the row with the plain key shows that the read has already rewritten it in the current
  // form.
  EXPECT_EQ(test::unseal(key, db.one("SELECT config_cipher FROM subscriptions")).value_or(""), "old: 1\n");
  EXPECT_EQ(test::read_file(exports() / "Work.yaml"), "old: 1\n");
}

TEST(ProfileStore, PathRules) {
  EXPECT_THAT(quorvi::base::text_util::sanitize_file_name("  "), testing::MatchesRegex("subscription_[0-9]{13}"));
  // Whitespace at the ends is trimmed before replacing, so "\tWork\n" gives Work and not _Work_.
  // Each unfit character becomes one underscore: the seven in the last entry give seven. The
  // explicit length 3 keeps the zero byte inside the string, where a plain literal would end.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "a_b"}, {"<>", "__"}, {"a\tb", "a_b"}, {"\tWork\n", "Work"}, {std::string("a\0b", 3), "a_b"},
           {"订阅", "订阅"}, {"\"%*:?\\|", "_______"}})
    EXPECT_EQ(quorvi::base::text_util::sanitize_file_name(in), out) << in;

  EXPECT_EQ(config_display_name("quorvi-db://Work.yaml"), "Work.yaml");
  EXPECT_EQ(config_display_name("/p/x.yml"), "x.yml");
  // The bare prefix leaves no name to show, which counts the same as blank input.
  EXPECT_EQ(config_display_name("quorvi-db://"), std::nullopt);
  EXPECT_EQ(config_display_name("  "), std::nullopt);
  // Only the direction of the slashes is unified. Repeated slashes stay, so this is no full path
  // normalization.
  EXPECT_EQ(normalized_path_key("C:\\a\\b.yaml"), "C:/a/b.yaml");
  EXPECT_EQ(normalized_path_key("/a//b"), "/a//b");

  // The copy's name drops the virtual .yaml and then one more YAML extension, if there is one,
  // before .yaml is added: x.yml.yaml becomes x, then x.yaml. For .yml.yaml nothing would be left,
  // so the name stays whole.
  const std::vector<std::pair<std::string, std::string>> copies = {
      {"quorvi-db://Work.yaml", "Work.yaml"}, {"quorvi-db://Work-2.yaml", "Work-2.yaml"},
      {"quorvi-db://x.yml.yaml", "x.yaml"},   {"quorvi-db://a.yaml", "a.yaml"},
      {"quorvi-db://a.yaml.yaml", "a.yaml"},  {"quorvi-db://.yml.yaml", ".yml.yaml"}};
  for (const auto& [path, file] : copies) EXPECT_EQ(exported_config_path(path).value(), exports() / file) << path;
}

TEST(ProfileStore, ProfileNamedOnlyAnExtensionKeepsOneCopy) {
  const std::string path = save(".yml");
  EXPECT_EQ(path, "quorvi-db://.yml.yaml");
  // Two reads, since each one brings the exported copy up to date and could leave a second file
  // under another name.
  ASSERT_TRUE(config_content(path));
  ASSERT_TRUE(config_content(path));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(exports())) names.push_back(e.path().filename());
  EXPECT_THAT(names, testing::ElementsAre(".yml.yaml"));
}

TEST(ProfileStore, ResolutionOfCopiesLegacySpellingsAndLinks) {
  const std::string work = save("Work");
  const fs::path legacy_dir = test::env().home / "legacy";
  test::write_file(legacy_dir / "old.yaml", "legacy: 1\n");
  database().exec("INSERT INTO subscriptions (name, file_path, created_at, updated_at) VALUES ('old', '" +
                  (legacy_dir / "old.yaml").string() + "', 1, 1)");
  fs::create_symlink(legacy_dir / "old.yaml", test::env().home / "link.yaml");
  // The same path spelled with backslashes, as a caller might pass it.
  std::string backslashed = (legacy_dir / "old.yaml").string();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');

  EXPECT_EQ(resolve_subscription_path(work).value(), work);
  // Surrounding blanks are ignored, and a copy's path leads back to the virtual path.
  EXPECT_EQ(resolve_subscription_path(" " + (exports() / "Work.yaml").string() + " ").value(), work);
  EXPECT_EQ(resolve_subscription_path(backslashed).value(), (legacy_dir / "old.yaml").string());
  // The row holds the target's path, so the link has to be followed before it can match.
  EXPECT_EQ(resolve_subscription_path((test::env().home / "link.yaml").string()).value(),
            (legacy_dir / "old.yaml").string());
  // Not finding a profile is a normal outcome: the call succeeds with an empty optional.
  EXPECT_EQ(resolve_subscription_path("quorvi-db://nope.yaml").value(), std::nullopt);
  EXPECT_EQ(resolve_subscription_path(" ").value(), std::nullopt);
  // A legacy profile's text is its own file.
  EXPECT_EQ(config_content((test::env().home / "link.yaml").string()).value(), "legacy: 1\n");
  ASSERT_TRUE(update_subscription((legacy_dir / "old.yaml").string(), "legacy: 2\n", std::nullopt, nullptr).value());
  EXPECT_EQ(test::read_file(legacy_dir / "old.yaml"), "legacy: 2\n");
  EXPECT_TRUE(fs::is_symlink(test::env().home / "link.yaml"));
  // Renamed, it gets a virtual path and takes its text along; the file stays.
  auto edited = edit_subscription({{"oldPath", (legacy_dir / "old.yaml").string()}, {"newName", "Old"}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ((*edited)["newPath"], "quorvi-db://Old.yaml");
  EXPECT_EQ(config_content("quorvi-db://Old.yaml").value(), "legacy: 2\n");
  EXPECT_EQ(test::read_file(exports() / "Old.yaml"), "legacy: 2\n");
  EXPECT_TRUE(fs::exists(legacy_dir / "old.yaml"));
}

TEST(ProfileStore, RenamingCopies) {
  // The files are made without any rows, because this function moves copies only and does not
  // consult the database about them.
  test::write_file(exports() / "A.yaml", "a");
  test::write_file(exports() / "B.yaml", "b");
  // Neither call moves anything: the first target is not a virtual path, and in the second source
  // and target are the same. Both still report success.
  ASSERT_TRUE(rename_exported_config("quorvi-db://A.yaml", "/x/B.yaml"));
  ASSERT_TRUE(rename_exported_config("quorvi-db://A.yaml", "quorvi-db://A.yaml"));
  EXPECT_TRUE(fs::exists(exports() / "A.yaml"));
  // An existing copy under the new name is overwritten.
  ASSERT_TRUE(rename_exported_config("quorvi-db://A.yaml", "quorvi-db://B.yaml"));
  EXPECT_FALSE(fs::exists(exports() / "A.yaml"));
  EXPECT_EQ(test::read_file(exports() / "B.yaml"), "a");
  // A missing source is no error, since a copy can be written again from the stored text.
  EXPECT_TRUE(rename_exported_config("quorvi-db://Gone.yaml", "quorvi-db://C.yaml"));
  EXPECT_FALSE(fs::exists(exports() / "C.yaml"));
  // Only virtual paths have exported copies, so syncing a real path succeeds without writing.
  EXPECT_TRUE(sync_exported_config("/x/file.yaml", "x"));
  EXPECT_FALSE(fs::exists(exports() / "file.yaml"));
}

TEST(ProfileStore, ActiveProfileSettingAndRuntimePath) {
  const std::string work = save("Work");
  // Anything but a non-blank string means that no profile is active, and a setting of the wrong
  // type is not an error.
  for (const json& v : {json(nullptr), json(5), json(true), json::object(), json("  ")}) {
    ASSERT_TRUE(storage::set_setting("active_config", v));
    EXPECT_EQ(read_last_config().value(), std::nullopt) << v.dump();
  }
  // A path that matches no profile is returned as it stands, only trimmed.
  ASSERT_TRUE(storage::set_setting("active_config", "  /stale/file.yaml "));
  EXPECT_EQ(read_last_config().value(), "/stale/file.yaml");
  ASSERT_TRUE(storage::set_setting("active_config", (exports() / "Work.yaml").string()));
  EXPECT_EQ(read_last_config().value(), work);

  ASSERT_TRUE(save_last_config("  "));
  // Clearing the active profile stores an empty string, not null.
  EXPECT_EQ(storage::setting("active_config", nullptr).value(), "");
  ASSERT_TRUE(save_last_config((exports() / "Work.yaml").string()));
  // The path is resolved before it is stored, so the setting holds the virtual path and not that
  // of the copy.
  EXPECT_EQ(storage::setting("active_config", nullptr).value(), work);

  AppState state;
  // With no path set in the runtime state, the saved setting decides.
  EXPECT_EQ(current_active_config(state), work);
  state.runtime.core_manager.active_config_path = (exports() / "Work.yaml").string();
  // The setting now points elsewhere, so the result shows that the path in the runtime state takes
  // precedence. It too is resolved to the virtual path.
  ASSERT_TRUE(storage::set_setting("active_config", "/other.yaml"));
  EXPECT_EQ(current_active_config(state), work);
  state.runtime.core_manager.active_config_path = "/not/stored.yaml";
  EXPECT_EQ(current_active_config(state), "/not/stored.yaml");
}

TEST(ProfileStore, MaterializeAndMinimalConfiguration) {
  const std::string work = save("Work", "w: 1\n");
  // Opening needs a real file, so the call has to write the missing copy before returning its
  // path.
  fs::remove(exports() / "Work.yaml");
  EXPECT_EQ(materialize_config_for_open(work).value(), (exports() / "Work.yaml").string());
  EXPECT_EQ(test::read_file(exports() / "Work.yaml"), "w: 1\n");
  // A path that is not virtual is handed back unchanged, without checking or creating the file.
  EXPECT_EQ(materialize_config_for_open("/else/where.yaml").value(), "/else/where.yaml");
  EXPECT_FALSE(fs::exists("/else/where.yaml"));
  EXPECT_EQ(materialize_config_for_open(" ").value(), "");

  const fs::path minimal = test::app_data_dir() / "config" / "quorvi-minimal.yaml";
  EXPECT_EQ(ensure_minimal_mihomo_config().value(), minimal.string());
  // Alters both content and mode: the next call must restore the two, not just see that the file
  // exists.
  test::write_file(minimal, "changed", 0644);
  EXPECT_EQ(ensure_minimal_mihomo_config().value(), minimal.string());
  // The fixed size catches a change of the constant itself, which the comparison with it would
  // miss.
  EXPECT_EQ(test::read_file(minimal).size(), 173u);
  EXPECT_EQ(test::read_file(minimal), kMinimalConfig);
  EXPECT_EQ(test::file_mode(minimal), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(minimal.parent_path())) ++entries;
  EXPECT_EQ(entries, 2u);  // the database and the minimal file, no temp file
}

TEST(ProfileStore, QuotaFailureLeavesNothingHalfSaved) {
  const json info = {{"usedTraffic", "1 KB"}};
  const std::string work = save("Work", "old: 1\n", "https://a.example/s", &info);
  // Created after the first save, so that one keeps its quota and every later quota insert fails.
  // The trigger lives in the database schema and therefore also fires for the store's own
  // connection.
  database().exec(
      "CREATE TRIGGER no_quota BEFORE INSERT ON subscription_info BEGIN SELECT RAISE(ABORT, 'quota refused'); END");

  auto saved = save_subscription("local:x", "a: 1", "Other", &info);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "quota refused");
  // The profile's row must be undone along with the quota, and the copy may not appear for a save
  // that failed.
  EXPECT_EQ(database().one("SELECT count(*) FROM subscriptions"), "1");
  EXPECT_FALSE(fs::exists(exports() / "Other.yaml"));

  EXPECT_EQ(update_subscription(work, "new: 1\n", std::nullopt, &info).error(), "quota refused");
  EXPECT_EQ(store_refreshed_subscription(work, "new: 1\n", &info).error(), "quota refused");
  // Text, address, quota and exported copy must all still be the old ones after both failed
  // updates.
  EXPECT_EQ(config_content(work).value(), "old: 1\n");
  EXPECT_EQ(listed(work)["url"], "https://a.example/s");
  EXPECT_EQ(listed(work)["usedTraffic"], "1.00 KB");
  EXPECT_EQ(test::read_file(exports() / "Work.yaml"), "old: 1\n");
}

TEST(ProfileStore, SuccessHelper) {
  // An object gets success true only if it has no such key, so an explicit false survives.
  // Anything else, arrays included, is wrapped under "value".
  EXPECT_EQ(success(json{{"a", 1}}), json::parse(R"({"a":1,"success":true})"));
  EXPECT_EQ(success(json{{"success", false}}), json::parse(R"({"success":false})"));
  EXPECT_EQ(success(5), json::parse(R"({"success":true,"value":5})"));
  EXPECT_EQ(success(json::array()), json::parse(R"({"success":true,"value":[]})"));
}
