#pragma once
// The WebDAV target of the backups: checking the settings, the addresses derived from
// them, one authenticated request (60 s in all, at most 10 redirects, no proxy), the
// short message of a failed answer, creating the remote folder level by level, reading
// a PROPFIND listing, and the seven WebDAV methods of the backup family.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/compat.hpp"
#include "base/result.hpp"

namespace quorvi::backup::webdav {

// Answers other than a download are cut off here.
inline constexpr std::size_t kAnswerLimit = 16u * 1024 * 1024;
inline constexpr std::string_view kAnswerTooLarge = "WebDAV应答超过 16 MiB 限制";
inline constexpr std::uint64_t kDownloadLimit = 512ull * 1024 * 1024;

// --- Settings and addresses --------------------------------------------------------------

VoidResult validate_config(const nlohmann::json& settings);
// `uri` trimmed, without trailing "/".
Result<std::string> base_url(const nlohmann::json& settings);
// The folder's pieces, percent-encoded ("Quorvi" when none).
Result<std::vector<std::string>> dir_segments(const nlohmann::json& settings);
// The folder's address up to `limit` pieces (all when none).
Result<std::string> directory_url(const nlohmann::json& settings, std::optional<std::size_t> limit);
// The folder's address, or a checked file's address in it.
Result<std::string> url(const nlohmann::json& settings, std::optional<std::string_view> file_name);
// The member's text trimmed, else `fallback`.
std::string config_text(const nlohmann::json& settings, std::string_view member, std::string_view fallback);
std::string percent_encode(std::string_view text);

// --- Requests ----------------------------------------------------------------------------

struct Answer {
  long status = 0;
  std::string text;
  std::string content_type;
  bool success() const { return status >= 200 && status <= 299; }
};

// One request (blocking): any status is an answer; a transport failure is its text.
Result<Answer> request(const nlohmann::json& settings, std::string_view method, const std::string& address,
                       std::optional<std::string_view> depth, std::optional<std::string_view> body);
// "{fallback}: HTTP {status} ({short})" for a markup page, the trimmed body for other
// text, "{fallback}: HTTP {status}" without a body.
std::string error_message(const Answer& answer, std::string_view fallback);
// MKCOL for every level of the folder (blocking); 405 (exists) counts as done.
VoidResult ensure_directory(const nlohmann::json& settings);
// The archives a PROPFIND answer lists: [{lastModified, name, size}], or none when the
// body is not XML.
std::optional<nlohmann::json> parse_listing(std::string_view text);

// --- Methods of the backup family ----------------------------------------------------------

Task<Result<Reply>> test(app::compat::CompatCall& call);
Task<Result<Reply>> list(app::compat::CompatCall& call);
Task<Result<Reply>> upload(app::compat::CompatCall& call);
Task<Result<Reply>> download(app::compat::CompatCall& call);
Task<Result<Reply>> delete_backup(app::compat::CompatCall& call);
Task<Result<Reply>> get_config(app::compat::CompatCall& call);
Task<Result<Reply>> save_config(app::compat::CompatCall& call);

}  // namespace quorvi::backup::webdav
