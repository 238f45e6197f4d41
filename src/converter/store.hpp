#pragma once
// The converter's stored state: its settings object in the settings store, and the
// converted subscriptions, one JSON record per file in `converter-subscriptions`
// under the application data folder.
//
// Records are written only by the subscription creation, atomically (temp file, fsync,
// rename; mode 0600 in a 0700 folder), as pretty JSON with the keys content,
// filterRegex, id, lastUpdate, name, options, proxyCount, sourceUrl, targetFormat and
// templateId. Readers take any JSON document and fall back per key; a file that is not
// JSON counts as absent. Nothing is cached: the folder is the whole state, and the
// loopback server reads it on its own thread at the same time.
//
// Everything here blocks (database, files): call it from the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvi::converter {

inline constexpr std::string_view kSubscriptionFolder = "converter-subscriptions";
inline constexpr std::string_view kSubscriptionNotFound = "Subscription not found";
// An id naming a record file may hold no control character (a NUL would cut the
// file name short).
inline constexpr std::string_view kIdHasControl = "订阅 ID 不能包含控制字符";

// The current Unix time in milliseconds. Test builds read a fixed value from
// QUORVI_TEST_CONVERTER_NOW_MS when it is set.
std::uint64_t converter_now_ms();

// --- Settings ------------------------------------------------------------------------

// The stored `converterSettings` value exactly as saved, or the default object when
// nothing was saved; the store's text on failure.
Result<nlohmann::json> converter_settings();
// The server port by the port rule (59999 unless `port` is a whole number 1..65535).
Result<std::uint16_t> converter_port();

// --- Record files --------------------------------------------------------------------

// The folder, created (0700) with its missing parents.
Result<std::filesystem::path> converter_subscription_dir();
// The folder joined with the file name of `id` + ".json" (which need not exist). File
// names follow the profile store's rule (`base::text_util::sanitize_file_name`: the ten
// characters " % * / : < > ? \ | become "_", trimmed, never empty, never a path), on
// the server's side too, so both find a record under the same name.
Result<std::filesystem::path> converter_subscription_file(std::string_view id);
// The parsed document, or none when the file cannot be read or is not JSON.
std::optional<nlohmann::json> converter_read_subscription(const std::filesystem::path& path);
// Summaries {id, lastUpdate, name, targetFormat, url} of the records in `dir`, in the
// order the system lists them; documents whose `id` is not a text are left out.
nlohmann::json converter_list_from_dir(const std::filesystem::path& dir, std::uint16_t port);
// The number of entries named *.json in the folder; 0 when it cannot be listed.
std::size_t converter_subscription_count();

// Writes `record` under the file of `id`, replacing a record of that file name.
VoidResult converter_write_subscription(std::string_view id, const nlohmann::json& record);
// Writes `record` under the first free id of `base`, `base`_2, `base`_3, ... (the
// record's `id` set to it) and answers that id; an existing record is never replaced.
Result<std::string> converter_write_new_subscription(const std::string& base, nlohmann::json record);

// Removes the record of `id`: {success: true}, or {error: "Subscription not found",
// success: false} when there is none; a removal error is the call's failure.
Result<nlohmann::json> converter_delete_subscription(std::string_view id);

// --- Addresses -----------------------------------------------------------------------

// "http://127.0.0.1:{port}/sub/{id}" (the id unchanged).
std::string converter_public_url(std::uint16_t port, std::string_view id);
// The id after the first "/sub/" of any address, up to "?" or "#", trimmed; none when
// that is empty or there is no "/sub/".
std::optional<std::string> converter_local_id_from_url(std::string_view address);

}  // namespace quorvi::converter
