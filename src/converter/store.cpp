/*
 * Maps subscription ids to files and moves JSON records between those files and the callers.
 * Reading by id, writing and deleting go through the same sanitized file name, so a record is
 * found again under the name it was stored with. Listing and counting walk the folder themselves,
 * and no state is held between calls. Folder and write errors travel back as failed results, while
 * an unreadable document is simply left out of a listing.
 */
#include "converter/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "converter/converter.hpp"
#include "converter/text.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "storage/storage.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::converter {

namespace fs = std::filesystem;
using nlohmann::json;

std::uint64_t converter_now_ms() {
#if QUORVI_TEST_HOOKS
  // The fixed value counts only when the whole text is a number: "1000" is used, while "1000ms" or
  // an empty text falls through to the system clock.
  if (const char* fixed = std::getenv("QUORVI_TEST_CONVERTER_NOW_MS"); fixed != nullptr && *fixed != '\0') {
    std::uint64_t value = 0;
    const std::string_view text(fixed);
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        ec == std::errc() && end == text.data() + text.size()) {
      return value;
    }
  }
#endif
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// --- Settings ------------------------------------------------------------------------

Result<json> converter_settings() { return storage::setting(kSettingsKey, converter_default_settings()); }

Result<std::uint16_t> converter_port() {
  auto settings = converter_settings();
  if (!settings) return fail(std::move(settings.error()));
  return converter_port_from(*settings);
}

// --- Record files --------------------------------------------------------------------

namespace {

constexpr mode_t kRecordMode = 0600;

// The temp files of atomic writes (".NAME.tmp-…") are never records.
bool is_temp_file(const fs::path& path) {
  const std::string name = path.filename().native();
  // Both parts are needed: ".a.json.tmp-1" is a temp file, but "a.json.tmp-1" without the leading
  // dot is not.
  return name.starts_with('.') && name.find(".json.tmp-") != std::string::npos;
}

std::string record_text(const json& record) { return base::json_text::dump_pretty(record, 2); }

}  // namespace

Result<fs::path> converter_subscription_dir() {
  auto base = storage::app_data_dir();
  if (!base) return fail(std::move(base.error()));
  fs::path dir = *base / kSubscriptionFolder;
  // Runs on every call, so even a plain lookup creates the folder and later steps can rely on it
  // being there.
  if (auto made = base::fs_util::ensure_private_dir(dir); !made) return fail(std::move(made.error()));
  return dir;
}

Result<fs::path> converter_subscription_file(std::string_view id) {
  auto dir = converter_subscription_dir();
  if (!dir) return fail(std::move(dir.error()));
  // Different ids can meet in one file: "a/b" and "a:b" both become "a_b.json".
  return *dir / (base::text_util::sanitize_file_name(id) + ".json");
}

std::optional<json> converter_read_subscription(const fs::path& path) {
  // Only regular files: opening a FIFO someone left in the folder would wait forever.
  std::error_code ec;
  // With the error code a missing path or a failed status query gives false here instead of
  // throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = base::fs_util::read_file(path);
  if (!text) return std::nullopt;
  json doc = base::json_text::parse(*text);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

json converter_list_from_dir(const fs::path& dir, std::uint16_t port) {
  json out = json::array();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // An error while stepping ends the walk, and the summaries gathered so far are still returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (is_temp_file(path)) continue;
    auto doc = converter_read_subscription(path);
    if (!doc) continue;
    // The id comes from the document, not from the file name, and the address below is built from
    // it.
    const auto id = proxy_str(*doc, "id");
    if (!id) continue;
    json summary = json::object();
    summary["id"] = *id;
    summary["name"] = proxy_str(*doc, "name").value_or("Converted");
    summary["targetFormat"] = proxy_str(*doc, "targetFormat").value_or("clash-meta");
    const json* last = detail::member(*doc, "lastUpdate");
    // Negative numbers, fractions and texts are reported as 0; only an unsigned number passes
    // through.
    summary["lastUpdate"] = last != nullptr && last->is_number_unsigned() ? *last : json(0);
    summary["url"] = converter_public_url(port, *id);
    out.push_back(std::move(summary));
  }
  return out;
}

std::size_t converter_subscription_count() {
  auto dir = converter_subscription_dir();
  if (!dir) return 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return 0;
  std::size_t count = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Goes by the name alone without opening the file, so this count can be higher than the number
    // of listed records. A temp file such as ".a.json.tmp-1" has the extension ".tmp-1" and is not
    // counted.
    if (it->path().extension() == ".json") ++count;
  }
  return count;
}

// The record is stored as given: its own `id` is neither set nor compared with the argument.
VoidResult converter_write_subscription(std::string_view id, const json& record) {
  auto path = converter_subscription_file(id);
  if (!path) return fail(std::move(path.error()));
  return base::fs_util::write_file_atomic(*path, record_text(record), kRecordMode);
}

Result<std::string> converter_write_new_subscription(const std::string& base, json record) {
  auto dir = converter_subscription_dir();
  if (!dir) return fail(std::move(dir.error()));
  // Generated ids are plain file names already; a taken one gets the next number.
  for (std::uint64_t n = 1;; ++n) {
    std::string id = n == 1 ? base : format_text("{}_{}", base, n);
    // Set anew in each round before the text is made, so the stored id matches the file being
    // tried. With "s" and "s_2" taken, the third round writes "s_3".
    record["id"] = id;
    auto written = base::fs_util::write_new_file_atomic(*dir / (base::text_util::sanitize_file_name(id) + ".json"),
                                                        record_text(record), kRecordMode);
    if (!written) return fail(std::move(written.error()));
    // False means the name was taken. The write itself reports this, so no separate existence
    // check comes first.
    if (*written) return id;
  }
}

Result<json> converter_delete_subscription(std::string_view id) {
  // A refused id and an absent record are normal answers with `success` false; folder and removal
  // errors fail the call instead.
  if (base::text_util::has_control_char(id)) return json{{"error", kIdHasControl}, {"success", false}};
  auto path = converter_subscription_file(id);
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  if (!fs::exists(*path, ec)) return json{{"error", kSubscriptionNotFound}, {"success", false}};
  if (::unlink(path->c_str()) != 0) return fail(base::fs_util::os_error_text(errno));
  return json{{"success", true}};
}

// --- Addresses -----------------------------------------------------------------------

std::string converter_public_url(std::uint16_t port, std::string_view id) {
  return format_text("http://127.0.0.1:{}/sub/{}", port, id);
}

// Host and port are not looked at, and escapes stay undecoded: "/sub/abc?x=1" gives "abc".
std::optional<std::string> converter_local_id_from_url(std::string_view address) {
  constexpr std::string_view kMarker = "/sub/";
  const auto at = address.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  rest = detail::trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace quorvi::converter
