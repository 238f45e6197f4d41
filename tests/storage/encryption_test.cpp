// At-rest encryption and the key file, through quorvi-devtool; the test checks the
// stored texts with its own AES-256-GCM.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using namespace quorvi::test;

namespace {

fs::path key_file() { return app_data_dir() / ".runtime-key"; }

// The stored text quorvi-devtool makes of `plain` (without the JSON quotes).
std::string encrypt(const std::string& plain) {
  std::string out = devtool_ok({"encrypt", plain});
  EXPECT_GE(out.size(), 2u);
  return out.substr(1, out.size() - 2);
}

std::string decrypt(const std::string& stored) { return devtool_ok({"decrypt", stored}); }

std::string decrypt_error(const std::string& stored) {
  auto r = devtool({"decrypt", stored});
  EXPECT_EQ(r.status, 1) << r.out;
  if (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
  return r.err;
}

constexpr const char* kTooShort = "encrypted payload is too short";
constexpr const char* kAuth = "encrypted payload failed authentication";

}  // namespace

TEST(Encryption, StoredFormAndFailures) {
  const std::string empty = encrypt("");
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(decrypt(empty), R"({"legacy":false,"text":""})");
  const std::string key = read_file(key_file());
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(unseal(key, encrypt("héllo")), "héllo");  // the material itself is the key

  EXPECT_EQ(decrypt_error(base64(random_bytes(12))), kTooShort);
  EXPECT_EQ(decrypt_error(""), kTooShort);
  EXPECT_EQ(decrypt_error(base64(random_bytes(20))), kAuth);
  EXPECT_EQ(decrypt_error(base64(random_bytes(27))), kAuth);
  EXPECT_EQ(decrypt_error("AB=="), "invalid Base64: non-zero trailing bits at offset 3");
  std::string broken = encrypt("x");
  broken.insert(broken.begin() + 4, '\n');
  broken.erase(10, 1);
  EXPECT_EQ(decrypt_error(broken), "invalid Base64: invalid character byte 0x0a at offset 4");

  // A changed character fails with the first attempt's text.
  std::string changed = encrypt("some text");
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decrypt_error(changed), kAuth);
  // Plain bytes that are not UTF-8.
  EXPECT_EQ(decrypt_error(seal(key, "a\xff")), "decrypted text is not valid UTF-8");

  // Fresh nonces: two encryptions differ and both open.
  const std::string a = encrypt("same"), b = encrypt("same");
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt(a), R"({"legacy":false,"text":"same"})");
  EXPECT_EQ(decrypt(b), R"({"legacy":false,"text":"same"})");
}

TEST(Encryption, EarlierKeyDerivationIsReadAndFlagged) {
  const std::string current = encrypt("now");
  const std::string key = read_file(key_file());
  EXPECT_EQ(decrypt(seal(sha256(key), "from before")), R"({"legacy":true,"text":"from before"})");

  // Material that is not 32 bytes long: SHA-256 of it both ways, never flagged.
  for (const std::string& material : {random_bytes(16), std::string()}) {
    fs::remove(key_file());
    write_file(key_file(), material, 0600);
    EXPECT_EQ(unseal(sha256(material), encrypt("short key")), "short key");
    EXPECT_EQ(decrypt(seal(sha256(material), "t")), R"({"legacy":false,"text":"t"})");
    EXPECT_EQ(read_file(key_file()), material);  // never rewritten
  }

  // A removed key file is made anew; texts of the old key no longer open.
  fs::remove(key_file());
  const std::string fresh = encrypt("y");
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(file_mode(key_file()), 0600u);
  EXPECT_NE(read_file(key_file()), key);
  EXPECT_EQ(decrypt_error(current), kAuth);
}

TEST(Encryption, ConcurrentFirstUsesShareOneKey) {
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 16; ++i) {
    children.push_back(
        std::make_unique<Child>(std::vector<std::string>{program("quorvi-devtool").string(), "encrypt", "x"}));
  }
  std::vector<std::string> outputs;
  for (auto& c : children) {
    auto r = c->wait();
    ASSERT_EQ(r.status, 0) << r.err;
    outputs.push_back(r.out.substr(1, r.out.size() - 3));
  }
  const std::string key = read_file(key_file());
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(file_mode(key_file()), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(app_data_dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".runtime-key"}));
  for (const auto& out : outputs) EXPECT_EQ(unseal(key, out), "x") << out;
}

TEST(Encryption, SecretsInTheSettingsStoreAreKeptEncrypted) {
  const std::string ai = R"({"configs":[{"apiKey":"sk-test-1","id":"a"},{"apiKey":"","id":"b"}],"retryCount":2})";
  EXPECT_EQ(devtool_ok({"setting-set", "ai_assistant_settings", ai}), "null");
  EXPECT_EQ(devtool_ok({"setting-get", "ai_assistant_settings"}), ai);
  EXPECT_EQ(devtool_ok({"settings-write", R"({"webdav_password":"pw-secret-2"})"}), "null");
  EXPECT_EQ(devtool_ok({"setting-get", "webdav_password"}), R"("pw-secret-2")");
  const std::string file = read_file(database_file());
  EXPECT_EQ(file.find("sk-test-1"), std::string::npos);
  EXPECT_EQ(file.find("pw-secret-2"), std::string::npos);
  const std::string key = read_file(key_file());
  {
    TestDb t(database_file());
    auto stored = nlohmann::json::parse(t.one("SELECT value FROM settings WHERE key = 'ai_assistant_settings'"));
    EXPECT_EQ(unseal(key, stored["configs"][0]["apiKey"].get<std::string>()), "sk-test-1");
    EXPECT_EQ(stored["configs"][1]["apiKey"], "");
  }

  // A value already encrypted is stored as given, not encrypted twice.
  const std::string sealed = encrypt("pw-3");
  devtool_ok({"setting-set", "webdav_password", "\"" + sealed + "\""});
  EXPECT_EQ(TestDb(database_file()).one("SELECT value FROM settings WHERE key = 'webdav_password'"), sealed);
  EXPECT_EQ(devtool_ok({"setting-get", "webdav_password"}), R"("pw-3")");

  // Plain rows written by another program read back as stored.
  {
    TestDb t(database_file());
    t.exec(R"(UPDATE settings SET value = '{"configs":[{"apiKey":"sk-plain"}]}' WHERE key = 'ai_assistant_settings')");
    t.exec("UPDATE settings SET value = 'plain-pw' WHERE key = 'webdav_password'");
  }
  EXPECT_EQ(devtool_ok({"setting-get", "ai_assistant_settings"}), R"({"configs":[{"apiKey":"sk-plain"}]})");
  EXPECT_EQ(devtool_ok({"setting-get", "webdav_password"}), R"("plain-pw")");
}

TEST(Encryption, SecretIsNeverStoredPlainWhenEncryptionFails) {
  // A folder where the key file belongs: the key cannot be read or made.
  fs::create_directories(key_file() / "x");
  auto r = devtool({"setting-set", "webdav_password", R"("pw-secret")"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
  if (fs::exists(database_file())) {
    EXPECT_EQ(read_file(database_file()).find("pw-secret"), std::string::npos);
  }
  // Other settings are unaffected.
  EXPECT_EQ(devtool_ok({"setting-set", "theme", R"("dark")"}), "null");
}
