// The embedded pages: path rules of the app's scheme, the per-page content-security
// policy, and that the embedded bytes are exactly the exported files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "ui_assets.hpp"

namespace fs = std::filesystem;
using quorvi::ui::all_assets;
using quorvi::ui::Asset;
using quorvi::ui::find_asset;
using quorvi::ui::resolve_asset;

namespace {

// The policy every page is served with, before its script hashes.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: file: asset: http://asset.localhost https:; font-src 'self' data:; "
    "media-src 'self' data: blob:; connect-src 'self' ipc: http://ipc.localhost asset: "
    "http://asset.localhost https: http://127.0.0.1:* http://localhost:*; worker-src 'self' blob:; "
    "object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'none'";

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned parameter matters because std::tolower is undefined for the negative values a
  // plain char can hold for bytes above 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Inline scripts of an exported page, read independently of the build script: the text
// of every <script> start tag without a src attribute up to its end tag, CR LF as LF.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  // Tags are searched in the lower-case copy, but the text is cut from the original. This works
  // because lower() changes bytes one for one, so positions agree in both.
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    // The leading space keeps an attribute such as data-src= from being taken for src=.
    if (tag.find(" src=") == std::string::npos) {
      std::string text(html.substr(tag_end + 1, close - tag_end - 1));
      // Only the CR is erased, leaving the LF. Browsers normalise line ends before they hash a
      // script, so hashing the raw CR LF would give a value that never matches.
      for (std::size_t i; (i = text.find("\r\n")) != std::string::npos;) text.erase(i, 1);
      scripts.push_back(std::move(text));
    }
    // Continues behind the start of the end tag, so a "<script" inside the script's own text is
    // not read as another tag.
    pos = close + 1;
  }
  return scripts;
}

// The 32-byte digest becomes 44 base64 characters. EVP_EncodeBlock adds a terminating zero, which
// the string construction relies on, and 64 bytes leave room for both. The single quotes belong to
// the policy syntax.
std::string csp_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

bool is_html(const Asset& a) { return a.content_type.starts_with("text/html"); }

}  // namespace

TEST(UiAssets, PathRules) {
  struct Case {
    std::string request;
    int status;
    std::string_view served;
  };
  // Query and fragment are cut off before the path is judged, so 100000 characters of query do no
  // harm while an overlong path fails. Decoding runs once: "/%69ndex.html" becomes "/index.html",
  // but "/%2569ndex.html" becomes "/%69ndex.html", which names no file. A name without an
  // extension, with or without a final slash, can lead to the index.html of its folder.
  const std::vector<Case> cases = {
      {"/", 200, "/index.html"},
      {"/index.html", 200, "/index.html"},
      {"/?v=1#top", 200, "/index.html"},
      {"/brask-compat.js?v=20261123-1", 200, "/brask-compat.js"},
      {"/favicon.ico", 200, "/favicon.ico"},
      {"/404", 200, "/404/index.html"},
      {"/_not-found/", 200, "/_not-found/index.html"},
      {"/_not-found?x=/index.html", 200, "/_not-found/index.html"},
      {"/%69ndex.html", 200, "/index.html"},  // one percent-decoding pass
      {"/nope", 404, "/404.html"},
      {"/nope/", 404, "/404.html"},
      {"", 404, "/404.html"},
      {"index.html", 404, "/404.html"},
      {"//index.html", 404, "/404.html"},
      {"/../index.html", 404, "/404.html"},
      {"/_not-found/../index.html", 404, "/404.html"},
      {"/%2e%2e/index.html", 404, "/404.html"},
      {"/%2569ndex.html", 404, "/404.html"},  // never decoded twice
      {"/index.html%00", 404, "/404.html"},
      {"/%", 404, "/404.html"},
      {"/%6", 404, "/404.html"},
      {"/%zz", 404, "/404.html"},
      {"/../../../../etc/passwd", 404, "/404.html"},
      {"/" + std::string(5000, 'a'), 404, "/404.html"},
      {"/" + std::string(quorvi::ui::kMaxRequestPathLength, '/'), 404, "/404.html"},
      {"/index.html?" + std::string(100000, 'q'), 200, "/index.html"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_asset(c.request);
    // Even a refused request yields an asset, the not-found page, so the status is what tells the
    // two outcomes apart.
    ASSERT_NE(r.asset, nullptr) << c.request.substr(0, 80);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 80);
    EXPECT_EQ(r.asset->path, c.served) << c.request.substr(0, 80);
  }
}

TEST(UiAssets, ExactLookupAndSharedNotFoundPage) {
  // find_asset compares the stored path literally. Mapping "/" to the index page and removing the
  // query are left to resolve_asset.
  EXPECT_EQ(find_asset("/"), nullptr);
  EXPECT_EQ(find_asset("/index.html?v=1"), nullptr);
  ASSERT_NE(find_asset("/index.html"), nullptr);

  const Asset* a = find_asset("/404.html");
  const Asset* b = find_asset("/404/index.html");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->bytes.data(), b->bytes.data());  // one copy of the bytes
  EXPECT_EQ(a->bytes.size(), b->bytes.size());

  const Asset* bridge = find_asset("/brask-compat.js");
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(bridge->content_type, "text/javascript; charset=utf-8");
  // Compares with the file under ui/public, not the export, so an export made before the last edit
  // of that script fails here.
  EXPECT_EQ(bridge->bytes, quorvi::test::read_file(quorvi::test::source_path("ui/public/brask-compat.js")));
  EXPECT_TRUE(bridge->csp.empty());
}

TEST(UiAssets, EveryPageCarriesTheHashesOfItsInlineScripts) {
  int pages = 0;
  for (const Asset& a : all_assets()) {
    if (!is_html(a)) {
      EXPECT_TRUE(a.csp.empty()) << a.path;
      continue;
    }
    ++pages;
    std::vector<std::string> hashes;
    for (const auto& script : inline_scripts(a.bytes)) {
      const std::string h = csp_hash(script);
      // Scripts with the same text share one hash, and hashes keep the order in which they first
      // appear; the exact string comparison below depends on both.
      if (std::ranges::find(hashes, h) == hashes.end()) hashes.push_back(h);
    }
    ASSERT_FALSE(hashes.empty()) << a.path;  // the pages' router data is inline
    std::string expected(kPolicy);
    std::string sources;
    for (const auto& h : hashes) sources += " " + h;
    // The first "'unsafe-inline';" in the policy is the one of script-src, since style-src comes
    // later. Adding the length without the semicolon puts the hashes inside that directive:
    // script-src 'self' 'unsafe-inline' 'sha256-...'; and so on.
    expected.insert(expected.find("'unsafe-inline';") + std::string_view("'unsafe-inline'").size(), sources);
    EXPECT_EQ(a.csp, expected) << a.path;
    // The version in the query is part of the check, so raising it in the pages means changing
    // this text too.
    EXPECT_NE(std::string_view(a.bytes).find("/brask-compat.js?v=20261123-1"), std::string_view::npos) << a.path;
  }
  // Without a lower bound the loop would also pass on a table that holds no pages at all.
  EXPECT_GE(pages, 4);  // index, 404.html, 404/index.html, _not-found
}

TEST(UiAssets, TableHoldsExactlyTheExportedFiles) {
  const fs::path out = quorvi::test::source_path("ui/out");
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    // generic_string() gives forward slashes on every platform, the form in which the table stores
    // its paths.
    if (entry.is_regular_file()) files.insert("/" + fs::relative(entry.path(), out).generic_string());
  }
  std::set<std::string> paths;
  std::string_view previous;
  for (const Asset& a : all_assets()) {
    // `previous` starts out empty and so sorts before the first path. The strict comparison
    // rejects duplicates as well as wrong order.
    EXPECT_LT(previous, a.path);  // sorted and unique: the lookup is a binary search
    previous = a.path;
    paths.insert(std::string(a.path));
    EXPECT_FALSE(a.content_type.empty()) << a.path;
    // every byte value survives the trip through the generated source
    EXPECT_TRUE(a.bytes == quorvi::test::read_file(out / std::string(a.path.substr(1)))) << a.path;
  }
  EXPECT_EQ(paths, files);
  const Asset* icon = find_asset("/favicon.ico");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->content_type, "image/x-icon");
  // An icon contains zero bytes, so finding one shows that the data was not cut off at the first
  // zero as a C string would be.
  EXPECT_NE(icon->bytes.find('\0'), std::string_view::npos);
}
