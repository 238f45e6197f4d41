/*
 * Runs quorvi-devtool for the storage tests, looks into the SQLite file behind its back and makes
 * or opens encrypted values. devtool returns the whole process result, and devtool_ok builds on it
 * for calls that should succeed. TestDb holds one connection for its lifetime and turns SQL errors
 * into exceptions, so its scope decides how long the file stays open. seal and unseal are inverses
 * that share one layout: a 12-byte nonce, the ciphertext and a 16-byte tag, all in base64.
 */
#include "storage_test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <stdexcept>

#include "base/base64.hpp"

namespace quorvi::test {

// The arguments go to the program as separate entries without a shell, so JSON with quotes and
// spaces needs no escaping. In env, nullopt removes a variable and an empty text sets it to empty.
ProcessResult devtool(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> argv{program("quorvi-devtool").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.env = env;
  return run(argv, opts);
}

// A non-zero status is recorded as a test failure but does not stop the caller, which still gets
// the output. Just one trailing newline is removed.
std::string devtool_ok(const std::vector<std::string>& args) {
  auto r = devtool(args);
  EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::filesystem::path database_file() { return app_data_dir() / "config" / "quorvi.db"; }

TestDb::TestDb(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
}

TestDb::~TestDb() { sqlite3_close(db_); }

void TestDb::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases the buffer it lives in.
    std::string text = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(sql + ": " + text);
  }
}

// Returns one string per row with the columns joined by "|", for example "a|1|number". The
// separator is not escaped, and an SQL NULL reads the same as the text NULL; queries that must
// tell them apart use quote().
std::vector<std::string> TestDb::rows(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  }
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += '|';
      // The text is fetched before its byte count, because the fetch may convert the value and the
      // count has to describe the converted form. Using the count keeps embedded zero bytes.
      const auto* t = sqlite3_column_text(stmt, i);
      row += t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
               : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  return out;
}

// Throws for no row as well as for several, so a query that matches nothing cannot pass as an
// empty value.
std::string TestDb::one(const std::string& sql) {
  auto r = rows(sql);
  if (r.size() != 1) throw std::runtime_error(sql + ": expected one row, got " + std::to_string(r.size()));
  return r[0];
}

// Gives the 32 raw digest bytes, not hexadecimal text.
std::string sha256(const std::string& bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string base64(const std::string& bytes) { return quorvi::base::base64::encode(bytes); }

// The key must hold 32 bytes, since AES-256 reads that many from the pointer whatever the string's
// size. A 5-byte text gives 12 + 5 + 16 = 33 bytes, which is 44 characters in base64.
std::string seal(const std::string& key, const std::string& plain) {
  std::string payload = random_bytes(12);
  // Growing the string keeps the nonce at its front; the pointer is taken afterwards because
  // resizing can move the buffer.
  payload.resize(12 + plain.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(payload.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), out);
  EVP_EncryptUpdate(ctx, out + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM adds no padding, so this writes no further bytes, but the tag can be read only after it.
  EVP_EncryptFinal_ex(ctx, out + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return base64(payload);
}

// Answers nullopt for text that is not base64, for a payload too short and for a tag that does not
// match, as with a wrong key or a changed byte.
std::optional<std::string> unseal(const std::string& key, const std::string& stored) {
  auto payload = quorvi::base::base64::decode(stored);
  // 28 is nonce plus tag, 12 + 16. A payload of exactly that size is valid and holds an empty
  // text.
  if (!payload || payload->size() < 28) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(payload->data());
  const int ct = static_cast<int>(payload->size() - 28);
  std::string plain(static_cast<size_t>(ct), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), p);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, p + 12, ct);
  // The expected tag has to be set before the final step, which compares it with the computed one.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(p + 12 + ct));
  // The decrypted bytes are already in plain by now, but only this result tells whether they are
  // genuine, so they are returned only when it is 1.
  const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace quorvi::test
