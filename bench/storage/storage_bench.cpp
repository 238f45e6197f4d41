// The two storage costs users meet most:
//  - `setting("theme")` on a 60-row table, against opening the same file, one prepared
//    SELECT of the key and closing (the store checks which file its path names on every
//    call and reads through the connection it keeps for single settings);
//  - encrypting and decrypting a 5 MiB text, against OpenSSL's AES-256-GCM and Base64
//    doing the same work on the same bytes.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "storage/storage.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"

namespace fs = std::filesystem;
using namespace quorvi;

namespace {

int die(const std::string& text) { return bench::die("storage_bench", text); }

void settings_floor(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT value, type FROM settings WHERE key=?1", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, "theme", -1, SQLITE_STATIC);
  if (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// AES-256-GCM encryption and decryption plus Base64 encoding and decoding of the
// same bytes, by OpenSSL.
void crypto_floor(const std::string& plain, const unsigned char* key) {
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  std::string payload(12 + plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(payload.data());
  std::copy(nonce, nonce + 12, out);
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(ctx, out + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + plain.size());
  EVP_CIPHER_CTX_free(ctx);

  std::string text(4 * ((payload.size() + 2) / 3) + 1, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), out, static_cast<int>(payload.size()));
  text.pop_back();
  std::string decoded(3 * text.size() / 4, '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()), reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));

  std::string back(plain.size(), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(decoded.data());
  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, in);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(back.data()), &len, in + 12, static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 12 + plain.size()));
  const int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(back.data()) + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(ok);
  benchmark::DoNotOptimize(back.data());
}

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("storage");
  if (root.empty()) return die("mkdtemp failed");

  // A 60-row settings table like a user's.
  nlohmann::json rows = nlohmann::json::object();
  for (int i = 0; i < 59; ++i) rows["key" + std::to_string(i)] = nlohmann::json{{"enabled", i % 2 == 0}, {"n", i}};
  rows["theme"] = "dark";
  if (auto r = storage::write_settings(rows); !r) return die(r.error());
  auto path = storage::database_path();
  if (!path) return die(path.error());
  const std::string db_path = path->string();

  quorvi::bench::report_ratio(
      "storage.setting_vs_open_select_close", [&] { settings_floor(db_path); },
      [] {
        auto v = storage::setting("theme", "system");
        benchmark::DoNotOptimize(v);
      },
      {.rounds = 21, .batch = 50, .target = 5.0});

  // 5 MiB of text.
  std::string plain(5 << 20, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + (i * 7919) % 26);
  auto material = storage::load_or_create_key_material();
  if (!material) return die(material.error());
  const auto* key = reinterpret_cast<const unsigned char*>(material->data());
  quorvi::bench::report_ratio(
      "storage.encrypt_decrypt_5mib_vs_openssl", [&] { crypto_floor(plain, key); },
      [&] {
        auto sealed = storage::encrypt_text(plain);
        auto opened = storage::decrypt_text_with_status(*sealed);
        benchmark::DoNotOptimize(opened);
      },
      {.rounds = 11, .batch = 2, .target = 2.0});

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
