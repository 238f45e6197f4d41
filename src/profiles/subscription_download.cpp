/*
 * Cleans up a subscription address and fetches its configuration over a list of routes. download
 * walks the routes with the linked libcurl and then once more with the GnuTLS build, and attempt
 * performs one request and hands the body to content recognition. Each failure carries a
 * RetryClass, which decides whether download stops, moves to the next route or makes one last try
 * elsewhere. A DownloadControl spans the whole download: attempt, the pauses and the recognition
 * ask it whether to stop. Live controls are registered in a set behind a mutex, so that
 * cancel_all_downloads can reach them.
 */
#include "profiles/subscription_download.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "net/curl_api.hpp"
#include "base/json_text.hpp"
#include "base/yaml_text.hpp"
#include "profiles/subscription_content.hpp"
#include "base/text_format.hpp"
#include "base/text_util.hpp"

namespace quorvi::profiles::subscription_download {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The deleter is passed along because the handle must be released with curl_url_cleanup, not
// delete.
UrlHandle new_url() { return UrlHandle(curl_url(), &curl_url_cleanup); }

// A part of a parsed address, or nothing when it is absent.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  // libcurl allocated the string, so it is copied and then released with curl_free.
  std::string out(value);
  curl_free(value);
  return out;
}

bool parse_into(CURLU* u, const std::string& text) {
  return curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Zero is a valid digit, so a character that is no digit needs a negative result.
  return -1;
}

// Form decoding of one query component: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return base::json_text::lossy_utf8(out);
}

// The value of the first query pair named exactly "url".
std::optional<std::string> url_parameter(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string name = form_decode(pair.substr(0, eq));
      // A bare "url" without "=" counts as present with an empty value, which is different from a
      // missing parameter.
      if (name == "url") return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool is_import_scheme(std::string_view scheme) {
  return scheme == "clash" || scheme == "dovav-evuve" || scheme == "quorvi";
}

std::string status_text(long status) { return format_text("{} {}", status, net::http_client::reason_phrase(status)); }

AttemptError status_failure(long status) {
  std::string message;
  if (status == 401 || status == 403) {
    message =
        format_text("订阅服务器拒绝访问（HTTP {}），请检查订阅是否失效、请求头或服务器访问限制", status_text(status));
  } else if (status == 404 || status == 410) {
    message = format_text("订阅链接不存在或已失效（HTTP {}）", status_text(status));
  } else if (status == 429) {
    message = "订阅服务器请求频率限制（HTTP 429），请稍后重试";
  } else {
    message = format_text("订阅服务器返回 HTTP {}", status_text(status));
  }
  // Only 5xx answers earn another try: 502 becomes ServerError, while 404 or 429 ends the
  // download.
  return AttemptError{std::move(message), status >= 500 && status <= 599 ? RetryClass::ServerError : RetryClass::Stop};
}

// The percent-decoded credential part, or the part itself when it does not decode to
// UTF-8.
std::string credential(CURLU* u, CURLUPart part) {
  auto raw = url_part(u, part);
  // An absent part becomes an empty string; attempt takes an empty user to mean no authentication.
  if (!raw) return {};
  auto decoded = url_part(u, part, CURLU_URLDECODE);
  if (decoded && base::json_text::is_valid_utf8(*decoded)) return *decoded;
  return *raw;
}

// The stopped flag makes download return at once, before it looks at the retry class.
AttemptError stopped_error() { return AttemptError{std::string(kDeadline), RetryClass::Stop, true}; }

// --- The second TLS implementation -------------------------------------------------

template <class F>
bool load_symbol(void* lib, const char* name, F& out) {
  void* sym = ::dlsym(lib, name);
  if (!sym) return false;
  // The cast is unchecked: the field's type must match the signature of the named function.
  out = reinterpret_cast<F>(sym);
  return true;
}

const net::http_client::CurlApi* load_gnutls_curl() {
  // RTLD_LOCAL keeps this library's symbols out of the global scope, where the linked libcurl
  // exports the same names. RTLD_NOW makes unresolved symbols fail here and not in the middle of a
  // download.
  void* lib = ::dlopen("libcurl-gnutls.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  // Static because the returned pointer is kept for good. It is filled without a lock, which
  // relies on second_tls_api running this once.
  static net::http_client::CurlApi api{};
  api.label = "gnutls";
  const bool ok = load_symbol(lib, "curl_global_init", api.global_init) &&
                  load_symbol(lib, "curl_easy_init", api.easy_init) &&
                  load_symbol(lib, "curl_easy_setopt", api.easy_setopt) &&
                  load_symbol(lib, "curl_easy_perform", api.easy_perform) &&
                  load_symbol(lib, "curl_easy_getinfo", api.easy_getinfo) &&
                  load_symbol(lib, "curl_easy_cleanup", api.easy_cleanup) &&
                  load_symbol(lib, "curl_easy_strerror", api.easy_strerror) &&
                  load_symbol(lib, "curl_slist_append", api.slist_append) &&
                  load_symbol(lib, "curl_slist_free_all", api.slist_free_all);
  // All functions or none: a partly filled table is never handed out.
  if (!ok) {
    ::dlclose(lib);
    return nullptr;
  }
  return &api;  // the library stays loaded for the life of the process
}

// Guards g_controls, whose raw pointers stay valid because each control removes itself in its
// destructor.
std::mutex g_controls_mutex;
std::set<DownloadControl*> g_controls;

}  // namespace

// The budget runs from construction, so one deadline covers all attempts and pauses together. The
// set stores this object's address, so the object must stay where it was built.
DownloadControl::DownloadControl(std::chrono::milliseconds budget)
    : deadline_(std::chrono::steady_clock::now() + budget) {
  std::lock_guard lock(g_controls_mutex);
  g_controls.insert(this);
}

DownloadControl::~DownloadControl() {
  // Waits for a running cancel_all_downloads, which therefore cannot touch a control that is
  // already gone.
  std::lock_guard lock(g_controls_mutex);
  g_controls.erase(this);
}

void cancel_all_downloads() {
  std::lock_guard lock(g_controls_mutex);
  // Runs under the lock, so cancel must not create or destroy a control: the mutex is not
  // recursive. Controls made later are not affected.
  for (DownloadControl* control : g_controls) control->cancel();
}

// Sleeps in slices of at most 20 ms and asks for a stop between them, so a cancelled download does
// not sit out the whole pause; 50 ms takes about 20, 20 and 10. False means stopped, and a stop
// seen at the end of the pause wins over its completion.
bool DownloadControl::pause(std::chrono::milliseconds pause) const {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stopped()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
  return false;
}

const net::http_client::CurlApi& second_tls_api() {
  // Initialised once, even with concurrent callers. A failed load is remembered too, so the
  // message appears once and the default client serves from then on.
  static const net::http_client::CurlApi* api = [] {
    const net::http_client::CurlApi* loaded = load_gnutls_curl();
    if (!loaded) {
      std::fputs(
          "[subscription-download] libcurl-gnutls.so.4 could not be loaded; the second TLS pass uses the "
          "default client\n",
          stderr);
      return &net::http_client::linked_curl();
    }
    return loaded;
  }();
  return *api;
}

// Works on a parsed address: an import link is replaced by the address it carries, then the scheme
// and host are checked, and the parts are tidied before the address is written out again.
Result<std::string> normalize_url(std::string_view input) {
  std::string_view text = base::text_util::strip_edges(input);
  if (text.empty()) return fail("请输入订阅链接");
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  std::string candidate =
      text.find("://") != std::string_view::npos ? std::string(text) : "https://" + std::string(text);

  UrlHandle u = new_url();
  if (!u || !parse_into(u.get(), candidate)) return fail("订阅链接格式无效");
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
  if ((scheme == "http" || scheme == "https") && !url_part(u.get(), CURLUPART_HOST)) return fail("订阅链接格式无效");

  // Unpacked once only: an import link inside an import link fails the scheme check below. The
  // inner address must name its scheme, as nothing is put in front of it here.
  if (is_import_scheme(scheme)) {
    const auto query = url_part(u.get(), CURLUPART_QUERY);
    const auto inner = query ? url_parameter(*query) : std::nullopt;
    if (!inner) return fail("导入链接缺少 url 参数");
    UrlHandle v = new_url();
    if (!v || !parse_into(v.get(), *inner)) return fail("导入链接中的订阅地址无效");
    // The move frees the import link's handle; inner is a copy of its own and does not depend on
    // it.
    u = std::move(v);
    scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
  }
  if (scheme != "http" && scheme != "https") return fail("订阅地址需使用 HTTP 或 HTTPS");
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail("订阅链接格式无效");
  // Host names ignore case, so this changes nothing but spelling; the path may depend on case and
  // is left alone.
  curl_url_set(u.get(), CURLUPART_HOST, base::text_util::ascii_lower(*host).c_str(), 0);

  // A query written with "&" where "?" belongs: only when there is no query at all.
  if (!url_part(u.get(), CURLUPART_QUERY)) {
    const std::string path = url_part(u.get(), CURLUPART_PATH).value_or("/");
    // Only the first "&" is cut: "/sub&a=1&b=2" becomes path "/sub" and query "a=1&b=2".
    if (const auto amp = path.find('&'); amp != std::string::npos) {
      curl_url_set(u.get(), CURLUPART_PATH, path.substr(0, amp).c_str(), 0);
      curl_url_set(u.get(), CURLUPART_QUERY, path.substr(amp + 1).c_str(), 0);
    }
  }
  // A null value removes the part. Fragments are not sent to a server, so the request stays the
  // same.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto out = url_part(u.get(), CURLUPART_URL);
  if (!out) return fail("订阅链接格式无效");
  return std::move(*out);
}

AttemptError transport_failure(const net::http_client::Error& error) {
  // The kind is judged first; only a transport error goes on to the libcurl code. The other kinds
  // would not change with the route, so they stop the download.
  switch (error.kind) {
    case net::http_client::ErrorKind::too_large: return AttemptError{std::string(kTooLarge), RetryClass::Stop};
    case net::http_client::ErrorKind::invalid_request: return AttemptError{std::string(kBadRequest), RetryClass::Stop};
    case net::http_client::ErrorKind::aborted: return stopped_error();
    // Only a redirect policy refuses, and this download follows no such chain.
    case net::http_client::ErrorKind::refused: return AttemptError{error.message, RetryClass::Stop};
    case net::http_client::ErrorKind::transport: break;
  }
  // Failures of TLS, timing or connection may depend on the route and lead to the next one. A bad
  // address or too many redirects would recur, so they stop.
  switch (error.curl_code) {
    case 35:
    case 53:
    case 54:
    case 58:
    case 59:
    case 60:
    case 64:
    case 66:
    case 77:
    case 80:
    case 82:
    case 83:
    case 90:
    case 91: return AttemptError{std::string(kTls), RetryClass::NextRoute};
    case 28: return AttemptError{std::string(kTimeout), RetryClass::NextRoute};
    case 5:
    case 6:
    case 7: return AttemptError{std::string(kConnect), RetryClass::NextRoute};
    case 1:
    case 2:
    case 3:
    case 43: return AttemptError{std::string(kBadRequest), RetryClass::Stop};
    case 47: return AttemptError{std::string(kRedirects), RetryClass::Stop};
    // Codes not listed count as a broken connection and are worth another route.
    default: return AttemptError{std::string(kReset), RetryClass::NextRoute};
  }
}

// Goes from the request through status and encoding to recognition, and gives each failure its
// retry class. A refusal by recognition stops the download, since the server did answer.
std::expected<Downloaded, AttemptError> attempt(const Route& route, const std::string& user_agent,
                                                const std::string& url, bool tls_pass, const DownloadControl& control,
                                                const Limits& limits) {
  if (control.stopped()) return std::unexpected(stopped_error());
  net::http_client::Request request;
  request.url = url;
  request.proxy = route.value_or("");
  request.max_redirects = kMaxRedirects;
  request.connect_timeout = limits.connect;
  request.timeout = limits.attempt;
  request.tcp_keepalive = limits.keepalive;
  request.body_limit = kMaxBody;
  request.api = tls_pass ? &second_tls_api() : &net::http_client::linked_curl();
  request.headers = {{"User-Agent", user_agent}, {"Accept", std::string(kAccept)}};
  request.on_head = [](const net::http_client::ResponseHead& head) { return head.status >= 200 && head.status <= 299; };
  // Holds control by reference, which is sound because the request does not outlive this call.
  request.on_progress = [&control](const net::http_client::Progress&) { return !control.stopped(); };

  // Credentials of the address go as basic authentication, never in the address.
  if (UrlHandle u = new_url(); u && parse_into(u.get(), url)) {
    const std::string user = credential(u.get(), CURLUPART_USER);
    if (!user.empty()) request.basic_auth.emplace(user, credential(u.get(), CURLUPART_PASSWORD));
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    if (auto plain = url_part(u.get(), CURLUPART_URL)) request.url = std::move(*plain);
  }

  auto outcome = net::http_client::perform(request);
  if (!outcome) return std::unexpected(transport_failure(outcome.error()));
  // An HTTP error can arrive as a successful outcome, so the status needs its own test.
  if (outcome->status < 200 || outcome->status > 299) return std::unexpected(status_failure(outcome->status));
  if (!base::json_text::is_valid_utf8(outcome->body))
    return std::unexpected(AttemptError{std::string(kNotUtf8), RetryClass::Stop});
  // Recognition reads the whole body: the download's deadline bounds it as well.
  auto content = [&] {
    // The lambda limits the guard to recognition: it ends before the result is examined.
    base::yaml_text::StopGuard guard([&control] { return control.stopped(); });
    return profiles::subscription_content::normalize_body(std::move(outcome->body));
  }();
  // Checked before the ordinary refusal, because an interrupted recognition may fail with a
  // message that blames the content.
  if (!content && control.stopped()) return std::unexpected(stopped_error());
  if (!content) return std::unexpected(AttemptError{std::move(content.error()), RetryClass::Stop});
  return Downloaded{std::move(outcome->headers), std::move(*content)};
}

// Tries every route with one client before changing the client: three routes that each fail with
// NextRoute make six attempts, and the last message is reported.
std::expected<Downloaded, std::string> download(const std::string& url, const std::vector<Route>& routes,
                                                const std::string& user_agent, const DownloadControl& control,
                                                const Limits& limits) {
  // Stays the answer when routes is empty, as no attempt then replaces it.
  std::string last_error(kDownloadFailed);
  for (const bool tls_pass : {false, true}) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
      auto result = attempt(routes[i], user_agent, url, tls_pass, control, limits);
      if (result) return std::move(*result);
      AttemptError& e = result.error();
      if (e.stopped) return std::unexpected(std::move(e.message));
      switch (e.retry) {
        case RetryClass::Stop: return std::unexpected(std::move(e.message));
        case RetryClass::NextRoute:
          last_error = std::move(e.message);
          // Also runs after the last route of a pass, which puts a gap before the second client
          // starts.
          if (!control.pause(limits.pause)) return std::unexpected(std::string(kDeadline));
          break;
        case RetryClass::ServerError: {
          // One more attempt over another route (after this one, else before it); its
          // outcome is final.
          std::optional<std::size_t> other;
          // Routes are compared by value, so a duplicate is not taken for another route. With A,
          // B, A and a failure at the last A, nothing follows it, the search from the front skips
          // the first A and picks B.
          for (std::size_t j = i + 1; j < routes.size() && !other; ++j)
            if (routes[j] != routes[i]) other = j;
          for (std::size_t j = 0; j < i && !other; ++j)
            if (routes[j] != routes[i]) other = j;
          if (!other) return std::unexpected(std::move(e.message));
          if (!control.pause(limits.pause)) return std::unexpected(std::string(kDeadline));
          auto last = attempt(routes[*other], user_agent, url, tls_pass, control, limits);
          if (last) return std::move(*last);
          // Ends the download whatever the retry class, so a server error never reaches the second
          // TLS pass by this path.
          return std::unexpected(std::move(last.error().message));
        }
      }
    }
  }
  return std::unexpected(std::move(last_error));
}

}  // namespace quorvi::profiles::subscription_download
