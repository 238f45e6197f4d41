// The core builds' download-and-install step for a 64 MiB .gz asset from the loopback
// stand-in, against the floor of a bare libcurl transfer to a file, a zlib inflate of
// that file to another file and a SHA-256 of the archive; its peak memory against the
// asset's size; and the listing of installed builds against spawning each probed build
// with -v and reading its output.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_commands.hpp"
#include "recording_app.hpp"
#include "support/isolated.hpp"
#include "support/proc_status.hpp"
#include "support/ratio.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi;

namespace {

// A multiple of 8, so the fill loop in main leaves no tail, and small enough for the unsigned
// length that gzwrite takes.
constexpr std::size_t kAsset = 64 * 1024 * 1024;

// libcurl's write callback: a return value other than the byte count it handed over makes the
// transfer fail, so the item count from fwrite is multiplied back into bytes.
std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

void bare_transfer(const std::string& url, const fs::path& file) {
  FILE* out = std::fopen(file.c_str(), "wb");
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &to_file);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  std::fclose(out);
}

// Reads the archive twice, once through zlib and once raw, because the digest covers the
// compressed bytes. One 256 KiB buffer serves both passes, so memory does not grow with the
// archive.
void inflate_and_digest(const fs::path& archive, const fs::path& out) {
  gzFile in = gzopen(archive.c_str(), "rb");
  FILE* o = std::fopen(out.c_str(), "wb");
  std::vector<char> buffer(256 * 1024);
  // Signed because gzread returns -1 on an error; the loop then ends as it does at 0, the end of
  // the data.
  int n = 0;
  while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) std::fwrite(buffer.data(), 1, n, o);
  gzclose(in);
  std::fclose(o);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  FILE* a = std::fopen(archive.c_str(), "rb");
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), a)) > 0) EVP_DigestUpdate(ctx, buffer.data(), got);
  std::fclose(a);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
}

// Runs `path -v` and reads what it prints (posix_spawn, as the process runner does).
void probe(const std::string& path) {
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the spawned program; it holds only the
  // copies that dup2 makes on 1 and 2, which do not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-v"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buffer[4096];
  // Reads to end of file, which comes only once every write end is closed, the parent's own
  // included. Draining before waitpid also keeps a child with much output from blocking on a full
  // pipe.
  while (rc == 0 && ::read(fds[0], buffer, sizeof buffer) > 0) {
  }
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  const fs::path root = bench::isolated_root("core-builds");
  if (root.empty()) return bench::die("core_builds_bench", "no private folder");
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);

  // The asset: 64 MiB of gzip (incompressible content, so the archive is that large).
  const fs::path asset = root / "mihomo-linux-amd64.gz";
  {
    // The fixed seed gives the same content, and so the same archive, on every run.
    std::mt19937_64 random(7);
    std::string content(kAsset, '\0');
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(content.data() + i, &v, 8);
    }
    gzFile gz = gzopen(asset.c_str(), "wb1");
    gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
    gzclose(gz);
  }
  std::ofstream(root / "routes.json") << json::array({{{"path", "/a.gz"}, {"body_file", asset.string()}}}).dump();
  const pid_t standin = bench::spawn_quiet(
      {bench::build_program("http-standin"), "--routes", (root / "routes.json").string(), "--http", "0"},
      (root / "standin.out").string());
  const int port = bench::standin_http_port(root / "standin.out");
  if (port == 0) {
    bench::finish_run(standin, root);
    return bench::die("core_builds_bench", "http-standin did not start");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.gz";
  const json release = {{"tag_name", "v1.19.0"},
                        {"assets", json::array({{{"name", "mihomo-linux-amd64.gz"}, {"browser_download_url", url}}})}};

  recording::RecordingApp app;
  auto subject = [&] {
    auto r = core::core_commands::install_release(app, "mihomo", std::nullopt, release);
    if (!r) bench::die("core_builds_bench", r.error());
  };
  auto floor = [&] {
    bare_transfer(url, root / "floor.gz");
    inflate_and_digest(root / "floor.gz", root / "floor.bin");
  };

  // Measured before the first run of the floor, so that its buffers cannot raise the peak first.
  // The 64 MiB content string is already freed, as its block has ended.
  bench::reset_peak_rss();
  const long before = bench::status_kib("VmHWM");
  subject();
  const long growth = bench::status_kib("VmHWM") - before;
  // KiB are turned into bytes before dividing: a growth of 32,768 KiB is 33,554,432 bytes, about
  // 0.5 of a 64 MiB archive and so right at the bound.
  bench::print_ratio("core_download_rss",
                     static_cast<double>(growth) * 1024 / static_cast<double>(fs::file_size(asset)), "<=", 0.5);
  bench::report_ratio("core_download", floor, subject, {.rounds = 7, .batch = 1, .target = 1.3});

  // Installed builds: six probed names and ten pinned ones, all copies of the fake core.
  auto cores = core::core_commands::cores_dir();
  if (!cores) return bench::die("core_builds_bench", cores.error());
  // Emptied so that the listing meets just the sixteen copies made below; copy_file would also
  // throw on a name that already exists.
  fs::remove_all(*cores);
  fs::create_directories(*cores);
  std::vector<std::string> probed;
  for (const char* name :
       {"mihomo", "mihomo-alpha", "mihomo-smart", "quorvi-mihomo", "quorvi-mihomo-alpha", "quorvi-mihomo-smart"}) {
    fs::copy_file(bench::build_program("fake-core"), *cores / name);
    probed.push_back((*cores / name).string());
  }
  // Makes mihomo-1.18.0 to mihomo-1.18.9. They are not added to probed, so the floor spawns six
  // programs while the listing has sixteen files to deal with.
  for (int i = 0; i < 10; ++i)
    fs::copy_file(bench::build_program("fake-core"), *cores / ("mihomo-1.18." + std::to_string(i)));
  bench::report_ratio(
      "installed_cores",
      [&] {
        // One after another, so the floor is the sum of six spawns, not the slowest of them.
        for (const auto& p : probed) probe(p);
      },
      [&] {
        auto listed = core::core_commands::core_installed();
        if (!listed) bench::die("core_builds_bench", listed.error());
      },
      {.rounds = 9, .batch = 1, .target = 1.2});
  bench::finish_run(standin, root);
  return 0;
}
