// backup_create: writing a backup archive of 200 profiles of 256 KiB of varied YAML and
// a 64 MiB database, against a floor of the work it cannot avoid: VACUUM INTO of the
// same database and zlib Deflate level 6 of the same entry bytes (the profiles, the
// metadata and the database copy).
#include <sqlite3.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backup/backup.hpp"
#include "backup/zip_archive.hpp"
#include "base/fs_util.hpp"
#include "profiles/profiles.hpp"
#include "storage/storage.hpp"
#include "support/isolated.hpp"
#include "support/ratio.hpp"

namespace fs = std::filesystem;
using namespace quorvi;

namespace {

std::string varied_yaml(std::mt19937_64& rng, std::size_t size) {
  std::string out = "proxies:\n";
  while (out.size() < size) {
    out += "  - {name: node-" + std::to_string(rng() % 100000) + ", type: ss, server: 10." +
           std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) +
           ".1, port: " + std::to_string(rng() % 65535) + ", password: " + std::to_string(rng()) + "}\n";
  }
  // Whole lines only: a profile the YAML reader refuses is never stored.
  out.resize(size);
  out.resize(out.rfind('\n') + 1);
  return out;
}

std::size_t deflate6(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const std::size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("backup-create");
  if (root.empty()) return bench::die("backup_create_bench", "no private folder");
  std::mt19937_64 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    texts.push_back(varied_yaml(rng, 256 * 1024));
    std::string name = "p";  // appended, not "p" + ...: GCC 12 warns falsely on that at -O3
    name += std::to_string(i);
    auto saved = profiles::save_subscription(std::nullopt, texts.back(), name, nullptr);
    if (!saved) return bench::die("backup_create_bench", saved.error());
  }
  {
    auto conn = storage::db();
    if (!conn) return bench::die("backup_create_bench", conn.error());
    if (auto r = conn->exec("CREATE TABLE IF NOT EXISTS filler (b BLOB);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
                            "INSERT INTO filler SELECT randomblob(1000000) FROM n;");
        !r) {
      return bench::die("backup_create_bench", r.error());
    }
  }
  // The metadata entry carries every profile's text again; the floor deflates it too,
  // taken from one archive made before the timing.
  std::string metadata;
  {
    auto made = backup::create_backup_zip("CONFIG_ONLY");
    if (!made) return bench::die("backup_create_bench", made.error());
    const fs::path made_path = (*made)["filePath"].get<std::string>();
    auto reader = backup::zip_archive::Reader::open(made_path);
    if (!reader) return bench::die("backup_create_bench", reader.error());
    auto bytes = reader->read("enhanced_backup_metadata.json");
    if (!bytes || !*bytes) return bench::die("backup_create_bench", "the archive has no metadata");
    metadata = std::move(**bytes);
    fs::remove(made_path);
  }
  const fs::path db_path = *storage::database_path();
  const fs::path snapshot = root / "tmp" / "floor.db";
  auto floor = [&] {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, ("VACUUM INTO '" + snapshot.string() + "'").c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const std::string bytes = *base::fs_util::read_file(snapshot);
    fs::remove(snapshot);
    std::size_t sink = deflate6(bytes);
    for (const auto& t : texts) sink += deflate6(t);
    sink += deflate6(metadata);
    benchmark::DoNotOptimize(sink);
  };
  auto subject = [&] {
    auto made = backup::create_backup_zip("CONFIG_ONLY");
    if (!made) {
      std::fprintf(stderr, "backup_create_bench: %s\n", made.error().c_str());
      std::exit(1);
    }
    fs::remove((*made)["filePath"].get<std::string>());
  };
  bench::report_ratio("backup_create", floor, subject, {.rounds = 5, .batch = 1, .target = 1.5, .op = "<="});
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
