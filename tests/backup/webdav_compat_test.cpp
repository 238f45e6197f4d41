// The WebDAV target through the headless driver, against a real lighttpd with
// mod_webdav (basic authentication, an access log of request lines and statuses) and
// against scripted stand-in servers for the answers lighttpd never gives.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage_test_support.hpp"
#include "support/compat_driver.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// lighttpd serving W/dav with alice:s3cret on "/", logging "%r %>s".
class Lighttpd {
 public:
  // The folder, the user file and the configuration are written first because lighttpd needs them
  // when it starts. The directory name is fixed, so a test should hold only one of these at a
  // time.
  Lighttpd() : dir_(env().root / "w") {
    fs::create_directories(dir_ / "dav");
    port_ = free_port();
    write_file(dir_ / "users", "alice:s3cret\n");
    write_file(
        dir_ / "lighttpd.conf",
        "server.document-root = \"" + (dir_ / "dav").string() + "\"\n" + "server.port = " + std::to_string(port_) +
            "\n" +
            "server.bind = \"127.0.0.1\"\n"
            "server.modules = (\"mod_webdav\", \"mod_auth\", \"mod_authn_file\", \"mod_accesslog\")\n"
            "webdav.activate = \"enable\"\n"
            "webdav.is-readonly = \"disable\"\n"
            "auth.backend = \"plain\"\n"
            "auth.backend.plain.userfile = \"" +
            (dir_ / "users").string() + "\"\n" +
            "auth.require = (\"/\" => (\"method\" => \"basic\", \"realm\" => \"q\", \"require\" => \"valid-user\"))\n"
            "accesslog.filename = \"" +
            (dir_ / "access.log").string() + "\"\n" +
            "accesslog.format = \"%r %>s\"\n"
            "server.errorlog = \"" +
            (dir_ / "error.log").string() + "\"\n");
    // With -D lighttpd stays in the foreground, so the child is the server itself and the signal
    // sent by stop() reaches it.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", (dir_ / "lighttpd.conf").string()});
    // Waits up to 100 × 20 ms, about 2 s, for the error log to appear. That only shows startup is
    // under way, hence the further 100 ms before the first request.
    for (int i = 0; i < 100 && !fs::exists(dir_ / "error.log"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Lighttpd() { stop(); }
  // Can be called twice: log() stops the server and the destructor then finds no child. Waiting
  // for the exit matters because lighttpd buffers its access log and the file is complete only
  // after the process has ended.
  void stop() {
    if (!child_) return;
    child_->signal(SIGTERM);
    child_->wait();
    child_.reset();
  }
  // The access log's lines (read after stopping).
  std::vector<std::string> log() {
    // The server is gone after this call, so it belongs after the last request of a test.
    stop();
    std::vector<std::string> lines;
    const std::string text = fs::exists(dir_ / "access.log") ? read_file(dir_ / "access.log") : "";
    std::size_t start = 0;
    // A last line without a newline is kept, and a final newline adds no empty entry: "a\nb" and
    // "a\nb\n" both give two lines.
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// The default user and password match the account Lighttpd sets up. An empty file name is stored
// as quorvi_backup.zip, as the settings test below shows.
std::string save_line(const std::string& uri, const std::string& password = "s3cret",
                      const std::string& directory = "Quorvi/daily", const std::string& file = "") {
  return method_line("backupWebDAVSaveConfig", json::array({json{{"uri", uri},
                                                                 {"username", "alice"},
                                                                 {"password", password},
                                                                 {"backupDirectory", directory},
                                                                 {"fileName", file}}})
                                                   .dump());
}

// The settings saved by the first driver run serve the later runs too, since they are kept in the
// application's database. Uploading twice covers both a server with no folders and one where
// folders and file already exist.
TEST(WebdavTarget, SettingsTestUploadListDownloadDelete) {
  Lighttpd server;
  // The address comes back exactly as typed, with its blanks and slash, while the folder comes
  // back trimmed. The address is cleaned up only when used: the log below shows "/Quorvi" with a
  // single slash.
  const std::string spaced = " " + server.uri() + "/ ";
  auto run = run_compat({
      save_line(spaced, "s3cret", " Quorvi/daily "),
      method_line("backupWebDAVGetConfig", "[]"),
      method_line("backupWebDAVTest", "[]"),
      method_line("backupWebDAVTest",
                  json::array({json{{"uri", server.uri()}, {"username", "alice"}, {"password", "wrong"}}}).dump()),
      method_line("backupWebDAVUpload", R"(["CONFIG_ONLY"])"),
      method_line("backupWebDAVUpload", R"(["CONFIG_ONLY"])"),
  });
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0], R"({"ok":{"success":true}})");
  EXPECT_EQ(
      replies[1],
      R"({"ok":{"config":{"backupDirectory":"Quorvi/daily","fileName":"quorvi_backup.zip","password":"s3cret","uri":")" +
          spaced + R"(","username":"alice"},"success":true}})");
  EXPECT_EQ(replies[2], R"({"ok":{"success":true}})");
  // This test brought its own settings with a wrong password. They are only tried and not saved,
  // as the uploads that follow still get in with the stored password.
  EXPECT_EQ(replies[3], R"x({"ok":{"error":"WebDAV连接测试失败: HTTP 401 (401 Unauthorized)","success":false}})x");
  EXPECT_EQ(replies[4], R"({"ok":{"fileName":"quorvi_backup.zip","success":true,"uploaded":true}})");
  const fs::path uploaded = server.dir() / "dav" / "Quorvi" / "daily" / "quorvi_backup.zip";
  // Must stop here if the file is missing, because file_size would throw.
  ASSERT_TRUE(fs::exists(uploaded));
  const auto size = fs::file_size(uploaded);
  // The second upload's events carry the size of the file the server now holds.
  const auto events = run.events();
  // Two events for each upload, one at 0 and one at 100 percent, so indexes 2 and 3 belong to the
  // second.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], R"({"event":"backup-upload-progress","payload":{"percentage":0,"total":)" +
                           std::to_string(size) + R"(,"uploaded":0}})");
  EXPECT_EQ(events[3], R"({"event":"backup-upload-progress","payload":{"percentage":100,"total":)" +
                           std::to_string(size) + R"(,"uploaded":)" + std::to_string(size) + "}}");
  // The local archive made for an upload does not stay behind.
  EXPECT_TRUE(fs::is_empty(app_data_dir() / "backups"));
  // The password must not be readable in the database, although backupWebDAVGetConfig gives it
  // back in plain text.
  EXPECT_EQ(TestDb(database_file()).one("SELECT value FROM settings WHERE key = 'webdav_password'").find("s3cret"),
            std::string::npos);

  // Other files beside the archive.
  write_file(server.dir() / "dav" / "Quorvi" / "daily" / "c d.ZIP", "zz");
  write_file(server.dir() / "dav" / "Quorvi" / "daily" / "b.txt", "t");
  auto listed = run_compat({method_line("backupWebDAVList", "[]")});
  const json list = json::parse(listed.replies()[0])["ok"];
  ASSERT_EQ(list["backups"].size(), 2u) << list.dump();
  std::vector<std::string> names;
  for (const auto& b : list["backups"]) {
    names.push_back(b["name"]);
    // The time is passed on in the HTTP date form, which ends in GMT.
    EXPECT_TRUE(b["lastModified"].get<std::string>().ends_with(" GMT")) << b.dump();
    if (b["name"] == "quorvi_backup.zip") {
      EXPECT_EQ(b["size"], size);
    }
  }
  // The order of the listing is not part of the check.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c d.ZIP", "quorvi_backup.zip"}));

  // The first call removes the file, the second finds it gone and reports the server's 404 as a
  // failure, and the third is refused for its name, with no HTTP status in the text.
  auto deleted = run_compat({method_line("backupWebDAVDelete", R"(["c d.ZIP"])"),
                             method_line("backupWebDAVDelete", R"(["c d.ZIP"])"),
                             method_line("backupWebDAVDelete", R"(["../x.zip"])")});
  EXPECT_EQ(deleted.replies()[0], R"({"ok":{"deleted":true,"success":true}})");
  EXPECT_EQ(deleted.replies()[1],
            R"x({"ok":{"deleted":false,"error":"删除失败: HTTP 404 (404 Not Found)","success":false}})x");
  EXPECT_EQ(deleted.replies()[2], R"({"ok":{"deleted":false,"error":"备份文件名无效","success":false}})");

  // Reading the log stops the server, so this comes after the last driver run.
  const auto log = server.log();
  auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  // Each folder level gets its own MKCOL, because a server refuses to create a folder whose parent
  // is missing. The first upload creates everything (201). The second gets 405 for folders that
  // exist, which must not stop it, and 204 for the replaced file.
  EXPECT_TRUE(has("PROPFIND / HTTP/1.1 207"));
  EXPECT_TRUE(has("MKCOL /Quorvi HTTP/1.1 201"));
  EXPECT_TRUE(has("MKCOL /Quorvi/daily HTTP/1.1 201"));
  EXPECT_TRUE(has("PUT /Quorvi/daily/quorvi_backup.zip HTTP/1.1 201"));
  EXPECT_TRUE(has("MKCOL /Quorvi HTTP/1.1 405"));
  EXPECT_TRUE(has("MKCOL /Quorvi/daily HTTP/1.1 405"));
  EXPECT_TRUE(has("PUT /Quorvi/daily/quorvi_backup.zip HTTP/1.1 204")) << testing::PrintToString(log);
}

// The first installation uses the test's default folders and uploads a full backup. The second has
// folders of its own, so whatever it restores can only have come through the server.
TEST(WebdavTarget, DownloadRestoresIntoAnotherInstallation) {
  Lighttpd server;
  // Only the last reply is compared; the upload depends on the settings saved just before it.
  ASSERT_EQ(run_compat({method_line("saveSubscription", R"(["local:x","a: 1\n","Home",null])"),
                        method_line("setSetting", R"(["active_config","quorvi-db://Home.yaml"])"),
                        save_line(server.uri()), method_line("backupWebDAVUpload", R"(["FULL_BACKUP"])")})
                .replies()
                .back(),
            R"({"ok":{"fileName":"quorvi_backup.zip","success":true,"uploaded":true}})");
  const auto size = fs::file_size(server.dir() / "dav" / "Quorvi" / "daily" / "quorvi_backup.zip");
  DriverOptions b;
  const fs::path root = env().root / "b";
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(root / sub);
  b.env = {{"HOME", (root / "home").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_CACHE_HOME", (root / "cache").string()}};
  // The second installation starts with an empty database, so it needs the WebDAV settings again.
  // The blanks around the file name are dropped before it is requested and stored.
  auto run = run_compat({save_line(server.uri()), method_line("backupWebDAVDownload", R"([" quorvi_backup.zip "])"),
                         method_line("backupWebDAVDownload", R"(["missing.zip"])")},
                        b);
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 3u);
  // This value was set only in the first installation, so finding it here proves that it travelled
  // in the archive.
  EXPECT_NE(replies[1].find(R"("activeConfig":"quorvi-db://Home.yaml")"), std::string::npos) << replies[1];
  EXPECT_NE(replies[1].find(R"("restored":1)"), std::string::npos) << replies[1];
  EXPECT_EQ(replies[2], R"({"ok":{"error":"下载失败: HTTP 404 Not Found","success":false}})");
  std::vector<std::string> progress;
  // Other events may be mixed in, and the number of progress steps depends on how the data
  // arrives, so only the first and last are fixed. As missing.zip is requested afterwards, the
  // last one also shows that a failed download reports no progress.
  for (const auto& e : run.events()) {
    if (e.find("backup-download-progress") != std::string::npos) progress.push_back(e);
  }
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(),
            R"({"event":"backup-download-progress","payload":{"downloaded":0,"percentage":0,"total":)" +
                std::to_string(size) + "}}");
  EXPECT_EQ(progress.back(), R"({"event":"backup-download-progress","payload":{"downloaded":)" + std::to_string(size) +
                                 R"(,"percentage":100,"total":)" + std::to_string(size) + "}}");
  const fs::path kept = root / "data" / "com.wexo318.quorvi.desktop" / "backups" / "quorvi_backup.zip";
  ASSERT_TRUE(fs::exists(kept));
  // The kept archive holds the user's data, so only its owner may read or write it.
  EXPECT_EQ(file_mode(kept), 0600u);
}

TEST(WebdavTarget, ScriptedServerAnswers) {
  // big.zip announces 629145600 bytes, 600 MiB, and then sends no body, so it must be refused from
  // the header alone. chunked.zip announces no length and sends 10000 × 65536 bytes, 625 MiB, so
  // it can be caught only by counting what arrives.
  Standin server(json::array({
      json{{"method", "GET"}, {"path", "/Quorvi/big.zip"}, {"content_length", 629145600}, {"stall_after_head", true}},
      json{{"method", "GET"},
           {"path", "/Quorvi/chunked.zip"},
           {"chunks", json::array({json{{"repeat", {{"count", 10000}, {"size", 65536}}}}})}},
      json{{"method", "GET"}, {"path", "/Quorvi/small.zip"}, {"chunks", json::array({"PK-not-really"})}},
      json{{"method", "PROPFIND"}, {"path", "/Quorvi"}, {"status", 404}},
  }));
  const std::string uri = server.url("");
  // Without the trailing slashes the joined paths match the scripted ones, such as
  // /Quorvi/big.zip.
  std::string base = uri;
  while (base.ends_with("/")) base.pop_back();
  auto run =
      run_compat({save_line(base, "s3cret", "Quorvi"), method_line("backupWebDAVDownload", R"(["big.zip"])"),
                  method_line("backupWebDAVDownload", R"(["chunked.zip"])"),
                  method_line("backupWebDAVDownload", R"(["small.zip"])"), method_line("backupWebDAVList", "[]")});
  const auto replies = run.replies();
  ASSERT_EQ(replies.size(), 5u);
  const std::string too_large = R"({"ok":{"error":"备份文件超过 512 MiB 限制","restored":false,"success":false}})";
  EXPECT_EQ(replies[1], too_large);
  EXPECT_EQ(replies[2], too_large);
  // small.zip arrives complete but is no archive, so it fails in the restore and gives an "err"
  // reply, unlike the size limit, which is an "ok" reply with success false.
  EXPECT_TRUE(replies[3].starts_with(R"({"err":)")) << replies[3];
  // A 404 for the folder means that nothing has been uploaded yet, which is an empty list and not
  // an error.
  EXPECT_EQ(replies[4], R"({"ok":{"backups":[],"success":true}})");
  // Without an announced length the total is reported as 0 and no percentage can be worked out
  // from it. The event for the 13 bytes of "PK-not-really" must still say 100.
  bool small_seen = false;
  for (const auto& e : run.events()) {
    if (e.find(R"("total":0)") != std::string::npos && e.find(R"("downloaded":13)") != std::string::npos) {
      EXPECT_NE(e.find(R"("percentage":100)"), std::string::npos) << e;
      small_seen = true;
    }
  }
  EXPECT_TRUE(small_seen);
  // A refused download leaves nothing under its final name, even when part of the data had already
  // arrived.
  EXPECT_FALSE(fs::exists(app_data_dir() / "backups" / "big.zip"));
  EXPECT_FALSE(fs::exists(app_data_dir() / "backups" / "chunked.zip"));

  // The same server gets new answers, so the address saved above stays valid for the drivers
  // started from here on. MKCOL must succeed for the upload to get as far as the refused PUT,
  // whose body becomes the error text.
  server.set_routes(json::array({
      json{{"method", "MKCOL"}, {"status", 201}},
      json{{"method", "PUT"}, {"status", 401}, {"body", "Unauthorized"}},
  }));
  auto put = run_compat({method_line("backupWebDAVUpload", "[]")});
  EXPECT_EQ(put.replies()[0], R"({"ok":{"error":"Unauthorized","success":false,"uploaded":false}})");
  // The archive made for the upload must go even when the upload fails. Downloads use this folder
  // as well, so only names with the upload's prefix are checked, not the folder as a whole.
  for (const auto& entry : fs::directory_iterator(app_data_dir() / "backups")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quorvi_backup_")) << entry.path();
  }
  // Unlike the 405 of an existing folder, a 409 means the folder could not be created, so the
  // upload ends there with the status in its text.
  server.set_routes(json::array({json{{"method", "MKCOL"}, {"status", 409}}}));
  auto mkcol = run_compat({method_line("backupWebDAVUpload", "[]")});
  EXPECT_EQ(mkcol.replies()[0], R"({"ok":{"error":"创建WebDAV目录失败: HTTP 409","success":false,"uploaded":false}})");
  // One MiB over the limit for a listing. Here the reply is "err", whereas a 404 gave an empty
  // list.
  server.set_routes(json::array({json{{"method", "PROPFIND"}, {"body_bytes", 17 * 1024 * 1024}}}));
  auto huge = run_compat({method_line("backupWebDAVList", "[]")});
  EXPECT_EQ(huge.replies()[0], R"({"err":"WebDAV应答超过 16 MiB 限制"})");
  // An error text in the server's own charset is decoded by the charset its type names.
  server.set_routes(json::array({json{{"method", "PROPFIND"},
                                      {"status", 403},
                                      {"headers", {{"Content-Type", "text/plain; charset=gbk"}}},
                                      {"body_b64", "vfvWubfDzsqjusO709DIqM/e"}}}));
  auto refused = run_compat({method_line("backupWebDAVTest", "[]")});
  EXPECT_EQ(refused.replies()[0].find("禁止访问：没有权限") != std::string::npos, true) << refused.replies()[0];
}

TEST(WebdavTarget, BadSettingsWriteNothing) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"uri", "ftp://h/x"}}, "WebDAV地址必须是有效的 HTTP 或 HTTPS 地址"},
      {json{{"uri", "dav/files"}}, "WebDAV地址无效"},
      {json{{"uri", "http://u@h/"}}, "WebDAV地址不能包含凭据、查询参数或片段"},
      {json{{"uri", "http://h/?"}}, "WebDAV地址不能包含凭据、查询参数或片段"},
      {json{{"uri", "http://h/#"}}, "WebDAV地址不能包含凭据、查询参数或片段"},
      {json{{"password", " "}}, "WebDAV配置不完整"},
      {json{{"backupDirectory", "a/../b"}}, "WebDAV备份目录包含无效路径段"},
      {json{{"fileName", "backup.tar"}}, "备份文件必须使用 .zip 扩展名"},
  };
  std::vector<std::string> lines;
  for (const auto& [patch, text] : cases) {
    json s{{"uri", "http://127.0.0.1:9"}, {"username", "alice"}, {"password", "s3cret"}};
    s.update(patch);
    lines.push_back(method_line("backupWebDAVSaveConfig", json::array({s}).dump()));
    // A bad address is sent through the connection test as well, so those cases produce two
    // replies and the others one. The loop that reads the replies must follow the same rule to
    // stay in step.
    if (patch.contains("uri")) lines.push_back(method_line("backupWebDAVTest", json::array({s}).dump()));
  }
  lines.push_back(method_line("backupWebDAVList", "[]"));
  auto run = run_compat(lines);
  const auto replies = run.replies();
  std::size_t at = 0;
  for (const auto& [patch, text] : cases) {
    // The same fault is reported in two ways: saving answers with "err", the connection test with
    // "ok" and success false.
    EXPECT_EQ(replies[at++], R"({"err":")" + text + R"("})");
    if (patch.contains("uri")) {
      EXPECT_EQ(replies[at++], R"({"ok":{"error":")" + text + R"(","success":false}})");
    }
  }
  // After five address cases with two replies and three others with one, this is index 13. With no
  // settings stored, the listing is empty and not an error.
  EXPECT_EQ(replies[at], R"({"ok":{"backups":[],"success":true}})");
  // Counts the rows left by all the refused saves together, so a single field written before its
  // neighbour was checked would show here.
  EXPECT_EQ(TestDb(database_file()).one("SELECT count(*) FROM settings WHERE key LIKE 'webdav%'"), "0");

  // A folder with a blank is sent encoded.
  Lighttpd server;
  auto spaced = run_compat({save_line(server.uri(), "s3cret", "my backups"), method_line("backupWebDAVUpload", "[]")});
  EXPECT_EQ(spaced.replies()[1], R"({"ok":{"fileName":"quorvi_backup.zip","success":true,"uploaded":true}})");
  const auto log = server.log();
  // The 201 shows that the server took the encoded name as a new folder.
  EXPECT_NE(std::find(log.begin(), log.end(), "MKCOL /my%20backups HTTP/1.1 201"), log.end())
      << testing::PrintToString(log);
}

}  // namespace
}  // namespace quorvi::test
