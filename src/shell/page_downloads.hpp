#pragma once
// Downloads started by the app's own pages (a converted configuration exported, an
// image saved): an `<a download>` of a blob: or data: address made by the page. They
// are saved in the user's download folder under the page's suggested name, never
// replacing a file. Every other download is refused.
#include <webkit2/webkit2.h>

namespace quorvi::shell::page_downloads {

// Whether a navigation of the app's page to `uri` is one of its own downloads: a blob:
// address of the app's origin or a data: address. Such a navigation is turned into a
// download, so the view never shows it.
bool is_page_download(const char* uri);

// Handles the downloads of `context`'s views.
void attach(WebKitWebContext* context);

}  // namespace quorvi::shell::page_downloads
