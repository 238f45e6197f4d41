// A downloaded core archive (.gz or .zip, the first byte's low bit picks which), as the
// install unpacks it into place.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/core_commands.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const quorvi::fuzz::Scratch scratch("core-archive");
  std::error_code ec;
  std::filesystem::create_directories(scratch.path(), ec);
  const auto archive = scratch.path() / "asset";
  const auto target = scratch.path() / "mihomo";
  if (!quorvi::fuzz::write_bytes(archive, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) {
    return 0;
  }
  const std::string_view name = data[0] & 1 ? "mihomo-linux-amd64-v1.19.2.zip" : "mihomo-linux-amd64-v1.19.2.gz";
  (void)quorvi::core::core_commands::extract_core_archive(archive, target, name);
  std::filesystem::remove(target, ec);
  return 0;
}
