// Saving, then loading, an 8 MiB dashboard picture, against a strict Base64 decode,
// a write with fsync of the same bytes, a read and a Base64 encode; and the peak
// resident growth of one save and load against the picture's size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "base/fs_util.hpp"
#include "desktop/dashboard_images.hpp"
#include "support/isolated.hpp"
#include "support/proc_status.hpp"
#include "support/ratio.hpp"

namespace fs = std::filesystem;
using namespace quorvi;

namespace {

// Takes bare Base64, without the data URL prefix that the subject gets, and does each step once:
// decode, write, fsync, read back, encode.
void floor_round_trip(const std::string& encoded, const fs::path& path) {
  auto bytes = base::base64::decode(encoded);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !bytes) return;
  const char* p = bytes->data();
  std::size_t left = bytes->size();
  // write may take fewer bytes than asked: if 5 MiB of 8 MiB go out, p moves on by 5 MiB and the
  // next call offers the remaining 3 MiB.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  auto back = base::fs_util::read_file(path);
  // Keeps the compiler from dropping the encode, whose result is not used otherwise.
  if (back) benchmark::DoNotOptimize(base::base64::encode(*back));
}

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("dashboard_image");
  if (root.empty()) return bench::die("dashboard_image_bench", "no isolated folder");
  std::string picture(desktop::dashboard_images::kMaxSavedBytes, '\0');
  // Each byte is bits 13 to 20 of a product, so the picture varies yet is the same on every run: i
  // = 0 gives 0x00, i = 1 gives 0xBB, i = 2 gives 0x77.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string encoded = base::base64::encode(picture);
  const std::string url = "data:image/png;base64," + encoded;
  const fs::path floor_path = root / "tmp" / "floor.png";

  const auto subject = [&] {
    auto saved = desktop::dashboard_images::save_image("card-1", url, "png");
    auto loaded = desktop::dashboard_images::load_image("card-1");
    benchmark::DoNotOptimize(saved);
    benchmark::DoNotOptimize(loaded);
  };
  bench::report_ratio("dashboard_image", [&] { floor_round_trip(encoded, floor_path); }, subject,
                      {.rounds = 9, .batch = 1, .target = 1.5, .op = "<="});

  // The picture, its Base64 text and the URL are already in memory here, so they count in the
  // starting value and not in the growth.
  bench::reset_peak_rss();
  const long before = bench::status_kib("VmHWM:");
  subject();
  const long after = bench::status_kib("VmHWM:");
  // For an 8 MiB picture, a growth of 32,768 KiB gives 4.0, the highest ratio the bound allows.
  const double growth = static_cast<double>(after - before) * 1024.0 / static_cast<double>(picture.size());
  bench::print_ratio("dashboard_image_rss", growth, "<=", 4.0);
  return 0;
}
