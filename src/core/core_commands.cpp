/*
 * Finds, downloads, unpacks, lists, switches and deletes mihomo builds, and answers the front
 * end's calls about them. The stored settings and the private cores folder are the shared state:
 * `core_path` turns the settings into a file, and both the installer and the start-up lookup go
 * through it. A download runs from release JSON to asset, temp archive, digest check and
 * unpacking, then a rename over the target. A switch checks that the build exists, writes the
 * settings and then restarts a running core. Functions that touch disk, network or a child process
 * block, so the calls run them on the blocking pool.
 */
#include "core/core_commands.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "app/events.hpp"
#include "base/clock.hpp"
#include "base/fs_util.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"
#include "controller/mihomo_controller.hpp"
#include "controller/mihomo_controller_views.hpp"
#include "controller/mihomo_transport.hpp"
#include "core/identity.hpp"
#include "core/lifecycle.hpp"
#include "core/paths.hpp"
#include "core/running_state.hpp"
#include "core/service.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/proxy_env.hpp"
#include "profiles/paths.hpp"
#include "storage/resources.hpp"
#include "storage/storage.hpp"

namespace quorvi::core::core_commands {

namespace fs = std::filesystem;
using nlohmann::json;
using base::json_members::text_member;
using base::clock::now_millis;

namespace {

// Two keys hold the same custom path: reads try this one first and then `core_custom_path`, and
// writes set both. A change to one without the other lets an old path come back.
constexpr std::string_view kKernelPathKey = "kernelPath";
constexpr std::string_view kCustomPathKey = "core_custom_path";
constexpr std::string_view kCoreTypeKey = "core_type";
constexpr std::string_view kSpecificVersionKey = "core_specific_version";

// A stored text trimmed when it is not blank; other values are absent.
Result<std::optional<std::string>> non_blank_setting(std::string_view key) {
  // The three outcomes stay apart: a storage error is passed on, while a value that is not a text
  // and a blank text both count as "not set". A stored "  /opt/core " comes back without its outer
  // blanks.
  auto value = storage::setting(key, nullptr);
  if (!value) return fail(std::move(value.error()));
  if (!value->is_string()) return std::optional<std::string>();
  const auto trimmed = base::text_util::trim_unicode_whitespace(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace

// Creates the folder when needed, so callers can use the path at once. It is also the anchor of
// the delete check, which accepts files inside this folder and refuses others.
Result<fs::path> cores_dir() {
  auto data = storage::app_data_dir();
  if (!data) return fail(std::move(data.error()));
  fs::path dir = *data / "cores";
  // Private: the builds here are executables that the core start runs.
  if (auto made = base::fs_util::ensure_private_dir(dir); !made) return fail(std::move(made.error()));
  return dir;
}

Result<std::optional<std::string>> custom_kernel_path() {
  auto first = non_blank_setting(kKernelPathKey);
  // Returns early for two different reasons: the read failed, or the first key holds a path. The
  // second key is consulted only when the first was read and found empty.
  if (!first || *first) return first;
  return non_blank_setting(kCustomPathKey);
}

// No path writes null to both keys, which clears the custom choice. The two writes are separate:
// when the second fails, the first has already been stored and the caller gets the error.
VoidResult set_custom_kernel_path(const std::optional<std::string>& path) {
  const json value = path ? json(*path) : json(nullptr);
  if (auto r = storage::set_setting(kKernelPathKey, value); !r) return r;
  return storage::set_setting(kCustomPathKey, value);
}

// Answers where a build belongs, not whether it is there; callers test for existence themselves.
// Passing a type asks for the managed file of that type and skips the custom path and the stored
// type; passing none asks for the current selection.
Result<fs::path> core_path(const std::optional<std::string>& core_type, const std::optional<std::string>& version) {
  std::string type;
  if (core_type) {
    type = *core_type;
  } else {
    auto custom = custom_kernel_path();
    if (!custom) return fail(std::move(custom.error()));
    if (*custom) {
      std::error_code ec;
      // A custom path counts here only while its file exists. Once it is gone, the lookup falls
      // through to the managed build instead of failing.
      if (fs::exists(fs::path(**custom), ec)) return fs::path(**custom);
    }
    auto stored = storage::setting(kCoreTypeKey, std::string(core::identity::kStable));
    // A failed read or a value that is not a text falls back to the stable type, so the selection
    // can still be resolved.
    type = stored && stored->is_string() ? stored->get<std::string>() : std::string(core::identity::kStable);
  }
  std::optional<std::string> pinned = version;
  // An explicit version wins over the stored one. The stored version is read only for the specific
  // type, and when it is missing or normalises to nothing, the file name is built without a
  // version.
  if (type == core::identity::kSpecific && !version) {
    auto stored = storage::setting(kSpecificVersionKey, nullptr);
    if (stored && stored->is_string()) {
      std::string normalized = core::identity::normalize_core_version(stored->get_ref<const std::string&>());
      if (!normalized.empty()) pinned = std::move(normalized);
    }
  }
  auto dir = cores_dir();
  if (!dir) return dir;
  return *dir / core::identity::managed_core_file_name(type, pinned);
}

Result<fs::path> default_mihomo_executable() {
  auto data = storage::app_data_dir();
  if (!data) return fail(std::move(data.error()));
  const std::string exe(core::identity::kExecutableName);
  std::vector<fs::path> found;
  // Each relative name is looked up on its own, so `found` can hold several files, in this order.
  // Passing the names together would yield one answer and hide the later ones from the candidate
  // list.
  for (const std::string& relative : {"cores/" + exe, "extra/sidecar/" + exe, "sidecar/" + exe, exe}) {
    if (auto file = storage::resources::existing_resource_file({relative})) found.push_back(std::move(*file));
  }
  for (const auto& candidate : core::paths::default_core_candidates(*data / "cores", found)) {
    // The first candidate that exists as a file wins, so the order given by
    // `default_core_candidates` decides which build is the default.
    if (core::paths::exists_as_file(candidate)) return candidate;
  }
  return fail(format_text("未找到 {}，已检查应用资源、extra/sidecar 与应用数据 cores 目录中的 {}",
                          core::identity::kIdentity.product_name, exe));
}

// The lookup in its order: the custom path or the selected build, as `choose_core_executable`
// decides, and after that the default search. An error while reading the settings ends it at once,
// so a broken store is not mistaken for an empty choice.
Result<fs::path> find_mihomo_executable() {
  auto custom = custom_kernel_path();
  if (!custom) return fail(std::move(custom.error()));
  auto selected = core_path(std::nullopt, std::nullopt);
  if (!selected) return selected;
  const std::optional<fs::path> custom_path = *custom ? std::optional<fs::path>(fs::path(**custom)) : std::nullopt;
  if (auto chosen = core::paths::choose_core_executable(custom_path, *selected, {})) return chosen;
  return default_mihomo_executable();
}

// --- Releases ------------------------------------------------------------------------

namespace {

namespace http = net::http_client;
using app::compat::arg_string;
using app::compat::arg_value;
using app::compat::CompatCall;
using app::compat::failure;
using app::compat::success;

constexpr std::string_view kOfficialOwner = "MetaCubeX";
// The publisher of the smart builds.
constexpr std::string_view kSmartOwner = "quorvi-smart";
constexpr std::string_view kRepository = "mihomo";
constexpr std::string_view kAlphaTag = "Prerelease-Alpha";
constexpr std::string_view kUserAgent = "Quorvi-Brask";
constexpr int kMaxRedirects = 10;
constexpr auto kLookupLimit = std::chrono::seconds(30);
constexpr auto kDownloadLimit = std::chrono::seconds(120);
constexpr std::size_t kMiB = 1024 * 1024;
// The limits and the messages below are tied by hand: the texts spell out 16 MiB and 256 MiB, so a
// changed cap needs its text changed too.
constexpr std::size_t kListingCap = 16 * kMiB;
constexpr std::uint64_t kArchiveCap = 256 * kMiB;
constexpr std::uint64_t kUnpackedCap = 256 * kMiB;
constexpr std::size_t kProbeCap = 64 * 1024;
constexpr auto kProbeLimit = std::chrono::seconds(5);

constexpr std::string_view kHttpsOnly = "内核下载地址必须使用 HTTPS";
constexpr std::string_view kInvalidVersion = "无效的内核版本号";
constexpr std::string_view kDigestMismatch = "内核文件 SHA-256 校验失败";
constexpr std::string_view kListingTooLarge = "内核发布信息超过 16 MiB";
constexpr std::string_view kArchiveTooLarge = "内核下载文件超过 256 MiB";
constexpr std::string_view kUnpackedTooLarge = "解压后的内核文件超过 256 MiB";
constexpr std::string_view kNoAsset = "未找到当前平台可用的 mihomo 下载资源";
constexpr std::string_view kNoDownloadUrl = "release asset 缺少下载链接";
constexpr std::string_view kNoExecutable = "下载包中未找到 mihomo 可执行文件";
constexpr std::string_view kUnsupportedArchive = "不支持的内核压缩包格式";

// Answers an owned copy, so the result stays valid after the text it came from is gone.
std::string trimmed(std::string_view text) { return std::string(base::text_util::trim_unicode_whitespace(text)); }

// Trailing slashes go because the callers append "/repos/…": a configured address ending in two
// slashes loses both, and the joined address has a single one.
std::string api_root() {
  std::string root = net::endpoints::address("coreReleaseApi");
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string_view owner_of(std::string_view core_type) {
  // The type is trimmed here, so " smart " still picks the smart publisher.
  // `versions_from_listing` compares its type untrimmed, so the two can treat a padded type
  // differently.
  return trimmed(core_type) == core::identity::kSmart ? kSmartOwner : kOfficialOwner;
}

std::string tag_url(std::string_view owner, std::string_view tag) {
  return format_text("{}/repos/{}/{}/releases/tags/{}", api_root(), owner, kRepository, tag);
}

// https anywhere, http to this machine; every hop through the proxy libcurl would
// choose from the environment.
http::RedirectPolicy release_policy(std::chrono::milliseconds total) {
  // The callbacks below capture nothing, so the returned policy can outlive this call. They read
  // the constants and the environment when they run.
  http::RedirectPolicy policy;
  policy.max_hops = kMaxRedirects;
  policy.total_timeout = total;
  // An answered text refuses the address and becomes the error; no text lets the hop go ahead.
  policy.refuse = [](const std::string& url) -> std::optional<std::string> {
    if (http::https_or_loopback_http(url)) return std::nullopt;
    return std::string(kHttpsOnly);
  };
  policy.prepare = [](http::Request& request) {
    // The proxy is chosen from the address of the current request, so a redirect from http on this
    // machine to https elsewhere picks up the https proxy. The exclusion list is left empty when
    // there is no proxy it could apply to.
    const std::string_view scheme = request.url.starts_with("https://") ? "https" : "http";
    request.proxy = net::proxy_env::proxy_for_scheme(scheme).value_or("");
    request.no_proxy = request.proxy.empty() ? std::string() : net::proxy_env::no_proxy_hosts();
  };
  policy.too_many_text = format_text("Maximum ({}) redirects followed", kMaxRedirects);
  policy.unresolvable_text = std::string(kHttpsOnly);
  return policy;
}

std::string status_error(long status) { return format_text("The requested URL returned error: {}", status); }

}  // namespace

// The version ends up in a request path and in a file name, so only ASCII letters, digits and . -
// _ + pass. "1.19.2" and "alpha-ab12" are accepted; "1/2", "1%2F" and the empty text are not.
bool valid_version_text(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // The range test comes before `isalnum`, which depends on the locale for higher bytes. The
    // cast to unsigned matters too, because a negative value other than EOF is undefined there.
    return (u < 0x80 && std::isalnum(u)) || c == '.' || c == '-' || c == '_' || c == '+';
  });
}

// Fetches one JSON document from the release service and blocks while it does. A transport
// failure, a status of 400 or more and bad JSON all come back as error texts, so a returned value
// is parsed JSON, though its shape is still unchecked.
Result<json> release_json(const std::string& url) {
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.body_limit = kListingCap;
  auto response = http::perform_following_redirects(std::move(request), release_policy(kLookupLimit));
  if (!response) {
    // The oversize case gets its own text, which names the limit; other transport errors keep the
    // client's message.
    if (response.error().kind == http::ErrorKind::too_large) return fail(std::string(kListingTooLarge));
    return fail(std::move(response.error().message));
  }
  if (response->status >= 400) return fail(status_error(response->status));
  std::string message;
  if (json value = base::json_text::parse(response->body, &message); !value.is_discarded()) return value;
  return fail(std::move(message));
}

// The alpha and smart types read one fixed tag that is reused for new builds, from their own
// publisher. Any other type, the specific one included, asks the official repository for its
// latest release.
Result<json> latest_release(std::string_view core_type) {
  const std::string type = trimmed(core_type);
  if (type == core::identity::kAlpha || type == core::identity::kSmart) {
    return release_json(tag_url(owner_of(type), kAlphaTag));
  }
  return release_json(format_text("{}/repos/{}/{}/releases/latest", api_root(), kOfficialOwner, kRepository));
}

// Missing or mistyped members become empty texts or false, so the record has the same six keys
// whatever the release looks like. The tag "v1.19.2" gives version "1.19.2", while
// "Prerelease-Alpha" is kept whole.
json release_to_version(const json& release) {
  const std::string tag = text_member(release, "tag_name").value_or("");
  json record = json::object();
  record["version"] = tag.starts_with('v') ? tag.substr(1) : tag;
  record["tagName"] = tag;
  record["name"] = text_member(release, "name").value_or("");
  record["publishedAt"] = text_member(release, "published_at").value_or("");
  bool prerelease = false;
  if (release.is_object()) {
    auto it = release.find("prerelease");
    if (it != release.end() && it->is_boolean()) prerelease = it->get<bool>();
  }
  record["prerelease"] = prerelease;
  record["body"] = text_member(release, "body").value_or("");
  return record;
}

// Turns a release listing into version records in listing order. A listing that is not an array,
// such as an error object, gives an empty array instead of a failure.
json versions_from_listing(std::string_view core_type, const json& listing, std::int64_t limit) {
  json out = json::array();
  if (!listing.is_array()) return out;
  // Untrimmed on purpose: only the exact stable type names hide prereleases.
  const bool stable_only = core_type == core::identity::kStable || core_type == core::identity::kSpecific;
  // The clamp makes the cast to an unsigned size valid and keeps at least one entry: 0 becomes 1
  // and 500 becomes 100, which is also the page size requested.
  const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 100));
  for (const auto& release : listing) {
    // The limit counts kept records, not releases looked at. With a limit of 2 and the order
    // prerelease, stable, stable, stable, the second and third releases are returned.
    if (out.size() >= keep) break;
    if (stable_only && release.is_object()) {
      auto it = release.find("prerelease");
      if (it != release.end() && it->is_boolean() && it->get<bool>()) continue;
    }
    out.push_back(release_to_version(release));
  }
  return out;
}

Result<json> release_versions(std::string_view core_type, std::int64_t limit) {
  auto listing =
      release_json(format_text("{}/repos/{}/{}/releases?per_page=100", api_root(), owner_of(core_type), kRepository));
  if (!listing) return listing;
  // One page of 100 is fetched and filtered afterwards, so a stable listing can hold fewer entries
  // than the limit when the page contains many prereleases.
  return versions_from_listing(core_type, *listing, limit);
}

// Answers a copy of the first asset, in listing order, that suits this platform. The name must
// contain both "linux" and "amd64" and end in .zip or .gz, in any letter case:
// "mihomo-linux-amd64-v1.gz" fits, the same name ending in .deb does not.
std::optional<json> select_release_asset(const json& release) {
  if (!release.is_object()) return std::nullopt;
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return std::nullopt;
  for (const auto& asset : *assets) {
    const std::string name = base::text_util::ascii_lower(text_member(asset, "name").value_or(""));
    if (name.find("linux") == std::string::npos || name.find("amd64") == std::string::npos) continue;
    // These endings must stay in step with `extract_core_archive`: an ending allowed here but
    // unknown there would be downloaded in full and refused only at unpacking.
    if (name.ends_with(".zip") || name.ends_with(".gz")) return asset;
  }
  return std::nullopt;
}

// --- Downloads -----------------------------------------------------------------------

namespace {

void emit_core_progress(App& app, const std::string& core_type, const std::optional<std::string>& version,
                        std::string_view phase, double progress, std::uint64_t downloaded, std::uint64_t total) {
  json payload = json::object();
  payload["coreType"] = core_type;
  payload["version"] = version ? json(*version) : json(nullptr);
  payload["phase"] = phase;
  // Kept within 0 to 100 because the announced length can be smaller than what arrives: 12 bytes
  // against a length of 10 would otherwise show 120.
  payload["progress"] = std::clamp(progress, 0.0, 100.0);
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  app.emit(app::events::kCoreDownloadProgress, payload);
}

// Failures travel on the same event as progress, told apart by the phase "error" and the extra
// `error` member, so a listener needs one subscription for the whole course of a download.
void emit_core_error(App& app, const std::string& core_type, const std::optional<std::string>& version,
                     const std::string& error) {
  json payload = json::object();
  payload["coreType"] = core_type;
  payload["version"] = version ? json(*version) : json(nullptr);
  payload["phase"] = "error";
  payload["progress"] = 0;
  payload["downloaded"] = 0;
  payload["total"] = 0;
  payload["error"] = error;
  app.emit(app::events::kCoreDownloadProgress, payload);
}

// Removes a temp file when dropped, unless it was handed on.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  // Copying is deleted because two owners of one path would both unlink it, the second perhaps
  // after another file took that name. With the copy operations declared there is no move either.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // An empty path means released. The result of unlink is ignored, since the file may not have
    // been created yet when an early return drops the object.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// A running SHA-256 for one stream. `hex` finishes the context, so it is called once, after the
// last `update`; a second stream needs a new object.
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      // High half first, then the low half: the byte 0x3f becomes "3f". The digits are lower case,
      // which is why the expected digest is lowered before the two are compared.
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xF];
    }
    return out;
  }
};

// Writes the whole text or fails. One write may take just a part, for example 40 of 100 bytes, so
// the rest is cut free and tried again until nothing is left.
VoidResult write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal that arrives before anything was written is no error; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return fail(base::fs_util::os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Zero stands for "unknown", and the progress code tests for it before dividing. Header names are
// compared without regard to case, and a value that does not parse is passed over in favour of a
// later one.
std::uint64_t content_length(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (base::text_util::ascii_lower(name) != "content-length") continue;
    if (auto n = base::text_util::parse_u64(base::text_util::trim_unicode_whitespace(value))) return *n;
  }
  return 0;
}

// Streams `url` into the already created, empty temp file `fd`; answers the SHA-256 of
// what was written.
Result<std::string> download_to(App& app, const std::string& url, int fd, const std::string& core_type,
                                const std::string& tag) {
  Sha256 sha;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  long status = 0;
  // Keeps the disk's own error while the callback can only answer "stop". Without it the caller
  // would learn that the transfer ended but not that, say, the disk was full.
  std::optional<std::string> write_error;
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.body_limit = kArchiveCap;
  request.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    // Stops before the body of an error page is written to the temp file or counted as progress.
    // The status kept above lets the end of the function report it.
    if (head.status >= 400) return false;
    total = content_length(head.headers);
    emit_core_progress(app, core_type, tag, "downloading", 0.0, 0, total);
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (auto written = write_all(fd, chunk); !written) {
      write_error = std::move(written.error());
      return false;
    }
    // Hashed only after the write succeeded, so the digest describes the bytes in the file and not
    // merely those received.
    sha.update(chunk);
    downloaded += chunk.size();
    // With a known length of 20 MiB and 5 MiB received this gives 25.0. Without a length it stays
    // at 0 while the byte count still grows.
    const double progress = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
    emit_core_progress(app, core_type, tag, "downloading", progress, downloaded, total);
    return true;
  };
  auto response = http::perform_following_redirects(std::move(request), release_policy(kDownloadLimit));
  // Tested before the response, since a failed write also ends the transfer and the write error is
  // the real cause.
  if (write_error) return fail(std::move(*write_error));
  if (!response) {
    if (response.error().kind == http::ErrorKind::too_large) return fail(std::string(kArchiveTooLarge));
    return fail(std::move(response.error().message));
  }
  // The status is held in two places, the response and the value seen by the head callback. The
  // larger one is reported, so a zero or a lower status on one side cannot hide the failure.
  if (response->status >= 400 || status >= 400) return fail(status_error(std::max(response->status, status)));
  return sha.hex();
}

// The expected SHA-256 from an asset's `digest` "sha256:HEX"; none for other kinds.
// A malformed sha256 digest answers an empty text, which never matches.
std::optional<std::string> expected_sha256(const json& asset) {
  const std::string digest = text_member(asset, "digest").value_or("");
  if (!base::text_util::starts_with_ascii_ci(digest, "sha256:")) return std::nullopt;
  std::string hex = base::text_util::ascii_lower(digest.substr(7));
  // A SHA-256 is 32 bytes and so exactly 64 hex digits. Digits of either case are accepted,
  // because the text was lowered above.
  const bool well_formed = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                             return std::isxdigit(static_cast<unsigned char>(c));
                           });
  return well_formed ? hex : std::string();
}

// The unpacked executable, written beside its target and renamed over it only when
// whole: the old build stays intact until then, and a running core's file is replaced
// rather than written into.
class SiblingWriter {
 public:
  // The temp file sits beside the target because a rename is atomic only within one filesystem.
  // The calls go in the order open, write, commit; dropping the object before a successful commit
  // removes the temp file.
  explicit SiblingWriter(const fs::path& target) : target_(target), temp_(base::fs_util::temp_path_beside(target)) {}

  VoidResult open() {
    // O_EXCL refuses a name that already exists, so no other file is overwritten or followed
    // through a link. The mode has no execute bit, so a half-written build cannot be run.
    fd_ = base::fs_util::UniqueFd(::open(temp_.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd_) return fail(base::fs_util::os_error_text(errno));
    return {};
  }

  VoidResult write(std::string_view data) {
    // Written as a subtraction so that the sum cannot overflow. `written_` never exceeds the cap,
    // because this test comes before the addition, so the difference cannot wrap either. Exactly
    // 256 MiB is still accepted.
    if (data.size() > kUnpackedCap - written_) return fail(std::string(kUnpackedTooLarge));
    written_ += data.size();
    return write_all(fd_.get(), data);
  }

  VoidResult commit() {
    // The order matters: the data reaches the disk first, then the mode is set and the descriptor
    // closed, and the rename comes last. Renaming earlier could leave the target name on an
    // incomplete or non-executable file after a crash.
    if (::fsync(fd_.get()) != 0) return fail(base::fs_util::os_error_text(errno));
    if (::fchmod(fd_.get(), 0755) != 0) return fail(base::fs_util::os_error_text(errno));
    if (fd_.close_checked() != 0) return fail(base::fs_util::os_error_text(errno));
    if (::rename(temp_.path().c_str(), target_.c_str()) != 0) return fail(base::fs_util::os_error_text(errno));
    // After the rename the temp name is gone, so the guard must let go of it; otherwise its
    // destructor would unlink whatever file has that name by then.
    temp_.release();
    return {};
  }

 private:
  fs::path target_;
  TempFile temp_;
  // Declared after `temp_`, so on an early exit the descriptor is closed before the file is
  // unlinked.
  base::fs_util::UniqueFd fd_;
  std::uint64_t written_ = 0;
};

// Unpacks the first entry whose lowered path contains "mihomo" and that is not a folder, then
// stops; later entries are not looked at. The target is touched only by the final commit.
VoidResult extract_zip(const fs::path& archive_path, const fs::path& target) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return fail("out of memory");
  // The seekable reader walks the central directory, the archive's own list.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open archive");
  }
  auto error_text = [&] {
    const char* text = archive_error_string(a.get());
    return std::string(text ? text : "damaged archive");
  };
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return fail(std::string(kNoExecutable));
    // The library's codes grow more negative with severity, so a warning passes and the entry is
    // still used, while a failed or fatal result ends the search.
    if (r < ARCHIVE_WARN) return fail(error_text());
    const char* raw = archive_entry_pathname(entry);
    const std::string name = base::text_util::ascii_lower(raw ? raw : "");
    if (name.find("mihomo") != std::string::npos && !name.ends_with("/") && archive_entry_filetype(entry) != AE_IFDIR) {
      break;
    }
  }
  // A quick refusal from the declared size, before any temp file is made. The size is optional and
  // is merely a claim, so `SiblingWriter` still counts the real bytes.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(kUnpackedCap)) {
    return fail(std::string(kUnpackedTooLarge));
  }
  SiblingWriter out(target);
  if (auto opened = out.open(); !opened) return opened;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
    // Negative means damaged data and zero the end of the entry. Treating both as the end would
    // install a truncated build.
    if (n < 0) return fail(error_text());
    if (n == 0) break;
    if (auto w = out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w;
  }
  return out.commit();
}

// Inflates a gzip file in pieces, so memory stays at the two buffers whatever the size. The output
// is the executable itself, so there is no entry to search for as in a zip.
VoidResult extract_gzip(const fs::path& archive_path, const fs::path& target) {
  base::fs_util::UniqueFd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(base::fs_util::os_error_text(errno));
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, and check the
  // trailer's CRC and length. A plain zlib stream is refused.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("out of memory");
  // The stream lives on the stack, so the deleter frees zlib's inner state and not the struct. The
  // guard covers each early return below.
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
  SiblingWriter out(target);
  if (auto opened = out.open(); !opened) return opened;
  std::vector<unsigned char> input(64 * 1024);
  std::vector<unsigned char> output(256 * 1024);
  bool ended = false;
  for (;;) {
    const ssize_t got = ::read(in.get(), input.data(), input.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(base::fs_util::os_error_text(errno));
    }
    if (got == 0) break;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(got);
    // One input block can expand to far more than the output buffer, so the inner loop goes on
    // until the input is used up, writing out each filled buffer.
    while (z.avail_in > 0) {
      // `ended` is acted on only when more bytes are waiting, so a file that stops right after a
      // member is complete. Bytes after a member must start a new gzip header; anything else fails
      // as bad data.
      if (ended) {
        // Another gzip member follows.
        if (inflateReset(&z) != Z_OK) return fail("inflate reset failed");
        ended = false;
      }
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int r = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR means that no progress was possible this time, not that the data is bad, so it
      // is let through here and dealt with after the write.
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        return fail(std::string(z.msg ? z.msg : zError(r)));
      }
      const std::size_t produced = output.size() - z.avail_out;
      if (auto w = out.write(std::string_view(reinterpret_cast<const char*>(output.data()), produced)); !w) return w;
      if (r == Z_STREAM_END) ended = true;
      // Nothing read and nothing produced: leaving the inner loop avoids calling inflate again
      // with the same state for ever.
      if (r == Z_BUF_ERROR && produced == 0) break;
    }
  }
  // Input that ran out in the middle of a member, or an empty archive, must not be committed.
  // `ended` starts as false, so both cases land here.
  if (!ended) return fail("unexpected end of file");
  return out.commit();
}

// The asset's file name for the temp file: its last path component.
std::string asset_file_name(const std::string& name) {
  // The name comes from the release listing, so folders in it are dropped: "a/b/core.gz" gives
  // "core.gz". Names without a usable last part, such as "a/" or "..", get a fixed name instead,
  // so the temp file stays in the cores folder.
  std::string file = fs::path(name).filename().string();
  if (file.empty() || file == "." || file == "..") file = "core-download";
  return file;
}

}  // namespace

// The format is taken from the asset's name and not from `archive`, whose temp name need not keep
// the ending. An unknown ending fails before either file is opened.
VoidResult extract_core_archive(const fs::path& archive, const fs::path& target, std::string_view asset_name) {
  const std::string lower = base::text_util::ascii_lower(asset_name);
  if (lower.size() >= 4 && lower.ends_with(".zip")) return extract_zip(archive, target);
  if (lower.ends_with(".gz")) return extract_gzip(archive, target);
  return fail(std::string(kUnsupportedArchive));
}

// Finds the release and hands it to `install_release`. It blocks for the network and the
// unpacking, and emits no error event itself; `run_download` does that for both halves.
Result<json> download_core(App& app, const std::string& core_type, const std::optional<std::string>& version) {
  // 1. The release.
  Result<json> release = fail(std::string());
  if (version) {
    const std::string plain = core::identity::normalize_core_version(*version);
    // Publishers differ in whether tags start with "v", so several spellings are tried. When the
    // plain version is "1.19.2" the order is "v1.19.2", "1.19.2", then the text as it was given.
    const std::string candidates[] = {"v" + plain, plain, trimmed(*version)};
    // All spellings are checked before the first request, so a bad version fails without any
    // network traffic.
    for (const auto& tag : candidates) {
      if (!base::text_util::is_blank(tag) && !valid_version_text(tag)) return fail(std::string(kInvalidVersion));
    }
    for (const auto& tag : candidates) {
      if (base::text_util::is_blank(tag)) continue;
      // The first tag that answers wins. If none does, the error of the last one tried is what the
      // caller sees.
      release = release_json(tag_url(owner_of(core_type), tag));
      if (release) break;
    }
  } else {
    release = latest_release(core_type);
  }
  if (!release) return fail(std::move(release.error()));
  return install_release(app, core_type, version, *release);
}

Result<json> install_release(App& app, const std::string& core_type, const std::optional<std::string>& version,
                             const json& found) {
  const json* release = &found;
  // 2. to 4. The tag, the asset and its address.
  std::string tag = "latest";
  // The default "latest" remains when the release has no text for its tag. The tag is reported in
  // the progress events and the answer, and names the file when no version was given.
  if (release->is_object()) {
    auto it = release->find("tag_name");
    if (it != release->end() && it->is_string()) tag = it->get<std::string>();
  }
  // For the specific type the tag becomes part of the target's file name, so it must pass the same
  // test as a typed version. With a given version, `download_core` has already made that test.
  if (!version && trimmed(core_type) == core::identity::kSpecific && !valid_version_text(tag)) {
    return fail(std::string(kInvalidVersion));
  }
  auto asset = select_release_asset(*release);
  if (!asset) return fail(std::string(kNoAsset));
  auto url = asset->find("browser_download_url");
  if (url == asset->end() || !url->is_string()) return fail(std::string(kNoDownloadUrl));
  const std::string asset_name = text_member(*asset, "name").value_or("");

  // 5. and 6. The transfer into a private temp file of the cores folder.
  auto dir = cores_dir();
  if (!dir) return fail(std::move(dir.error()));
  // Held until the function returns, so the archive is removed after success as well as after any
  // failure.
  TempFile archive(base::fs_util::temp_path_beside(*dir / asset_file_name(asset_name)));
  std::string sha;
  {
    // The inner block closes the archive before it is read again for unpacking. The descriptor is
    // dropped on the failure paths too, ahead of the unlink by `archive`.
    base::fs_util::UniqueFd fd(::open(archive.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail(base::fs_util::os_error_text(errno));
    auto got = download_to(app, url->get<std::string>(), fd.get(), core_type, tag);
    if (!got) return fail(std::move(got.error()));
    // Some filesystems report a failed write only at close, so the result is tested before the
    // archive is used.
    if (fd.close_checked() != 0) return fail(base::fs_util::os_error_text(errno));
    sha = std::move(*got);
  }

  // 7. Verifying: the digest, then the target.
  emit_core_progress(app, core_type, tag, "verifying", 100.0, 0, 0);
  // The comparison stands before the target is even worked out, so an archive with the wrong
  // digest leaves the installed build as it was.
  if (auto expected = expected_sha256(*asset); expected && *expected != sha) return fail(std::string(kDigestMismatch));
  // The type is passed explicitly, so the download goes to the managed file even while a custom
  // path is set. A version asked for by the caller names the file in preference to the tag.
  auto target = core_path(core_type, version ? *version : tag);
  if (!target) return fail(std::move(target.error()));

  // 8. to 11. Unpacking into place.
  emit_core_progress(app, core_type, tag, "extracting", 100.0, 0, 0);
  if (auto unpacked = extract_core_archive(archive.path(), *target, asset_name); !unpacked) {
    return fail(std::move(unpacked.error()));
  }
  emit_core_progress(app, core_type, tag, "done", 100.0, 0, 0);
  // Answers the tag as the version, not the normalised text, so a release tagged "v1.19.2" is
  // reported with its "v".
  return success(json{{"path", base::fs_util::path_string(*target)}, {"version", tag}});
}

// --- Installed builds ------------------------------------------------------------------

std::optional<std::string> version_from_banner(std::string_view text) {
  // Compiled once, on the first call; C++ makes this initialisation safe between threads, and
  // matching with a const RE2 is safe too. The patterns run from the most exact to a bare "v"
  // number, so that the loose one is only a last resort.
  static const std::array<std::unique_ptr<RE2>, 4> patterns = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return std::array<std::unique_ptr<RE2>, 4>{
        std::make_unique<RE2>(R"((?i)Mihomo(?:\s+Meta)?\s+v([0-9A-Za-z.\-]+))", options),
        std::make_unique<RE2>(R"((?i)Mihomo(?:\s+Meta)?\s+(alpha-[0-9A-Za-z.\-]+))", options),
        std::make_unique<RE2>(R"((?i)Mihomo(?:\s+Meta)?\s+(smart-[0-9A-Za-z.\-]+))", options),
        std::make_unique<RE2>(R"((?i)\bv([0-9]+\.[0-9A-Za-z.\-]+)\b)", options),
    };
  }();
  // "Mihomo Meta v1.19.2 linux" matches the first pattern and captures "1.19.2"; "Mihomo Meta
  // alpha-ab12" falls through to the second, which keeps the "alpha-" prefix in its group.
  for (const auto& pattern : patterns) {
    if (!pattern->ok()) continue;
    re2::StringPiece group;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern, &group)) continue;
    // A group that took no part in the match comes back as a null piece.
    if (group.data() == nullptr) continue;
    // `group` is a view into `text`, so it is copied through the normalising call before the
    // function returns. An empty result moves on to the next pattern.
    std::string version = core::identity::normalize_core_version(std::string_view(group.data(), group.size()));
    if (!version.empty()) return version;
  }
  return std::nullopt;
}

std::optional<std::string> core_binary_version(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  // Runs the build itself with `-v`, limited to 5 seconds and 64 KiB of output. It costs a process
  // start, so callers belong on the blocking pool.
  auto output = base::process::run({path.string(), "-v"}, kProbeLimit, kProbeCap);
  if (!output) return std::nullopt;
  // Both streams are searched, whichever one the build prints its banner to. The line break keeps
  // the end of one from joining the start of the other into a false match.
  const std::string text = base::json_text::lossy_utf8(output->out) + "\n" + base::json_text::lossy_utf8(output->err);
  return version_from_banner(text);
}

namespace {

// Seconds and nanoseconds become milliseconds: 12 s and 345678901 ns give 12345. Times before 1970
// become 0, because the cast would turn them into huge values that sort as newest.
std::uint64_t modified_millis(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Appends a record for each recognised build in the folder. A folder that does not exist adds
// nothing and is no error, but a failure while reading stops the scan and is passed on.
VoidResult scan_folder(const fs::path& folder, bool managed, json& records) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path path = it->path();
    struct stat st {};
    // lstat looks at the link and not its target, so symbolic links fail the regular-file test
    // below and are left out of the list.
    if (::lstat(path.c_str(), &st) != 0) return fail(base::fs_util::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) continue;
    const std::string name = path.filename().string();
    // Temp files of downloads and unpacking are never builds.
    if (name.ends_with(".tmp")) continue;
    // JSON texts must be UTF-8. A name that the conversion would alter is skipped, because the
    // reported path would no longer lead to the file.
    if (base::json_text::lossy_utf8(name) != name) continue;
    auto identity = core::identity::installed_core_identity(name);
    if (!identity) continue;
    // The version in the file name is preferred, being free to read. Without one the build is
    // started to ask it, which can take up to 5 seconds per file.
    std::optional<std::string> version = identity->version ? identity->version : core_binary_version(path);
    json record = json::object();
    record["type"] = identity->core_type;
    record["coreType"] = identity->core_type;
    record["version"] = version ? json(*version) : json(nullptr);
    record["path"] = base::fs_util::path_string(path);
    record["size"] = static_cast<std::uint64_t>(st.st_size);
    record["modifiedAt"] = modified_millis(st);
    record["managed"] = managed;
    record["source"] = managed ? "managed" : "bundled";
    records.push_back(std::move(record));
  }
  // On an error the iterator becomes the end iterator, so the loop finishes without reaching its
  // inner test. This test after it keeps a broken listing from passing as a complete one.
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

Result<json> core_installed() {
  auto dir = cores_dir();
  if (!dir) return fail(std::move(dir.error()));
  json records = json::array();
  if (auto scanned = scan_folder(*dir, true, records); !scanned) return fail(std::move(scanned.error()));
  if (auto bundled = storage::resources::existing_resource_dir({"extra/sidecar", "sidecar", "cores"})) {
    // The bundled lookup can resolve to the managed folder itself; scanning it twice would list
    // each build once as managed and once as bundled.
    if (!core::paths::same_existing_path(*bundled, *dir)) {
      if (auto scanned = scan_folder(*bundled, false, records); !scanned) return fail(std::move(scanned.error()));
    }
  }
  // Newest first. The sort is stable and managed builds were added first, so on equal times they
  // stay ahead of the bundled ones.
  std::stable_sort(records.begin(), records.end(), [](const json& a, const json& b) {
    return a["modifiedAt"].get<std::uint64_t>() > b["modifiedAt"].get<std::uint64_t>();
  });
  return success(json{{"cores", std::move(records)}});
}

// --- Version cache -------------------------------------------------------------------

namespace {

// `versions` is the finished array from `release_versions`, already filtered and cut to the count
// in its key, so a hit can be answered as it is.
struct VersionCacheEntry {
  std::uint64_t fetched_at = 0;  // Unix milliseconds
  json versions;
};

// The release listings of this run, by "{type}:{count}".
struct VersionCache {
  // Guards `entries`. It is held for short map operations and released before any await, since a
  // coroutine may resume on another thread than the one that locked it.
  std::mutex mutex;
  std::map<std::string, VersionCacheEntry> entries;
};

}  // namespace

bool cache_fresh(std::uint64_t fetched_at, std::uint64_t now) {
  // A clock set back must not wrap the unsigned difference: fetched at 5000 and now 4000 gives age
  // 0 and counts as fresh. An age exactly equal to the limit is stale.
  const std::uint64_t age = now > fetched_at ? now - fetched_at : 0;
  return age < kVersionCacheMillis;
}

std::size_t clear_version_cache(App& app, const std::optional<std::string>& prefix) {
  auto& cache = app.state_or_create<VersionCache>();
  std::lock_guard lock(cache.mutex);
  const std::size_t before = cache.entries.size();
  if (prefix && !base::text_util::is_blank(*prefix)) {
    // The colon closes the type name: "stable" clears "stable:20" and "stable:50" but leaves a key
    // such as "stable-x:20" alone. A missing or blank prefix clears the whole cache.
    const std::string key_prefix = *prefix + ":";
    std::erase_if(cache.entries, [&](const auto& item) { return item.first.starts_with(key_prefix); });
    return before - cache.entries.size();
  }
  cache.entries.clear();
  return before;
}

// --- The family ----------------------------------------------------------------------

namespace {

std::string type_arg(const json& args, std::string_view fallback) {
  return arg_string(args, 0).value_or(std::string(fallback));
}

// getKernelPath
Result<json> get_kernel_path(CompatCall&) {
  auto custom = custom_kernel_path();
  if (!custom) return fail(std::move(custom.error()));
  std::optional<fs::path> path;
  // A custom path is reported even when its file is gone, with `exists` false, so the user can see
  // what is set. With neither a custom nor a default build the path is an empty text.
  if (*custom) {
    path = fs::path(**custom);
  } else if (auto found = default_mihomo_executable()) {
    path = std::move(*found);
  }
  std::error_code ec;
  const bool exists = path && fs::exists(*path, ec);
  return success(json{{"path", path ? base::fs_util::path_string(*path) : std::string()},
                      {"isDefault", !custom->has_value()},
                      {"exists", exists}});
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  // Follows links, so a dangling one counts as absent. A status that cannot be read also answers
  // false rather than an error.
  return fs::exists(fs::status(path, ec));
}

// resetKernelPath
Result<json> reset_kernel_path(CompatCall& call) {
  if (auto cleared = set_custom_kernel_path(std::nullopt); !cleared) return fail(std::move(cleared.error()));
  auto found = default_mihomo_executable();
  // Clearing the setting does not touch a running core, which goes on with the file it was started
  // from; `needsRestart` tells the front end so. A missing default build is no failure here, just
  // an empty path.
  const bool running = running_state::sync_core_running_state(call.app);
  return success(json{{"path", found ? base::fs_util::path_string(*found) : std::string()},
                      {"isDefault", true},
                      {"exists", found && metadata_readable(*found)},
                      {"needsRestart", running}});
}

// coreSetCustomPath
Result<json> set_custom_path(CompatCall& call) {
  const std::string path = trimmed(arg_string(call.args, 0).value_or(""));
  // An empty path is a valid request that clears the setting, so the existence test applies to
  // real paths only. A wrong path is answered as a `failure` reply, whereas `fail` is kept for
  // errors of storage or system.
  if (!path.empty()) {
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec)) return failure("内核文件不存在");
  }
  const std::optional<std::string> value = path.empty() ? std::nullopt : std::optional<std::string>(path);
  if (auto written = set_custom_kernel_path(value); !written) return fail(std::move(written.error()));
  return success(json{{"path", value ? json(*value) : json(nullptr)}});
}

// selectKernelExecutable
Task<Result<json>> select_kernel_executable(CompatCall& call) {
  FileDialog dialog;
  dialog.mode = FileDialog::Mode::open_file;
  dialog.title = "选择 Quorvi Core";
  auto chosen = co_await call.app.file_dialog(std::move(dialog));
  if (!chosen) co_return fail(std::move(chosen.error()));
  // Closing the dialog is an ordinary answer marked `canceled`, not an error, and the stored path
  // stays as it was.
  if (!*chosen) co_return json{{"canceled", true}, {"success", false}};
  const std::string path = base::json_text::lossy_utf8(**chosen);
  // The references to `path` and `call` hold because this coroutine waits for the work and keeps
  // its frame alive until it is done.
  co_return co_await call.app.runtime().run_blocking([&call, &path]() -> Result<json> {
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec)) return failure("选择的内核文件不存在");
    if (auto written = set_custom_kernel_path(path); !written) return fail(std::move(written.error()));
    const bool running = running_state::sync_core_running_state(call.app);
    return success(
        json{{"path", path}, {"isDefault", false}, {"exists", true}, {"needsRestart", running}, {"canceled", false}});
  });
}

Result<json> get_installed_cores(CompatCall&) { return core_installed(); }

// coreGetAvailableVersions
Task<Result<json>> get_available_versions(CompatCall& call) {
  const std::string type = type_arg(call.args, core::identity::kStable);
  // Used when the count is missing, negative or not an integer.
  std::int64_t count = 20;
  if (const json* given = arg_value(call.args, 1)) {
    if (given->is_number_unsigned()) {
      // Capped before the cast, because an unsigned JSON number can exceed the signed range and
      // would turn negative. The listing clamps the count further, to 100.
      count = static_cast<std::int64_t>(std::min<std::uint64_t>(given->get<std::uint64_t>(), INT64_MAX));
    } else if (given->is_number_integer() && given->get<std::int64_t>() >= 0) {
      count = given->get<std::int64_t>();
    }
  }
  const json* refresh_arg = arg_value(call.args, 2);
  const bool refresh = refresh_arg && refresh_arg->is_boolean() && refresh_arg->get<bool>();
  // The key uses the count as asked for, before that clamp, so requests for 100 and for 500 are
  // cached apart even though they yield the same list.
  const std::string key = format_text("{}:{}", type, count);
  auto& cache = call.app.state_or_create<VersionCache>();
  if (!refresh) {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && cache_fresh(it->second.fetched_at, now_millis())) {
      co_return success(json{{"versions", it->second.versions}});
    }
  }
  // Fetched without the lock. Two callers that miss together both fetch, and the later one simply
  // overwrites the entry.
  auto versions = co_await call.app.runtime().run_blocking([&] { return release_versions(type, count); });
  if (!versions) co_return fail(std::move(versions.error()));
  {
    std::lock_guard lock(cache.mutex);
    // The time is taken after the fetch, so a slow request does not shorten the entry's life. The
    // list is copied here because the answer below moves the original.
    cache.entries[key] = VersionCacheEntry{now_millis(), *versions};
  }
  co_return success(json{{"versions", std::move(*versions)}});
}

// coreCheckUpdate
Result<json> check_update(CompatCall& call) {
  const std::string type = type_arg(call.args, core::identity::kStable);
  // An explicit type compares the managed build of that type, whatever custom path is set.
  auto path = core_path(type, std::nullopt);
  if (!path) return fail(std::move(path.error()));
  const auto current = core_binary_version(*path);
  auto release = latest_release(type);
  if (!release) return fail(std::move(release.error()));
  std::optional<std::string> latest;
  if (release->is_object()) {
    auto it = release->find("tag_name");
    if (it != release->end() && it->is_string()) {
      std::string normalized = core::identity::normalize_core_version(it->get_ref<const std::string&>());
      if (!normalized.empty()) latest = std::move(normalized);
    }
  }
  // Both versions must be known and equal after normalising. A build that is not installed or
  // prints no version therefore shows `hasUpdate` true.
  const bool up_to_date = latest && current && core::identity::normalize_core_version(*current) == *latest;
  return success(json{{"hasUpdate", !up_to_date},
                      {"currentVersion", current ? json(*current) : json(nullptr)},
                      {"latestVersion", latest ? json(*latest) : json(nullptr)},
                      {"releaseInfo", std::move(*release)}});
}

// Type and version are taken by value because the two callers below return this task without
// awaiting it: their local texts are gone before the download ends, and references would dangle.
Task<Result<json>> run_download(CompatCall& call, std::string type, std::optional<std::string> version) {
  auto result = co_await call.app.runtime().run_blocking([&] { return download_core(call.app, type, version); });
  if (!result) {
    emit_core_error(call.app, type, version, result.error());
    co_return fail(std::move(result.error()));
  }
  // A successful download drops the cached listings of this type alone, so the next request for
  // them goes to the network. Other types keep theirs.
  clear_version_cache(call.app, type);
  co_return std::move(*result);
}

Task<Result<json>> download_latest(CompatCall& call) {
  return run_download(call, type_arg(call.args, core::identity::kStable), std::nullopt);
}

Task<Result<json>> download_specific_version(CompatCall& call) {
  // The version is passed on as typed. `download_core` normalises and checks it, and without one
  // it takes the latest release.
  return run_download(call, type_arg(call.args, core::identity::kSpecific), arg_string(call.args, 1));
}

// The restart that makes a switch take effect on a running core.
Task<json> restart_after_switch(CompatCall& call, const std::string& type, const std::optional<std::string>& version) {
  App& app = call.app;
  struct Before {
    bool running = false;
    std::optional<std::string> last;
  };
  auto before = co_await app.runtime().run_blocking([&app] {
    Before out;
    out.running = running_state::sync_core_running_state(app);
    // The last profile is read only for a running core, since nothing is restarted otherwise. A
    // failed read leaves it absent, and the runtime state may still know a path.
    if (out.running) {
      if (auto last = profiles::read_last_config(); last) out.last = std::move(*last);
    }
    return out;
  });
  // Not running is a normal end: the settings are already stored, and the next start looks the
  // build up through them. `skipped` keeps `switch_core` from treating this as a failure.
  if (!before.running) co_return json{{"restarted", false}, {"skipped", true}, {"reason", "mihomo-not-running"}};
  const auto path = call.state.with_runtime(
      [&](RuntimeState& rt) { return rt.core_manager.prefer_runtime_or_preferred(before.last); });
  if (!path) co_return json{{"restarted", false}, {"skipped", true}, {"reason", "no-active-config"}};

  emit_core_progress(app, type, version, "restarting", 100.0, 0, 0);
  auto started = co_await lifecycle::start_mihomo(app, call.state, *path);
  if (!started) {
    // Both listeners are told, those of the download progress and those of the restart. The record
    // carries the text in `error`, while a start that answered without success puts its whole
    // reply in `result`.
    emit_core_error(app, type, version, started.error());
    app.emit(app::events::kServiceRestarted, json{{"success", false}, {"error", started.error()}});
    co_return json{{"restarted", false}, {"configPath", *path}, {"error", started.error()}};
  }
  auto ok = started->find("success");
  // Counts as restarted only on a boolean true. A reply of another shape or without `success` goes
  // to the failure path below.
  if (started->is_object() && ok != started->end() && ok->is_boolean() && ok->get<bool>()) {
    emit_core_progress(app, type, version, "done", 100.0, 0, 0);
    app.emit(app::events::kServiceRestarted, json{{"success", true}});
    co_return json{{"restarted", true}, {"configPath", *path}, {"result", std::move(*started)}};
  }
  const bool has_error = started->is_object() && started->contains("error") && (*started)["error"].is_string();
  const std::string error =
      has_error ? (*started)["error"].get<std::string>() : std::string("Failed to restart service");
  emit_core_error(app, type, version, error);
  app.emit(app::events::kServiceRestarted, json{{"success", false}, {"error", error}});
  co_return json{{"restarted", false}, {"configPath", *path}, {"result", std::move(*started)}};
}

// coreSwitchCore
Task<Result<json>> switch_core(CompatCall& call) {
  const std::string type = type_arg(call.args, core::identity::kStable);
  std::optional<std::string> version;
  if (auto given = arg_string(call.args, 1)) {
    std::string normalized = core::identity::normalize_core_version(*given);
    if (!normalized.empty()) version = std::move(normalized);
  }
  // Tested after normalising, so a version text that normalises to nothing is refused like a
  // missing one.
  if (type == core::identity::kSpecific && !version) co_return failure("请先选择具体版本");
  if (version && !valid_version_text(*version)) co_return failure(kInvalidVersion);

  // The result has three forms: an error, a reply to send back at once, or an empty optional
  // meaning that the settings are written and the restart may follow.
  auto prepared = co_await call.app.runtime().run_blocking([&]() -> Result<std::optional<json>> {
    auto path = core_path(type, version);
    if (!path) return fail(std::move(path.error()));
    std::error_code ec;
    // Checked before the first write, so asking for a build that was not downloaded leaves the
    // current selection alone.
    if (!fs::exists(*path, ec)) return std::optional<json>(failure("内核文件不存在，请先下载"));
    emit_core_progress(call.app, type, version, "switching", 100.0, 0, 0);
    if (auto w = storage::set_setting(kCoreTypeKey, type); !w) return fail(std::move(w.error()));
    // Null is written when no version was given, so that an earlier pinned version does not linger
    // in the settings.
    if (auto w = storage::set_setting(kSpecificVersionKey, version ? json(*version) : json(nullptr)); !w) {
      return fail(std::move(w.error()));
    }
    // A custom path is tried before the stored type, so without clearing it the switch would have
    // no effect.
    if (auto w = set_custom_kernel_path(std::nullopt); !w) return fail(std::move(w.error()));
    return std::optional<json>();
  });
  if (!prepared) co_return fail(std::move(prepared.error()));
  if (*prepared) co_return std::move(**prepared);

  json record = co_await restart_after_switch(call, type, version);
  const bool skipped = record.contains("skipped") && record["skipped"] == true;
  const bool restarted = record["restarted"] == true;
  std::optional<std::string> error;
  // The text is taken from the record itself first, then from the start's reply, and a fixed one
  // is used when neither has any. A skipped restart gives no error, so it counts as success.
  if (record.contains("error") && record["error"].is_string()) {
    error = record["error"].get<std::string>();
  } else if (record.contains("result") && record["result"].is_object() && record["result"].contains("error") &&
             record["result"]["error"].is_string()) {
    error = record["result"]["error"].get<std::string>();
  } else if (!skipped && !restarted) {
    error = "重启内核失败";
  }
  if (!error) co_return success(json{{"runtimeRestart", std::move(record)}});
  // The switch is not rolled back: the new build stays selected, and the message says that the
  // switch took place but the restart failed. The full record goes along for the details.
  co_return json{{"success", false},
                 {"error", format_text("内核已切换，但重启内核失败: {}", *error)},
                 {"runtimeRestart", std::move(record)}};
}

// coreDeleteCore
Result<json> delete_core(CompatCall& call) {
  const std::string given = trimmed(arg_string(call.args, 0).value_or(""));
  if (given.empty()) return failure("缺少内核路径");
  const fs::path path(given);
  std::error_code ec;
  if (!fs::exists(path, ec)) return failure("内核文件不存在");
  auto dir = cores_dir();
  if (!dir) return fail(std::move(dir.error()));
  // Both paths are made canonical before they are compared, so "..", relative parts and links are
  // resolved. Comparing the given text would let "cores/../other" look like a path inside the
  // folder.
  const fs::path folder = fs::canonical(*dir, ec);
  if (ec) return fail(ec.message());
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  // Compares whole path components: the folder is a prefix when all its parts are used up.
  // "/data/cores-old/x" is thus not inside "/data/cores", which a plain text comparison would have
  // claimed.
  auto [folder_end, inside_end] = std::mismatch(folder.begin(), folder.end(), canonical.begin(), canonical.end());
  if (folder_end != folder.end()) return failure("仅允许删除应用管理的内核目录内的文件");
  (void)inside_end;
  auto custom = custom_kernel_path();
  if (!custom) return fail(std::move(custom.error()));
  // Three builds are protected in turn: the custom one, the selected one and the one a running
  // core would be using. Identity is judged on the existing files, not by the spelling of their
  // paths.
  if (*custom && core::paths::same_existing_path(path, fs::path(**custom))) {
    return failure("当前文件是自定义内核路径，请先取消自定义路径后再删除");
  }
  auto selected = core_path(std::nullopt, std::nullopt);
  if (!selected) return fail(std::move(selected.error()));
  if (core::paths::same_existing_path(path, *selected)) return failure("不能删除当前选择的内核，请先切换到其他内核");
  if (running_state::sync_core_running_state(call.app)) {
    // The running build is worked out by the same lookup that finds the executable, which may fall
    // back to a default build that differs from the selected file.
    if (auto running = find_mihomo_executable(); running && core::paths::same_existing_path(path, *running)) {
      return failure("内核正在运行，停止后再删除");
    }
  }
  // unlink, not remove: a folder (the cores folder itself) is never deleted here.
  if (::unlink(canonical.c_str()) != 0) return fail(base::fs_util::os_error_text(errno));
  return success(json{{"deleted", true}, {"path", base::fs_util::path_string(canonical)}});
}

// coreGetRuntimeState
Task<Result<json>> get_runtime_state(CompatCall& call) {
  App& app = call.app;
  struct Before {
    bool sidecar = false;
    std::optional<std::string> preferred;
  };
  // Process and file checks go first, on the blocking pool. Their results are handed on as plain
  // values, so nothing here waits for the disk while the runtime state is held.
  auto before = co_await app.runtime().run_blocking([&app] {
    Before out;
    out.sidecar = running_state::sync_core_running_state(app);
    if (auto last = profiles::read_last_config(); last) out.preferred = std::move(*last);
    return out;
  });

  json description = json::object();
  json probe_options = json::object();
  probe_options["timeout"] = 2000;
  auto probe = co_await quorvi::controller::mihomo_transport::request_inner(
      app, std::string("/version"), std::move(probe_options), quorvi::controller::mihomo_transport::kBackEnd);
  if (!probe) {
    const ControllerEndpoint endpoint =
        co_await app.runtime().run_blocking([&app] { return running_state::active_runtime_controller_endpoint(app); });
    // The controller gave no reply at all. The version members are still present as null, so the
    // front end finds these keys in either case.
    description = json{{"controllerAvailable", false},
                       {"controllerError", probe.error()},
                       {"controllerStatus", nullptr},
                       {"controllerMode", "ipc"},
                       {"socketPath", endpoint.socket_path},
                       {"socketArg", endpoint.socket_arg},
                       {"httpFallback", false},
                       {"coreVersion", nullptr},
                       {"coreMeta", nullptr},
                       {"corePremium", nullptr}};
  } else {
    const json& reply = *probe;
    const json status = reply.is_object() && reply.contains("status") ? reply["status"] : json(nullptr);
    auto failed = quorvi::controller::mihomo_controller::http_failure(reply, "Mihomo controller unavailable");
    // A reply can still be a failure by its HTTP status, so having an answer does not by itself
    // mean that the controller is available.
    description["controllerAvailable"] = !failed.has_value();
    description["controllerError"] = failed ? json(*failed) : json(nullptr);
    description["controllerStatus"] = status;
    description["coreVersion"] = nullptr;
    description["coreMeta"] = nullptr;
    description["corePremium"] = nullptr;
    // Members are taken over only when they have the expected type; otherwise the nulls set above
    // remain.
    if (!failed && reply.is_object() && reply.contains("data") && reply["data"].is_object()) {
      const json& data = reply["data"];
      if (data.contains("version") && data["version"].is_string()) description["coreVersion"] = data["version"];
      if (data.contains("meta") && data["meta"].is_boolean()) description["coreMeta"] = data["meta"];
      if (data.contains("premium") && data["premium"].is_boolean()) description["corePremium"] = data["premium"];
    }
    const json transport = quorvi::controller::mihomo_controller::controller_probe_payload(reply);
    // Copied after the members above, so a transport member of the same name replaces them.
    for (auto it = transport.begin(); it != transport.end(); ++it) description[it.key()] = it.value();
  }
  const bool reachable = description["controllerAvailable"] == true;

  json view;
  RuntimeStateResolution resolution;
  // The state and its resolution are read in one call, so that both describe the same moment. The
  // resolution weighs the sidecar process, the controller's reachability and the last profile.
  call.state.with_runtime([&](RuntimeState& rt) {
    view = rt.core_manager.state();
    resolution = rt.core_manager.resolve_runtime_state(before.sidecar, reachable, before.preferred);
  });
  if (!view.is_object()) view = json::object();
  view["runningMode"] = running_mode_text(resolution.mode);
  if (resolution.mode == RunningMode::service) {
    // In service mode the process belongs to the service, so its status replaces the running flag
    // and pid from the manager. If the status cannot be read, the manager's values stay.
    if (auto status = core::service::get_status(); status && status->is_object()) {
      const json pid = status->contains("pid") ? (*status)["pid"] : json(nullptr);
      view["coreRunning"] = status->value("running", false);
      view["pid"] = pid;
      view["corePid"] = pid;
    }
  }
  view["helper"] =
      core::service::helper_service_status_payload(core::service::HelperState{}, core::service::HelperIpcSnapshot{});
  view["preferredConfig"] = before.preferred ? json(*before.preferred) : json(nullptr);
  // While running, the resolved path comes first and the last profile second. A core that is not
  // running has no active profile, even if a preferred one is known.
  if (resolution.running) {
    view["runtimeActiveConfig"] = resolution.config_path ? json(*resolution.config_path)
                                  : before.preferred     ? json(*before.preferred)
                                                         : json(nullptr);
  } else {
    view["runtimeActiveConfig"] = nullptr;
  }
  view["activeConfigSource"] = resolution.running && !resolution.config_path
                                   ? std::string("preferred")
                                   : std::string(active_config_source_label(resolution.source));
  view["identity"] = core::identity::kIdentity.to_json();
  view["resources"] = co_await app.runtime().run_blocking(
      [] { return storage::resources::core_resource_status([] { return find_mihomo_executable(); }); });
  // The probe's members are laid over the view, so they win wherever both have the same name.
  for (auto it = description.begin(); it != description.end(); ++it) view[it.key()] = it.value();
  // Must stay behind the merges: once the core is resolved as running, no earlier value, such as
  // one from the service status, may say otherwise.
  if (resolution.running) view["coreRunning"] = true;
  co_return success(std::move(view));
}

// coreGetCurrentConfig
Result<json> get_current_config(CompatCall&) {
  auto type = storage::setting(kCoreTypeKey, std::string(core::identity::kStable));
  if (!type) return fail(std::move(type.error()));
  auto pinned = storage::setting(kSpecificVersionKey, nullptr);
  if (!pinned) return fail(std::move(pinned.error()));
  auto custom = custom_kernel_path();
  if (!custom) return fail(std::move(custom.error()));
  auto path = core_path(std::nullopt, std::nullopt);
  if (!path) return fail(std::move(path.error()));
  const auto version = core_binary_version(*path);
  // A stored type that is not a text is treated as "mihomo", which belongs to the stable series.
  // `coreType` in the answer still shows the stored value unchanged.
  const std::string type_text = type->is_string() ? trimmed(type->get_ref<const std::string&>()) : "mihomo";
  // Defined by exclusion: anything other than alpha and smart counts as stable, the specific type
  // included.
  const bool stable = type_text != core::identity::kAlpha && type_text != core::identity::kSmart;
  return success(json{
      {"config",
       {{"coreType", *type}, {"specificVersion", *pinned}, {"customPath", *custom ? json(**custom) : json(nullptr)}}},
      {"corePath", base::fs_util::path_string(*path)},
      {"version", version ? json(*version) : json(nullptr)},
      {"stableReleaseSeries", stable},
      {"exists", metadata_readable(*path)}});
}

// coreClearVersionCache
Task<Result<Reply>> clear_cache(CompatCall& call) {
  // No prefix means the whole cache, and a blank argument is treated the same way. The work is in
  // memory alone, so it runs directly and not on the blocking pool.
  std::optional<std::string> prefix;
  if (auto given = arg_string(call.args, 0)) {
    std::string text = trimmed(*given);
    if (!text.empty()) prefix = std::move(text);
  }
  co_return Reply(success(json{{"cleared", clear_version_cache(call.app, prefix)}}));
}

using app::compat::blocking;
using app::compat::value;

// Eleven commands are listed under two names, "core:switch-core" and "coreSwitchCore" for
// instance, and both must point to the same handler. Plain functions are wrapped in `blocking`,
// coroutines in `value`.
constexpr app::compat::Method kMethods[] = {
    {"core:check-update", blocking<check_update>},
    {"core:clear-version-cache", clear_cache},
    {"core:delete-core", blocking<delete_core>},
    {"core:download-core", value<download_latest>},
    {"core:download-specific-version", value<download_specific_version>},
    {"core:get-available-versions", value<get_available_versions>},
    {"core:get-current-config", blocking<get_current_config>},
    {"core:get-installed-cores", blocking<get_installed_cores>},
    {"core:get-runtime-state", value<get_runtime_state>},
    {"core:set-custom-path", blocking<set_custom_path>},
    {"core:switch-core", value<switch_core>},
    {"coreCheckUpdate", blocking<check_update>},
    {"coreClearVersionCache", clear_cache},
    {"coreDeleteCore", blocking<delete_core>},
    {"coreDownloadCore", value<download_latest>},
    {"coreDownloadSpecificVersion", value<download_specific_version>},
    {"coreGetAvailableVersions", value<get_available_versions>},
    {"coreGetCurrentConfig", blocking<get_current_config>},
    {"coreGetInstalledCores", blocking<get_installed_cores>},
    {"coreGetRuntimeState", value<get_runtime_state>},
    {"coreSetCustomPath", blocking<set_custom_path>},
    {"coreSwitchCore", value<switch_core>},
    {"getKernelPath", blocking<get_kernel_path>},
    {"resetKernelPath", blocking<reset_kernel_path>},
    {"selectKernelExecutable", value<select_kernel_executable>},
};
// Breaks the build when an entry is added out of order. In byte order the colon comes before the
// capital letters, so the "core:" names stand ahead of the "coreX" ones.
static_assert(app::compat::sorted_by_name(kMethods));

constexpr app::compat::FamilyTable kFamily{"core_commands", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

Task<Result<Reply>> dispatch_compat_call(CompatCall& call) {
  return app::compat::dispatch(kFamily, call, "Unsupported core method: ");
}

}  // namespace quorvi::core::core_commands
