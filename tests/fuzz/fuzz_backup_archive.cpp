// A backup archive as a restore opens it: the entry names, then the metadata and the
// entries a restore reads.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backup/zip_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zip = quorvi::backup::zip_archive;
  // One scratch file per process, removed at exit.
  static const struct Scratch {
    std::filesystem::path path;
    Scratch() {
      const char* dir = std::getenv("TMPDIR");
      path = std::filesystem::path(dir && *dir ? dir : "/tmp") / ("quorvi-fuzz-" + std::to_string(getpid()) + ".zip");
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } scratch;
  const std::filesystem::path& path = scratch.path;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  if (auto reader = zip::Reader::open(path)) {
    (void)zip::zip_entry_string(*reader, {"metadata.json", "backup_metadata.json", "backup.json"});
    for (const char* name : {"config/quorvi.db", "overrides.json", "profiles.json"}) {
      if (reader->opens(name)) (void)reader->read(name);
    }
  }
  return 0;
}
