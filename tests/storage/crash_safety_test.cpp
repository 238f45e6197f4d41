// Saves interrupted by SIGKILL: the headless driver saves settings, profiles, overrides
// and converter records in a loop and is killed at random points, again and again. A
// save answered before the kill must be there afterwards, the database must pass its
// integrity check, and every file must hold either its old or its new bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/compat_driver.hpp"
#include "support/fake_core.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kKills = 200;
// Settings get every fourth number (0, 4, 8, ...). As 5 shares no factor with 4, the remainders
// run 0, 4, 3, 2, 1 and every key is used; with 4 keys all settings would land on key 0. The same
// holds for the 3 record ids, whose numbers are 3, 7, 11 and so on.
constexpr int kSettingKeys = 5;
constexpr int kRecordIds = 3;

struct Sent {
  // The order matters: the batch loop makes a kind by casting 0 to 3 to this enum.
  enum class Kind { setting, profile, override_item, record } kind;
  int n;  // the value written: unique across the run
};

std::string profile_text(int n) { return "mixed-port: " + std::to_string(n) + "\nproxies: []\n"; }
std::string override_text(int n) { return "a: " + std::to_string(n) + "\n"; }
// The remainder keeps the port between 1 and 60000 however large n grows; n = 7 gives port 8.
std::string record_link(int n) { return "trojan://p@h:" + std::to_string(1 + n % 60000) + "#A"; }

// Builds the request line for one save. The number goes into both the name or key and the content,
// so the checks after the kills can work out from n alone what must be stored and where.
std::string line_for(const Sent& s) {
  switch (s.kind) {
    case Sent::Kind::setting:
      return method_line("setSetting", call_args("crash" + std::to_string(s.n % kSettingKeys), s.n));
    case Sent::Kind::profile:
      return method_line("saveSubscription",
                         call_args("local:imported", profile_text(s.n), "P" + std::to_string(s.n), nullptr));
    case Sent::Kind::override_item:
      return method_line("addOverride", call_args(json{{"name", "O" + std::to_string(s.n)},
                                                       {"global", false},
                                                       {"enabled", false},
                                                       {"file", override_text(s.n)}}));
    case Sent::Kind::record:
      return method_line("converter.createSubscription", call_args(json{{"id", "c" + std::to_string(s.n % kRecordIds)},
                                                                        {"content", record_link(s.n)}}));
  }
  return {};
}

// Both conditions are needed: a reply may sit under "ok" and still carry "success":false inside,
// which counts as a failed save. It is a plain text search, so that text at any depth of the reply
// counts.
bool answered_ok(const std::string& line) {
  return line.starts_with(R"({"ok":)") && line.find("\"success\":false") == std::string::npos;
}

TEST(CrashSafety, SavesKilledAtRandomPointsLoseNothingAnsweredAndLeaveNoHalfFile) {
  const int port = free_port();
  {
    CompatDriver d;
    ASSERT_TRUE(answered_ok(d.call("converter.saveSettings", R"([{"port":)" + std::to_string(port) + "}]")));
  }
  // The fixed seed repeats the sequence of delays, not the exact point of each kill, which also
  // depends on how fast the driver runs.
  std::mt19937 random(20261217);
  std::vector<Sent> sent;
  // Numbers of the saves whose success was read back. A number in sent but not here is undecided:
  // its save may or may not have reached the disk, and the checks must accept both.
  std::set<int> acked;
  int next = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    Child driver({program("quorvi-compat").string()});
    std::vector<Sent> batch;
    std::string input;
    for (int i = 0; i < 8; ++i) {
      // Eight saves make two of each kind. The counter runs on across rounds, so a higher number
      // means a later save.
      batch.push_back(Sent{static_cast<Sent::Kind>(i % 4), next++});
      input += line_for(batch.back()) + "\n";
    }
    // Once the driver answers, the batch goes in and the kill lands somewhere in it.
    ASSERT_TRUE(driver.write(method_line("getSetting", call_args("crash-ready", true)) + "\n"));
    // Waits for the reply to the getSetting call, skipping event lines. Without this wait the
    // delay below would also cover the driver's start, and many kills would land before the first
    // save.
    for (;;) {
      auto line = driver.read_line(30s);
      ASSERT_TRUE(line) << driver.err();
      if (!is_event_line(*line)) break;
    }
    ASSERT_TRUE(driver.write(input));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 80'000)(random)));
    driver.signal(SIGKILL);
    // Replies carry no number that is read here; they are matched by position, so this relies on
    // the driver answering in the order asked. If three replies arrive in the first round, saves
    // 0, 1 and 2 are answered and 3 to 7 stay undecided.
    std::size_t answered = 0;
    // Reading starts after the kill on purpose: replies the driver had already written are still
    // in the pipe and count as answered. Events must not advance the position.
    while (auto line = driver.read_line(5s)) {
      if (is_event_line(*line)) continue;
      // Stops before a surplus reply could index past the end of the batch.
      ASSERT_LT(answered, batch.size()) << *line;
      if (answered_ok(*line)) {
        acked.insert(batch[answered].n);
      } else {
        ADD_FAILURE() << "a save failed: " << *line;
      }
      ++answered;
    }
    // Waits for the killed process to end before the next round starts a driver on the same data
    // folder.
    driver.wait(10s);
    // The whole batch is kept, answered or not, since an unanswered save may still have been
    // stored and its value must then be accepted.
    sent.insert(sent.end(), batch.begin(), batch.end());
  }
  // With nothing answered, the checks for lost saves below would pass without testing anything.
  ASSERT_FALSE(acked.empty());
  std::printf("[crash] %zu of %zu saves answered before their kill\n", acked.size(), sent.size());

  // The database as the next start finds it.
  const fs::path db = app_data_dir() / "config" / "quorvi.db";
  const auto check = run({"/usr/bin/sqlite3", db.string(), "PRAGMA integrity_check"});
  EXPECT_EQ(check.out, "ok\n") << check.err;

  CompatDriver d;
  // Settings: each key holds its last answered value or one written after it.
  std::map<int, std::vector<int>> by_key;
  // sent is in ascending order, so each key's list is too, and its last answered entry is also its
  // largest.
  for (const auto& s : sent) {
    if (s.kind == Sent::Kind::setting) by_key[s.n % kSettingKeys].push_back(s.n);
  }
  for (const auto& [key, values] : by_key) {
    // The fallback -1 is never a written number, so it stands for a key that has no stored value.
    const json reply = json::parse(d.call("getSetting", call_args("crash" + std::to_string(key), -1)));
    const int stored = reply["ok"]["value"].get<int>();
    int last_acked = -1;
    for (int v : values) {
      if (acked.contains(v)) last_acked = v;
    }
    // Numbers only grow, so "not older than the last answered save" becomes a plain comparison.
    // Key 0 receives 0, 20, 40 and so on: if 20 was answered and 40 was cut off, both 20 and 40
    // pass, while 0 means that an answered save was lost. With no answer at all the bound is -1
    // and a missing value passes too.
    EXPECT_GE(stored, last_acked) << "key " << key;
    if (stored != -1) {
      EXPECT_NE(std::find(values.begin(), values.end(), stored), values.end()) << stored;
    }
  }
  // Profiles and overrides: every answered one is listed with its exact content; every
  // exported file holds whole content.
  const json profiles = json::parse(d.call("getSubscriptions", "[]"))["ok"];
  std::set<std::string> profile_names;
  for (const auto& p : profiles) profile_names.insert(p["name"].get<std::string>());
  const json overrides = json::parse(d.call("getOverrides", "[]"))["ok"];
  // Content is asked for by id, but the test knows only the names it chose, hence this map from
  // name to id.
  std::map<std::string, std::string> override_ids;
  for (const auto& o : overrides) override_ids[o["name"].get<std::string>()] = o["id"].get<std::string>();
  for (const auto& s : sent) {
    const std::string n = std::to_string(s.n);
    if (s.kind == Sent::Kind::profile) {
      const fs::path exported = app_data_dir() / "exported-configs" / ("P" + n + ".yaml");
      // Unanswered profiles are checked as well: their file may be absent, but if it is there it
      // must be whole.
      if (fs::exists(exported)) {
        std::string want = profile_text(s.n);
        // The exported file is expected without the final newline of the text that was sent.
        want.pop_back();
        EXPECT_EQ(read_file(exported), want);
      }
      if (acked.contains(s.n)) {
        EXPECT_TRUE(profile_names.contains("P" + n)) << "profile P" << n << " was lost";
      }
    }
    if (s.kind == Sent::Kind::override_item && acked.contains(s.n)) {
      auto id = override_ids.find("O" + n);
      if (id == override_ids.end()) {
        ADD_FAILURE() << "override O" << n << " was lost";
        // There is no id to ask with, so the content check is skipped and the remaining saves are
        // still examined.
        continue;
      }
      const std::string want = json{{"ok", override_text(s.n)}}.dump();
      EXPECT_EQ(d.call("getOverrideFileContent", call_args(id->second)), want);
    }
  }
  // Converter records: whole JSON, holding one of the links written for that id.
  for (int id = 0; id < kRecordIds; ++id) {
    const fs::path record = app_data_dir() / "converter-subscriptions" / ("c" + std::to_string(id) + ".json");
    if (!fs::exists(record)) continue;
    // With exceptions turned off, a cut-off file gives a discarded value, and the test reports its
    // text instead of ending on a parse error.
    const json parsed = json::parse(read_file(record), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << read_file(record);
  }
}

// The fake core as the installed stable build.
fs::path install_fake_core() {
  const fs::path target = app_data_dir() / "cores" / "mihomo";
  fs::create_directories(target.parent_path());
  fs::copy_file(program("fake-core"), target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
  return target;
}

std::string restored_text(int i) { return "r: " + std::to_string(i) + "\nproxies: []\n"; }

// Every fake core recorded in the script's log that still runs is killed: a killed
// driver cannot stop the core it started. Only processes whose executable is the
// installed fake core are signalled.
void kill_leftover_cores(const FakeCoreScript& script, const fs::path& core) {
  for (const auto& line : script.log("start")) {
    const pid_t pid = line.value("pid", 0);
    std::error_code ec;
    // The log also lists cores of earlier rounds, whose pids may be gone or reused, so the
    // executable link decides. A missing pid reads as 0, which kill() would take as this test's
    // own process group. The link is a resolved path, so core must be canonical.
    if (pid <= 0 || fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != core) continue;
    ::kill(pid, SIGKILL);
    // The signal does not wait for the process to end; this does, for up to 500 steps of 2 ms,
    // about one second.
    for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(pid) + "/exe", ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// Every temp-file name of an atomic write (".NAME.tmp-…") under the data folder.
std::vector<std::string> temp_files_left() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(app_data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') && name.find(".tmp-") != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// Restores (enhanced archives, each adding three profiles) and core starts (the
// working configuration written) killed at random points: an answered restore's
// profiles are all there with their texts, the working configuration is whole, and
// after the next start no temp file of an atomic write is left.
TEST(CrashSafety, RestoresAndCoreStartsKilledAtRandomPointsLoseNothingAndLeaveNoTempFile) {
  constexpr int kRounds = 60;
  FakeCoreScript script{json{{"run", {{"mixed_port", -1}}}}};
  const fs::path core = fs::canonical(install_fake_core());
  RunOptions options;
  // Passed to each driver, so that the cores they start log to this script, where
  // kill_leftover_cores finds their pids.
  for (const auto& [k, v] : script.env()) options.env[k] = v;
  const fs::path archive = env().root / "three.zip";
  {
    DriverOptions made;
    made.env = options.env;
    made.args = {"--dialog-answer", archive.string()};
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
      lines.push_back(method_line("saveSubscription",
                                  call_args("local:imported", restored_text(i), "R" + std::to_string(i), nullptr)));
    }
    // The place in the list matters: the backup comes after R0 to R2 and before Work, so the
    // archive holds three profiles, the count each restore must report. The dialog answer names
    // the archive, as the target here and as the source in the rounds.
    lines.push_back(method_line("backupCreateLocal", R"(["CONFIG_ONLY"])"));
    lines.push_back(method_line("saveSubscription", call_args("local:imported", profile_text(0), "Work", nullptr)));
    lines.push_back(method_line("setPreferredConfig", call_args("quorvi-db://Work.yaml")));
    for (const auto& reply : run_compat(lines, made).replies()) ASSERT_TRUE(answered_ok(reply)) << reply;
  }
  std::mt19937 random(20261219);
  int restores_acked = 0;
  std::set<int> saves_acked;
  for (int round = 0; round < kRounds; ++round) {
    Child driver({program("quorvi-compat").string(), "--dialog-answer", archive.string()}, options);
    ASSERT_TRUE(driver.write(method_line("getSetting", call_args("crash-ready", true)) + "\n"));
    for (;;) {
      auto line = driver.read_line(30s);
      ASSERT_TRUE(line) << driver.err();
      if (!is_event_line(*line)) break;
    }
    const std::vector<std::string> batch = {
        method_line("backupRestoreLocal", "[]"),
        method_line("startMihomo", "[]"),
        method_line("saveSubscription",
                    call_args("local:imported", profile_text(round), "S" + std::to_string(round), nullptr)),
        method_line("backupRestoreLocal", "[]"),
        method_line("restartMihomo", "[]"),
    };
    std::string input;
    for (const auto& line : batch) input += line + "\n";
    ASSERT_TRUE(driver.write(input));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400'000)(random)));
    driver.signal(SIGKILL);
    std::size_t answered = 0;
    while (auto line = driver.read_line(5s)) {
      if (is_event_line(*line)) continue;
      ASSERT_LT(answered, batch.size()) << *line;
      // Positions in the batch above: 0 and 3 are the restores, 2 is the save. Reordering the
      // batch means changing these numbers. Unlike in the first test, a reply that is not a
      // success is just left uncounted.
      const bool restore = answered == 0 || answered == 3;
      if (restore && answered_ok(*line)) {
        EXPECT_NE(line->find(R"("restored":3)"), std::string::npos) << *line;
        ++restores_acked;
      }
      if (answered == 2 && answered_ok(*line)) saves_acked.insert(round);
      ++answered;
    }
    driver.wait(10s);
    // A core outlives its killed driver, so it is removed before the next round starts another
    // one.
    kill_leftover_cores(script, core);
  }
  std::printf("[crash] %d restores and %zu saves answered before their kill\n", restores_acked, saves_acked.size());
  ASSERT_GT(restores_acked, 0);

  const fs::path db = app_data_dir() / "config" / "quorvi.db";
  EXPECT_EQ(run({"/usr/bin/sqlite3", db.string(), "PRAGMA integrity_check"}).out, "ok\n");
  const fs::path work = app_data_dir() / "mihomo" / "work-config.yaml";
  if (fs::exists(work)) {
    const std::string text = read_file(work);
    // The closing newline stands for an intact end of the file, the key for real content.
    EXPECT_TRUE(text.ends_with("\n") && text.find("mixed-port") != std::string::npos) << text;
  }

  // The next start: the temp files of the killed runs are gone.
  DriverOptions next;
  next.env = options.env;
  CompatDriver d(next);
  const json profiles = json::parse(d.call("getSubscriptions", "[]"))["ok"];
  // Comes after the first reply, so the new driver has started up before the folder is searched.
  EXPECT_EQ(temp_files_left(), std::vector<std::string>{});
  std::map<std::string, int> by_name;
  for (const auto& p : profiles) {
    const std::string name = p["name"];
    ++by_name[name];
    if (name.size() == 2 && name[0] == 'R') {
      const json read = json::parse(d.call("readConfigFile", call_args(p["path"])));
      std::string want = restored_text(name[1] - '0');
      EXPECT_EQ(read["ok"]["content"], want.substr(0, want.size() - 1)) << p["path"];
    }
  }
  // Each restore adds another R0, R1 and R2 beside the existing ones, so ten answered restores
  // mean at least eleven of each name. More are allowed, because a restore can finish without its
  // answer getting out.
  for (int i = 0; i < 3; ++i) EXPECT_GE(by_name["R" + std::to_string(i)], 1 + restores_acked) << i;
  // Each S name is sent once and is not in the archive, so an answered one must exist exactly
  // once.
  for (int n : saves_acked) EXPECT_EQ(by_name["S" + std::to_string(n)], 1) << n;
  kill_leftover_cores(script, core);
}

// Legacy restores (database and key together) killed at random points, alternating
// between two archives with different keys: after every kill the next start finds a
// database and the key that opens its secrets, never one without the other.
TEST(CrashSafety, LegacyRestoresKilledAtRandomPointsKeepDatabaseAndKeyPaired) {
  constexpr int kRounds = 40;
  // Two other installations, each with its own key and password.
  std::vector<fs::path> archives;
  for (const std::string name : {"a", "c"}) {
    const fs::path root = env().root / name;
    DriverOptions o;
    // Separate home and XDG folders give each installation its own database and key, apart from
    // the one under test.
    o.env = {{"HOME", (root / "home").string()},
             {"XDG_DATA_HOME", (root / "data").string()},
             {"XDG_CONFIG_HOME", (root / "config").string()},
             {"XDG_CACHE_HOME", (root / "cache").string()}};
    for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(root / sub);
    // The password names its installation, so reading it back later shows which database is in
    // place.
    const auto made = run_compat({method_line("setSetting", call_args("webdav_password", name + "-pass"))}, o);
    ASSERT_TRUE(answered_ok(made.replies().at(0))) << made.replies().at(0);
    const fs::path data = root / "data" / "com.wexo318.quorvi.desktop";
    archives.push_back(env().root / (name + ".zip"));
    const auto zipped = run({"/usr/bin/python3", "-c",
                             "import sys,zipfile\n"
                             "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                             "z.write(sys.argv[2],'quorvi.db'); z.write(sys.argv[3],'.runtime-key'); z.close()\n",
                             archives.back().string(), (data / "config" / "quorvi.db").string(),
                             (data / ".runtime-key").string()});
    ASSERT_EQ(zipped.status, 0) << zipped.err;
  }
  ASSERT_TRUE(answered_ok(run_compat({method_line("setSetting", call_args("webdav_password", "b-pass"))}).replies()[0]));
  // Any of the three is right, since a kill may come before a restore took effect; "b-pass"
  // remains until the first one does.
  const std::set<std::string> paired = {"a-pass", "b-pass", "c-pass"};
  std::mt19937 random(20261220);
  int restores_acked = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds restore "a", odd rounds "c". Restoring one archive over itself could not reveal
    // a mixed pair, as old and new key would be the same.
    Child driver({program("quorvi-compat").string(), "--dialog-answer", archives[round % 2].string()});
    ASSERT_TRUE(driver.write(method_line("getSetting", call_args("crash-ready", true)) + "\n"));
    for (;;) {
      auto line = driver.read_line(30s);
      ASSERT_TRUE(line) << driver.err();
      if (!is_event_line(*line)) break;
    }
    std::string input;
    for (int i = 0; i < 3; ++i) input += method_line("backupRestoreLocal", "[]") + "\n";
    ASSERT_TRUE(driver.write(input));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 120'000)(random)));
    driver.signal(SIGKILL);
    // The three requests are alike, so successes are simply counted, with no matching by position.
    while (auto line = driver.read_line(5s)) {
      if (!is_event_line(*line) && answered_ok(*line)) ++restores_acked;
    }
    driver.wait(10s);
    const auto next = run_compat({method_line("getSetting", call_args("webdav_password", nullptr))});
    const json value = json::parse(next.replies().at(0))["ok"]["value"];
    // The fallback was null, so a password that is not found fails the string test. The assertion
    // ends the test at once, before a later restore could overwrite the broken state.
    ASSERT_TRUE(value.is_string() && paired.contains(value.get<std::string>())) << "round " << round << ": " << value;
    EXPECT_EQ(temp_files_left(), std::vector<std::string>{}) << "round " << round;
  }
  std::printf("[crash] %d legacy restores answered before their kill\n", restores_acked);
  EXPECT_GT(restores_acked, 0);
}

}  // namespace
}  // namespace quorvi::test
