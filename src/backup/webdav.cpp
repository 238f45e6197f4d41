/*
 * Turns the WebDAV settings, a JSON object, into requests against one remote folder and the
 * answers into JSON replies. Addresses are built in steps: validate_config guards base_url,
 * dir_segments adds the encoded folder pieces, and directory_url and url join them. request sends
 * one blocking call with Basic authentication, while download drives the HTTP client itself so
 * that it can stream and stop early. The coroutine methods at the end move the store, file and
 * network work onto the blocking runtime and await it. Failures travel two ways: as a failed
 * Result, or as an ordinary reply with success false and an error text.
 */
#include "backup/webdav.hpp"

#include <curl/curl.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstring>
#include "base/text_format.hpp"
#include <memory>

#include "app/events.hpp"
#include "backup/backup.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/text_util.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"
#include "storage/storage.hpp"

namespace quorvi::backup::webdav {

using nlohmann::json;
namespace fs = std::filesystem;
namespace http = net::http_client;
namespace text_util = base::text_util;
using app::compat::CompatCall;

namespace {

// Set on every request through base_request, so an archive upload or download has the same 60
// seconds as a small PROPFIND.
constexpr auto kRequestLimit = std::chrono::seconds(60);
constexpr int kMaxRedirects = 10;
constexpr std::string_view kBadSegment = "WebDAV备份目录包含无效路径段";

// A missing member, a member that is not a string and settings that are not an object all give an
// empty text, so callers need only one check for emptiness.
std::string member_text(const json& settings, std::string_view member) {
  if (!settings.is_object()) return {};
  auto it = settings.find(member);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed(std::string_view text) { return std::string(text_util::trim_unicode_whitespace(text)); }

// At most `limit` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
  // Counts the bytes that start a code point; continuation bytes have the bit form 10xxxxxx and
  // are passed over. The cut falls where the first character beyond the limit begins, so no
  // character is split: with limit 2, three characters of three bytes each are cut at byte 6.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// A run of whitespace is only remembered and is written as one space when the next other character
// arrives. Leading and trailing runs therefore vanish: " Not \n Found " becomes "Not Found".
std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Joins the text of the node and all its descendants. libxml2 hands over an allocated copy, so it
// is copied into the string first and then released here.
std::string node_text(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

// Compares the element name without regard to case. libxml2 keeps a declared namespace prefix
// apart from the name, so "D:response" and "d:response" both match "response"; the namespace
// itself is not compared.
bool named(const xmlNode* node, const char* local) {
  return node->type == XML_ELEMENT_NODE && node->name &&
         xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>(local)) == 0;
}

// Depth-first search in document order through the descendants only. The starting node is not
// tested, so a caller that may already hold the wanted element has to check it itself, as
// page_summary does. A null node gives null.
xmlNode* first_element(xmlNode* node, const char* local) {
  for (xmlNode* child = node ? node->children : nullptr; child; child = child->next) {
    if (named(child, local)) return child;
    if (xmlNode* found = first_element(child, local)) return found;
  }
  return nullptr;
}

// Owns a parsed document and frees it on every return path. The nodes found in it are borrowed and
// must not be used after it is gone, and the owner must not be copied, since both copies would
// free the same tree.
struct XmlDoc {
  xmlDoc* doc = nullptr;
  ~XmlDoc() { xmlFreeDoc(doc); }
};

// The short text of an error page: its first title, else h1, else all its text.
std::string page_summary(std::string_view body) {
  // The body has already been decoded to UTF-8 by request, so that encoding is forced over
  // whatever the page declares. Recovery mode lets broken HTML still give a tree. The cast to int
  // fits because request caps an answer at 16 MiB.
  XmlDoc page{htmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, "UTF-8",
                             HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER)};
  if (!page.doc) return {};
  xmlNode* root = xmlDocGetRootElement(page.doc);
  if (!root) return {};
  std::string text;
  if (named(root, "title")) {
    text = node_text(root);
  } else if (xmlNode* title = first_element(root, "title")) {
    text = node_text(title);
  } else if (xmlNode* h1 = named(root, "h1") ? root : first_element(root, "h1")) {
    text = node_text(h1);
  } else {
    text = node_text(root);
  }
  // A title that exists but is blank is not replaced by an h1; the empty result makes
  // error_message leave out the bracketed part.
  return first_chars(collapse_spaces(text), 120);
}

// Decodes "%" followed by two hex digits: "%E5" gives 14 * 16 + 5 = 229. An incomplete or
// malformed escape such as "%zz" or a final "%" is kept as it stands, and "+" is not turned into a
// space. Bytes that do not form valid UTF-8 give no value, because the result goes into JSON text.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (!base::json_text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

// --- Settings and addresses ------------------------------------------------------------------

VoidResult validate_config(const json& settings) {
  // Only the checks see the trimmed values; the settings are not changed. Settings that are not an
  // object fail here too, since member_text then gives empty texts.
  const std::string uri = trimmed(member_text(settings, "uri"));
  if (uri.empty() || trimmed(member_text(settings, "username")).empty() ||
      trimmed(member_text(settings, "password")).empty()) {
    return fail("WebDAV配置不完整");
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, uri.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail("WebDAV地址无效");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  // Both pointers stay null when the part is missing. The values are taken out before curl_free,
  // which accepts null.
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const std::string scheme_text = scheme ? text_util::ascii_lower(scheme) : "";
  const bool has_host = host && *host;
  curl_free(scheme);
  curl_free(host);
  if ((scheme_text != "http" && scheme_text != "https") || !has_host) {
    return fail("WebDAV地址必须是有效的 HTTP 或 HTTPS 地址");
  }
  // Empty user names, queries and fragments vanish in a parser: look at the text itself.
  const std::size_t authority = uri.find("://") + 3;
  const std::size_t authority_end = uri.find_first_of("/?#", authority);
  const std::string_view authority_text = std::string_view(uri).substr(
      authority, authority_end == std::string::npos ? std::string::npos : authority_end - authority);
  // "@" is refused only in the authority, so a path such as "/a@b" passes. "?" and "#" are refused
  // anywhere, because folder and file names are appended to the end of this address and would
  // otherwise land in the query or fragment.
  if (authority_text.find('@') != std::string_view::npos || uri.find_first_of("?#") != std::string::npos) {
    return fail("WebDAV地址不能包含凭据、查询参数或片段");
  }
  return {};
}

Result<std::string> base_url(const json& settings) {
  if (auto r = validate_config(settings); !r) return fail(std::move(r.error()));
  std::string base = trimmed(member_text(settings, "uri"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Keeps only letters, digits and "-._~"; everything else is encoded byte by byte, so a character
// of three UTF-8 bytes becomes three escapes. "/" is encoded as well, so a name cannot add a
// folder level.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be read as unsigned: a negative value from a signed char would give a wrong
  // index into kHex for non-ASCII text.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::vector<std::string>> dir_segments(const json& settings) {
  std::string dir =
      settings.is_object() && settings.contains("backupDirectory") && settings["backupDirectory"].is_string()
          ? settings["backupDirectory"].get<std::string>()
          : std::string(kDefaultWebdavDir);
  // Slashes at both ends are stripped before the blank test, so "///" falls back to the default
  // folder just like an empty text.
  std::size_t start = dir.find_first_not_of('/');
  std::size_t end = dir.find_last_not_of('/');
  dir = start == std::string::npos ? std::string() : dir.substr(start, end - start + 1);
  if (text_util::trim_unicode_whitespace(dir).empty()) dir = kDefaultWebdavDir;
  std::vector<std::string> out;
  std::size_t at = 0;
  // Empty pieces are skipped and the others trimmed: "/a//b c/" gives "a" and "b%20c". The last
  // piece sets the position to size + 1, which ends the loop.
  while (at <= dir.size()) {
    std::size_t slash = dir.find('/', at);
    if (slash == std::string::npos) slash = dir.size();
    const std::string piece = trimmed(std::string_view(dir).substr(at, slash - at));
    at = slash + 1;
    if (piece.empty()) continue;
    // The explicit length 3 keeps the NUL in the set of refused characters; a plain literal would
    // stop before it. The check comes before encoding, and since encoding also covers "%", a piece
    // typed as "%2e%2e" is sent as "%252e%252e" and not as a parent folder.
    if (piece == "." || piece == ".." || piece.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) {
      return fail(std::string(kBadSegment));
    }
    out.push_back(percent_encode(piece));
  }
  return out;
}

// A limit above the number of pieces is cut down to it, and a limit of 0 gives the base address
// alone. ensure_directory uses the limit to address one level after the other.
Result<std::string> directory_url(const json& settings, std::optional<std::size_t> limit) {
  auto base = base_url(settings);
  if (!base) return base;
  auto segments = dir_segments(settings);
  if (!segments) return fail(std::move(segments.error()));
  const std::size_t k = limit ? std::min(*limit, segments->size()) : segments->size();
  std::string out = *base;
  for (std::size_t i = 0; i < k; ++i) out += "/" + (*segments)[i];
  return out;
}

Result<std::string> url(const json& settings, std::optional<std::string_view> file_name) {
  auto dir = directory_url(settings, std::nullopt);
  // One return serves two cases: the error of directory_url, or the plain folder address when no
  // file is asked for.
  if (!dir || !file_name) return dir;
  auto name = validate_backup_file_name(*file_name);
  if (!name) return fail(std::move(name.error()));
  return *dir + "/" + percent_encode(*name);
}

// The fallback is used only when the member is missing or not a string. A blank string counts as
// given and yields an empty text, so a caller that needs a value has to test for that, as upload
// does.
std::string config_text(const json& settings, std::string_view member, std::string_view fallback) {
  if (settings.is_object()) {
    auto it = settings.find(member);
    if (it != settings.end() && it->is_string()) return trimmed(it->get<std::string>());
  }
  return trimmed(fallback);
}

// --- Requests ----------------------------------------------------------------------------------

namespace {

http::Request base_request(std::string_view method, const std::string& address, std::string user,
                           std::string password) {
  http::Request req;
  req.method = std::string(method);
  req.url = address;
  req.timeout = kRequestLimit;
  req.max_redirects = kMaxRedirects;
  req.basic_auth = std::make_pair(std::move(user), std::move(password));
  return req;
}

// The text for an oversized answer names 16 MiB, the value of kAnswerLimit that request sets; the
// two have to change together. Other transport errors keep the client's own message.
std::string transport_text(const http::Error& error) {
  if (error.kind == http::ErrorKind::too_large) return std::string(kAnswerTooLarge);
  return error.message;
}

}  // namespace

// Incomplete settings end here before any network access. The caller has to look at
// Answer::success itself, because a 404 or 500 is a successful Result.
Result<Answer> request(const json& settings, std::string_view method, const std::string& address,
                       std::optional<std::string_view> depth, std::optional<std::string_view> body) {
  if (auto r = validate_config(settings); !r) return fail(std::move(r.error()));
  http::Request req =
      base_request(method, address, member_text(settings, "username"), member_text(settings, "password"));
  if (depth) req.headers.emplace_back("Depth", std::string(*depth));
  // Only a view is stored, so the caller's bytes must live until perform returns; the call blocks,
  // which covers a body held in the caller's scope.
  if (body) req.body_view = *body;
  req.body_limit = kAnswerLimit;
  auto outcome = http::perform(req);
  if (!outcome) return fail(transport_text(outcome.error()));
  Answer answer;
  answer.status = outcome->status;
  answer.content_type = http::header_value(outcome->headers, "Content-Type").value_or("");
  // A server's error text may come in its own charset (GBK, Big5, …): decoded by the
  // one its Content-Type names, UTF-8 by default.
  answer.text = net::fetch::decode_body_text(outcome->body, answer.content_type);
  return answer;
}

std::string error_message(const Answer& answer, std::string_view fallback) {
  const std::string body = trimmed(answer.text);
  if (!body.empty()) {
    const std::string type = text_util::ascii_lower(answer.content_type);
    // A body that begins with "<" counts as markup even when the Content-Type is missing or says
    // something else. front() is allowed because the body is not empty here.
    const bool markup =
        type.find("html") != std::string::npos || type.find("xml") != std::string::npos || body.front() == '<';
    // Plain text is taken as the whole message, without the fallback or the status, and cut to 200
    // characters.
    if (!markup) return first_chars(body, 200);
    const std::string summary = page_summary(body);
    if (summary.empty()) return format_text("{}: HTTP {}", fallback, answer.status);
    // For example, status 404 with the title "Not Found" and the fallback "删除失败" gives "删除失败: HTTP
    // 404 (Not Found)".
    return format_text("{}: HTTP {} ({})", fallback, answer.status, summary);
  }
  if (answer.status != 0) return format_text("{}: HTTP {}", fallback, answer.status);
  return std::string(fallback);
}

VoidResult ensure_directory(const json& settings) {
  auto segments = dir_segments(settings);
  if (!segments) return fail(std::move(segments.error()));
  // MKCOL creates only the last level of an address and needs its parent to exist, so the levels
  // go from the outside in: for a/b first base/a, then base/a/b. The first real refusal stops the
  // loop, and levels made before it remain.
  for (std::size_t k = 1; k <= segments->size(); ++k) {
    auto address = directory_url(settings, k);
    if (!address) return fail(std::move(address.error()));
    auto answer = request(settings, "MKCOL", *address, std::nullopt, std::nullopt);
    if (!answer) return fail(std::move(answer.error()));
    if (answer->success() || answer->status == 405) continue;
    return fail(error_message(*answer, "创建WebDAV目录失败"));
  }
  return {};
}

namespace {

// Walks the given node and its following siblings, going down into other elements. A response is
// collected whole and not searched for further ones, and document order is kept. A null node adds
// nothing.
void collect_responses(xmlNode* node, std::vector<xmlNode*>& out) {
  for (xmlNode* child = node; child; child = child->next) {
    if (named(child, "response")) {
      out.push_back(child);
      continue;
    }
    if (child->type == XML_ELEMENT_NODE) collect_responses(child->children, out);
  }
}

}  // namespace

std::optional<json> parse_listing(std::string_view text) {
  // No network, no entity expansion, no DTD: the answer is outside input. The text is
  // UTF-8 by now (decoded by its Content-Type), whatever its declaration says.
  XmlDoc doc{xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)};
  // Only a body that cannot be parsed gives no value; well-formed XML without any response element
  // gives an empty array.
  if (!doc.doc) return std::nullopt;
  std::vector<xmlNode*> responses;
  collect_responses(xmlDocGetRootElement(doc.doc), responses);
  json out = json::array();
  for (xmlNode* response : responses) {
    xmlNode* href = first_element(response, "href");
    if (!href) continue;
    std::string address = node_text(href);
    while (!address.empty() && address.back() == '/') address.pop_back();
    // The last path piece is cut off before decoding, so an encoded "%2F" inside a name is not
    // taken for a separator: "/dav/Quorvi/a%20b.zip" gives "a%20b.zip" and then "a b.zip". If
    // decoding fails, the encoded text is used as the name.
    if (auto slash = address.rfind('/'); slash != std::string::npos) address.erase(0, slash + 1);
    std::string name = percent_decode(address).value_or(address);
    // Entries whose name is not accepted as a backup file name are left out without an error, so
    // other files in the folder do not spoil the listing.
    auto valid = validate_backup_file_name(name);
    if (!valid) continue;
    // A missing or unreadable length is reported as size 0, and a missing time as an empty text;
    // neither drops the entry.
    std::uint64_t size = 0;
    if (xmlNode* length = first_element(response, "getcontentlength")) {
      size = text_util::parse_u64(trimmed(node_text(length))).value_or(0);
    }
    std::string modified;
    if (xmlNode* time = first_element(response, "getlastmodified")) modified = trimmed(node_text(time));
    out.push_back({{"lastModified", modified}, {"name", *valid}, {"size", size}});
  }
  return out;
}

// --- Methods -------------------------------------------------------------------------------------

namespace {

// `extra` is taken by value, so callers can pass the same constant object to several replies. Its
// "error" and "success" members are overwritten.
json failure_reply(std::string error, json extra = json::object()) {
  extra["error"] = std::move(error);
  extra["success"] = false;
  return extra;
}

}  // namespace

Task<Result<Reply>> test(CompatCall& call) {
  json settings;
  // Settings passed as the first argument are tested without being saved. Otherwise the stored
  // ones are used, and if they cannot be read, the empty object leads to the reply for an
  // incomplete configuration.
  if (const json* given = app::compat::arg_value(call.args, 0)) {
    settings = *given;
  } else {
    auto stored = co_await call.app.runtime().run_blocking([] { return webdav_config(); });
    settings = stored ? std::move(*stored) : json::object();
  }
  // The lambda uses the coroutine's locals by reference, which holds only because its result is
  // awaited before the coroutine goes on. The other methods rely on the same order.
  auto answer = co_await call.app.runtime().run_blocking([&]() -> Result<Answer> {
    auto base = base_url(settings);
    if (!base) return fail(std::move(base.error()));
    // Depth 0 asks about the base address itself and not its contents. The backup folder is not
    // part of the test, so it can pass before that folder exists.
    return request(settings, "PROPFIND", *base, "0", std::nullopt);
  });
  if (!answer) co_return Reply(failure_reply(std::move(answer.error())));
  if (answer->success()) co_return Reply(json{{"success", true}});
  co_return Reply(failure_reply(error_message(*answer, "WebDAV连接测试失败")));
}

Task<Result<Reply>> list(CompatCall& call) {
  auto result = co_await call.app.runtime().run_blocking([&]() -> Result<json> {
    auto settings = webdav_config();
    if (!settings) return fail(std::move(settings.error()));
    // Settings that are not filled in count as having no backups, not as an error.
    if (!validate_config(*settings)) return json{{"backups", json::array()}, {"success", true}};
    auto address = url(*settings, std::nullopt);
    if (!address) return fail(std::move(address.error()));
    // Depth 1 asks for the folder and its direct entries only, so archives in subfolders are not
    // listed.
    auto answer = request(*settings, "PROPFIND", *address, "1", std::nullopt);
    if (!answer) return fail(std::move(answer.error()));
    if (answer->success()) {
      auto backups = parse_listing(answer->text);
      if (!backups) {
        return failure_reply("列出WebDAV备份失败: 服务器返回的目录列表无法解析", json{{"backups", json::array()}});
      }
      return json{{"backups", std::move(*backups)}, {"success", true}};
    }
    // The folder is created only by an upload, so a missing one simply means that nothing has been
    // stored yet.
    if (answer->status == 404) return json{{"backups", json::array()}, {"success", true}};
    return failure_reply(error_message(*answer, "列出WebDAV备份失败"), json{{"backups", json::array()}});
  });
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

Task<Result<Reply>> upload(CompatCall& call) {
  const std::string type = app::compat::arg_string(call.args, 0).value_or("CONFIG_ONLY");
  App& app = call.app;
  auto result = co_await call.app.runtime().run_blocking([&]() -> Result<json> {
    auto settings = webdav_config();
    if (!settings) return fail(std::move(settings.error()));
    const json not_uploaded{{"uploaded", false}};
    // Checked before the archive is made, so a bad configuration costs no backup work.
    if (auto r = validate_config(*settings); !r) return failure_reply(std::move(r.error()), not_uploaded);
    auto created = create_backup_zip(type);
    if (!created) return fail(std::move(created.error()));
    if (!created->contains("filePath") || !(*created)["filePath"].is_string()) return fail("备份创建失败");
    const fs::path archive_path((*created)["filePath"].get<std::string>());
    std::string remote = config_text(*settings, "fileName", kDefaultWebdavFile);
    // Needed because config_text returns an empty text for a stored but blank file name.
    if (remote.empty()) remote = kDefaultWebdavFile;
    auto name = validate_backup_file_name(remote);
    if (!name) return failure_reply(std::move(name.error()), not_uploaded);
    // The folder has to exist before the PUT, since a WebDAV server does not create missing
    // parents for it.
    if (auto r = ensure_directory(*settings); !r) return failure_reply(std::move(r.error()), not_uploaded);
    auto bytes = base::fs_util::read_file(archive_path);
    if (!bytes) return fail(std::move(bytes.error()));
    // The body goes out in one blocking request, so progress has two points only: 0 before it, and
    // the full size after the server has accepted it.
    emit_backup_progress(app, app::events::kBackupUploadProgress, "uploaded", 0, bytes->size());
    auto address = url(*settings, *name);
    if (!address) return fail(std::move(address.error()));
    auto answer = request(*settings, "PUT", *address, std::nullopt, std::string_view(*bytes));
    if (!answer) return fail(std::move(answer.error()));
    std::error_code ec;
    // The bytes are in memory and an answer has come, so the local archive goes whether the server
    // accepted it or not. The error code overload keeps a failed removal from throwing, and the
    // result is ignored.
    fs::remove(archive_path, ec);
    if (!answer->success()) return failure_reply(error_message(*answer, "上传失败"), not_uploaded);
    emit_backup_progress(app, app::events::kBackupUploadProgress, "uploaded", bytes->size(), bytes->size());
    return json{{"fileName", *name}, {"success", true}, {"uploaded", true}};
  });
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

Task<Result<Reply>> download(CompatCall& call) {
  App& app = call.app;
  std::optional<std::string> given = app::compat::arg_string(call.args, 0);
  auto fetched = co_await call.app.runtime().run_blocking([&]() -> Result<json> {
    auto settings = webdav_config();
    if (!settings) return fail(std::move(settings.error()));
    if (auto r = validate_config(*settings); !r) return failure_reply(std::move(r.error()));
    // A blank argument counts as none, and the configured file name is used in its place.
    std::string remote = given && !text_util::trim_unicode_whitespace(*given).empty()
                             ? *given
                             : config_text(*settings, "fileName", kDefaultWebdavFile);
    auto name = validate_backup_file_name(remote);
    if (!name) return failure_reply(std::move(name.error()), json{{"restored", false}});
    auto address = url(*settings, *name);
    if (!address) return fail(std::move(address.error()));
    http::Request req =
        base_request("GET", *address, config_text(*settings, "username", ""), config_text(*settings, "password", ""));
    std::optional<json> refusal;
    // 0 stands for an unknown size: the header may be missing or unreadable. The length limit then
    // cannot apply to the head, and on_body does the work.
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::string buffer;
    const json too_large = failure_reply("备份文件超过 512 MiB 限制", json{{"restored", false}});
    // A refused head ends the transfer at once, also when the body never comes.
    auto interrupt = std::make_shared<http::Interrupt>();
    req.interrupt = interrupt;
    req.on_head = [&, interrupt](const http::ResponseHead& head) {
      if (head.status < 200 || head.status > 299) {
        refusal = failure_reply(format_text("下载失败: HTTP {} {}", head.status, http::reason_phrase(head.status)));
        interrupt->fire();
        return false;
      }
      if (auto length = http::header_value(head.headers, "Content-Length")) {
        total = text_util::parse_u64(trimmed(*length)).value_or(0);
      }
      if (total > kDownloadLimit) {
        refusal = too_large;
        interrupt->fire();
        return false;
      }
      emit_backup_progress(app, app::events::kBackupDownloadProgress, "downloaded", 0, total);
      return true;
    };
    req.on_body = [&](std::string_view piece) {
      // The sum stops at the largest value and does not wrap round, so the comparison below stays
      // correct. The bytes are counted even when a Content-Length was given, because the body may
      // not match it.
      received = received > UINT64_MAX - piece.size() ? UINT64_MAX : received + piece.size();
      // Tested before the append, so the buffer does not grow past 512 MiB; a file of exactly that
      // size still passes.
      if (received > kDownloadLimit) {
        refusal = too_large;
        return false;
      }
      buffer.append(piece);
      emit_backup_progress(app, app::events::kBackupDownloadProgress, "downloaded", received, total);
      return true;
    };
    auto outcome = http::perform(req);
    // The refusal must be looked at before the outcome: a transfer stopped by a callback may also
    // come back as a transport error, which would hide the real reason.
    if (refusal) return *refusal;
    if (!outcome) return fail(transport_text(outcome.error()));
    auto dir = backup_dir();
    if (!dir) return fail(std::move(dir.error()));
    const fs::path target = *dir / *name;
    // Reached only after the whole body has arrived, so a broken transfer does not touch an
    // earlier archive of the same name. Mode 0600 lets only the owner read and write it.
    if (auto r = base::fs_util::write_file_atomic(target, buffer, 0600); !r) return fail(std::move(r.error()));
    emit_backup_progress(app, app::events::kBackupDownloadProgress, "downloaded", total > 0 ? total : received, total);
    return json{{"path", base::fs_util::path_string(target)}};
  });
  if (!fetched) co_return fail(std::move(fetched.error()));
  // "path" marks a finished download. A refusal has no such member and is passed on as the reply,
  // without any restore.
  if (!fetched->contains("path")) co_return Reply(std::move(*fetched));
  const fs::path archive_path((*fetched)["path"].get<std::string>());
  // The unpacking runs on the blocking runtime, while finalize_backup_restore is itself awaited
  // from the coroutine, because it needs the app and the call's state.
  auto restored = co_await call.app.runtime().run_blocking([&] { return restore_backup_zip(archive_path); });
  if (!restored) co_return fail(std::move(restored.error()));
  auto finalized = co_await finalize_backup_restore(call.app, call.state, std::move(*restored));
  if (!finalized) co_return fail(std::move(finalized.error()));
  co_return Reply(std::move(*finalized));
}

Task<Result<Reply>> delete_backup(CompatCall& call) {
  const std::string given = app::compat::arg_string(call.args, 0).value_or("");
  auto result = co_await call.app.runtime().run_blocking([&]() -> Result<json> {
    auto settings = webdav_config();
    if (!settings) return fail(std::move(settings.error()));
    const json not_deleted{{"deleted", false}};
    auto name = validate_backup_file_name(given);
    if (!name) return failure_reply(std::move(name.error()), not_deleted);
    // Incomplete settings come to light here, through url, and so end as a failed Result and not
    // as a reply with deleted false.
    auto address = url(*settings, *name);
    if (!address) return fail(std::move(address.error()));
    auto answer = request(*settings, "DELETE", *address, std::nullopt, std::nullopt);
    if (!answer) return fail(std::move(answer.error()));
    if (answer->success()) return json{{"deleted", true}, {"success", true}};
    // Any status outside 200 to 299 ends here, so a file that is already gone (404) is reported as
    // not deleted.
    return failure_reply(error_message(*answer, "删除失败"), not_deleted);
  });
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

// The settings are returned without a completeness check here, so a partly filled configuration is
// not an error.
Task<Result<Reply>> get_config(CompatCall& call) {
  auto config = co_await call.app.runtime().run_blocking([] { return webdav_config(); });
  if (!config) co_return fail(std::move(config.error()));
  co_return Reply(json{{"config", std::move(*config)}, {"success", true}});
}

Task<Result<Reply>> save_config(CompatCall& call) {
  const json* given = app::compat::arg_value(call.args, 0);
  const json settings = given ? *given : json::object();
  auto result = co_await call.app.runtime().run_blocking([&]() -> Result<json> {
    // Unlike in test, a refused configuration is a failed Result here, and nothing has been
    // written by then.
    if (auto r = validate_config(settings); !r) return fail(std::move(r.error()));
    std::string dir = member_text(settings, "backupDirectory");
    dir = text_util::trim_unicode_whitespace(dir).empty() ? std::string(kDefaultWebdavDir) : trimmed(dir);
    // Run only for its check of the pieces. What gets stored is the trimmed readable text, not the
    // encoded pieces, because dir_segments encodes again on each use and "%20" would otherwise
    // turn into "%2520".
    if (auto segments = dir_segments(settings); !segments) return fail(std::move(segments.error()));
    std::string file = trimmed(member_text(settings, "fileName"));
    if (file.empty()) file = kDefaultWebdavFile;
    auto name = validate_backup_file_name(file);
    if (!name) return fail(std::move(name.error()));
    // validate_config has already made sure that the address, user name and password are strings
    // that are not blank. They are stored as given, with any surrounding spaces, unlike the folder
    // and file name.
    auto member_or_empty = [&](const char* key) -> json {
      auto it = settings.find(key);
      return it != settings.end() ? *it : json("");
    };
    // One transaction: the five keys are stored together or not at all; the settings
    // store encrypts the password text.
    const json writes{
        {"webdav_backup_dir", dir},
        {"webdav_backup_filename", *name},
        {"webdav_password", member_or_empty("password")},
        {"webdav_uri", member_or_empty("uri")},
        {"webdav_username", member_or_empty("username")},
    };
    if (auto r = storage::write_settings(writes); !r) return fail(std::move(r.error()));
    return json{{"success", true}};
  });
  if (!result) co_return fail(std::move(result.error()));
  co_return Reply(std::move(*result));
}

}  // namespace quorvi::backup::webdav
