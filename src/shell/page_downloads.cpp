/*
 * Decides which WebKit downloads may go ahead and where they are written. attach() hooks a
 * context's new downloads; each one is checked for both the page that made it and its own address,
 * and cancelled if either fails. Accepted downloads then get handlers that choose a file in the
 * download folder and log the outcome.
 */
#include "shell/page_downloads.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "desktop/download_folder.hpp"
#include "shell/web_view.hpp"

namespace quorvi::shell::page_downloads {

namespace {

// The closing slash ends the host, so a longer host that merely begins with "localhost" does not
// match.
constexpr std::string_view kAppBlobPrefix = "blob:brask://localhost/";
constexpr std::string_view kDataPrefix = "data:";

const char* download_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const auto target =
      desktop::download_folder::unused_name(desktop::download_folder::path(), suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) {
    std::fprintf(stderr, "[download] no usable file name for the download; refused\n");
    webkit_download_cancel(download);
    return TRUE;
  }
  // Even if the name is taken between the check and the write, nothing is replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_finished(WebKitDownload* download, gpointer) {
  // No destination means the download ended before one was chosen, so there is nothing to name.
  if (const char* destination = webkit_download_get_destination(download)) {
    gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
    std::fprintf(stderr, "[download] saved %s\n", path ? path : destination);
    g_free(path);
  }
}

void on_failed(WebKitDownload*, GError* error, gpointer) {
  // The cancel in on_decide_destination() has already logged its reason, so the cancellation is
  // not reported a second time.
  if (error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  std::fprintf(stderr, "[download] failed: %s\n", error ? error->message : "unknown error");
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  // A download with no view behind it counts as foreign. Refusal returns before the handlers below
  // are connected, so a refused download logs just the one line.
  const bool from_app = view && is_app_uri(webkit_web_view_get_uri(view));
  if (!from_app || !is_page_download(download_uri(download))) {
    std::fprintf(stderr, "[download] refused a download that the app's pages did not make\n");
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
}

}  // namespace

bool is_page_download(const char* uri) {
  if (!uri) return false;
  const std::string_view text(uri);
  return text.starts_with(kAppBlobPrefix) || text.starts_with(kDataPrefix);
}

void attach(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace quorvi::shell::page_downloads
