/*
 * Answers requests to open or read what the user picked. A handler takes argument 0, checks it and
 * passes it on: web addresses go through normalization to the application's launcher, file paths
 * through profile materialization, so that a profile kept in the database is a real file before it
 * is opened. Refusals meant for the user come back as a failure value with its text, while errors
 * of a launch or of storage travel as the error of the Result. Callers reach the handlers by name,
 * through the sorted table at the end and the family built from it.
 */
#include "open/open_commands.hpp"

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "desktop/platform.hpp"
#include "profiles/paths.hpp"
#include "storage/resources.hpp"

namespace quorvi::open::open_commands {

using nlohmann::json;
using app::compat::CompatCall;
using app::compat::failure;
namespace fs = std::filesystem;

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A URL scheme at the start of `text` ("letter (letter|digit|+|-|.)* :"), in small
// letters; none when the text does not start with one.
std::optional<std::string> leading_scheme(std::string_view text) {
  // The first colon decides. "example.com:80" gives the scheme "example.com", which the caller
  // then refuses as not being http; "1a:x" gives none, since a digit cannot lead.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The first character exists: a colon at position 0 was turned away above.
  if (!is_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return base::text_util::ascii_lower(scheme);
}

// A part that the address lacks, such as a port, is an error code in libcurl and becomes none
// here.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  // libcurl allocates the text and expects curl_free for it, so it is copied before being
  // released.
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Result<std::string> normalized_web_address(std::string_view raw) {
  const std::string text(base::text_util::trim_unicode_whitespace(raw));
  // The URL parser reads a C string: a control character would end or bend it.
  if (base::text_util::has_control_char(text)) return fail("链接格式无效");
  const auto scheme = leading_scheme(text);
  if (!scheme) return fail("链接格式无效");
  if (*scheme != "http" && *scheme != "https") return fail("仅支持打开 http/https 链接");
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return fail("链接格式无效");
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    // An address whose host is missing ("https://", "https:///x") is its own refusal.
    const std::string_view rest = std::string_view(text).substr(scheme->size() + 1);
    const std::string_view after = rest.starts_with("//") ? rest.substr(2) : rest;
    if (after.empty() || after.front() == '/' || after.front() == '?' || after.front() == '#') {
      return fail("链接缺少主机名");
    }
    return fail("链接格式无效");
  }
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail("链接缺少主机名");
  (void)curl_url_set(url.get(), CURLUPART_SCHEME, scheme->c_str(), 0);
  (void)curl_url_set(url.get(), CURLUPART_HOST, base::text_util::ascii_lower(*host).c_str(), 0);
  if (auto port = url_part(url.get(), CURLUPART_PORT)) {
    if ((*scheme == "http" && *port == "80") || (*scheme == "https" && *port == "443")) {
      (void)curl_url_set(url.get(), CURLUPART_PORT, nullptr, 0);
    }
  }
  auto out = url_part(url.get(), CURLUPART_URL);
  if (!out) return fail("链接格式无效");
  return std::move(*out);
}

namespace {

// Argument 0 when it is a text, trimmed; none when missing, not a text or blank.
std::optional<std::string> trimmed_arg(const CompatCall& call) {
  auto text = app::compat::arg_string(call.args, 0);
  if (!text) return std::nullopt;
  std::string trimmed(base::text_util::trim_unicode_whitespace(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

json ok() { return app::compat::success(json::object()); }

// A path holding a NUL names a different file for the system than for our checks.
constexpr std::string_view kNulInPath = "文件路径包含空字符（NUL），已拒绝";

Result<json> open_external(CompatCall& call) {
  auto text = trimmed_arg(call);
  if (!text) return failure("缺少要打开的链接");
  auto address = normalized_web_address(*text);
  if (!address) return failure(address.error());
  if (auto opened = call.app.open_url(std::move(*address)); !opened) return fail(std::move(opened.error()));
  return ok();
}

// Registered under two names. A path that designates a stored profile, even the path of its
// exported copy, is turned into a freshly checked copy; another file path passes through as it is.
Result<json> open_file(CompatCall& call) {
  auto text = trimmed_arg(call);
  if (!text) return failure("缺少要打开的文件路径");
  if (base::text_util::has_nul(*text)) return failure(kNulInPath);
  auto path = profiles::materialize_config_for_open(*text);
  if (!path) return fail(std::move(path.error()));
  if (auto opened = call.app.open_path(std::move(*path)); !opened) return fail(std::move(opened.error()));
  return ok();
}

Result<json> open_file_location(CompatCall& call) {
  auto text = trimmed_arg(call);
  if (!text) return failure("缺少要定位的文件路径");
  if (base::text_util::has_nul(*text)) return failure(kNulInPath);
  auto path = profiles::materialize_config_for_open(*text);
  if (!path) return fail(std::move(path.error()));
  // For a profile from the database the folder shown is the one with its exported copy, as that is
  // the path materializing returned.
  if (auto opened = desktop::platform::open_file_location(call.app, *path); !opened) {
    return fail(std::move(opened.error()));
  }
  return ok();
}

Result<json> open_tools_app(CompatCall& call) {
  // A missing or non-text name becomes "" and, unlike the other handlers' argument, it is not
  // trimmed: the lookup judges it.
  const std::string name = app::compat::arg_string(call.args, 0).value_or("");
  auto found = storage::resources::find_tool_path(name);
  // Two levels: the lookup itself may fail, or it may work and find no file.
  if (!found) return fail(std::move(found.error()));
  if (!*found) return failure("Tool file does not exist");
  if (auto opened = call.app.open_path(base::fs_util::path_string(**found)); !opened) {
    return fail(std::move(opened.error()));
  }
  return ok();
}

// Only the part after the last dot counts, in either letter case: "a.b.YAML" passes, "notes" and
// "notes." do not. A symbolic link is judged by its own name, not by its target's.
bool accepted_text_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;  // ".yaml" alone has no extension
  const std::string ext = base::text_util::ascii_lower(std::string_view(name).substr(dot + 1));
  // "js": override scripts dropped on the window are read here too.
  return ext == "yaml" || ext == "yml" || ext == "json" || ext == "txt" || ext == "conf" || ext == "js";
}

// The order of the checks decides which refusal the user sees: a missing file is reported as
// missing before its extension is looked at.
Result<json> read_local_text_file_at(const std::string& text) {
  const fs::path path(text);
  if (!path.is_absolute()) return failure("仅支持绝对路径文件");
  std::error_code ec;
  // Looks at the entry itself, so a dangling link still counts as present here; the next check
  // follows the link and refuses it as not being a file.
  const auto link_status = fs::symlink_status(path, ec);
  if (ec || link_status.type() == fs::file_type::not_found) return failure("文件不存在");
  const auto status = fs::status(path, ec);
  // Checked before opening, because opening a FIFO for reading would wait for a writer.
  if (ec || status.type() != fs::file_type::regular) return failure("路径不是文件");
  if (!accepted_text_extension(path)) return failure("请选择 YAML、JSON、TXT 或 CONF 配置文件");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(base::fs_util::os_error_text(errno));
  std::string content;
  // One byte beyond the limit is requested. A file of exactly 16777216 bytes fits, and a longer
  // one fills the extra byte and is refused without reading the rest.
  content.resize(static_cast<std::size_t>(kMaxTextFileBytes) + 1);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer ends in eof and fail, which is normal here; only the bad state
  // marks a read error.
  if (in.bad()) return fail(base::fs_util::os_error_text(errno));
  // Drops the unused zero bytes of the buffer, which the checks below would otherwise see as
  // content.
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kMaxTextFileBytes) return failure("文件过大（超过 16 MiB）");
  if (!base::json_text::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  if (base::text_util::is_blank(content)) return failure("文件内容为空");
  // File names on Linux need not be UTF-8, but JSON text must be, so broken bytes are replaced in
  // the names instead of refusing the file.
  const std::string file_name = base::json_text::lossy_utf8(path.filename().string());
  const std::string stem = base::json_text::lossy_utf8(path.stem().string());
  return json{
      {"content", std::move(content)}, {"fileName", file_name}, {"name", stem}, {"path", text}, {"success", true}};
}

Result<json> read_local_text_file(CompatCall& call) {
  auto text = trimmed_arg(call);
  if (!text) return failure("缺少文件路径");
  if (base::text_util::has_nul(*text)) return failure(kNulInPath);
  return read_local_text_file_at(*text);
}

// Keep the names in byte order, or the static_assert below stops the build. "-" sorts before
// capitals, and capitals before small letters, hence "open-tools-app" ahead of "openExternal".
constexpr app::compat::SyncMethod kSyncMethods[] = {
    {"open-tools-app", open_tools_app},
    {"openExternal", open_external},
    {"openFile", open_file},
    {"openFileInDefaultApp", open_file},
    {"openFileLocation", open_file_location},
    {"openToolsApp", open_tools_app},
    {"readLocalTextFile", read_local_text_file},
};
static_assert(app::compat::sorted_by_name(kSyncMethods));

// The handlers read files, query the database or wait for a launch, so the table is published in
// its blocking form.
constexpr auto kMethods = app::compat::blocking_methods<kSyncMethods>();
constexpr app::compat::FamilyTable kFamily{"open_commands", kMethods};

}  // namespace

const app::compat::FamilyTable& family() { return kFamily; }

}  // namespace quorvi::open::open_commands
