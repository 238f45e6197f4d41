// Proxy-group and profile icons: the address tables, admission, cache stems, rules
// with priorities, and downloads inside a network namespace of the test's own (root
// only), where a public test address serves the icons and 127.0.0.1 must see nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "desktop/proxy_icons.hpp"
#include "support/compat_driver.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace icons = desktop::proxy_icons;

TEST(IconTables, AdmissionFaviconsAndTypes) {
  for (const char* allowed : {"http://example.test/a.png", "https://localhost.example/x", "http://[fd00::1]/a",
                              "http://203.0.113.10/a", "https://8.8.8.8/x"}) {
    EXPECT_TRUE(icons::icon_remote_url_allowed(allowed)) << allowed;
  }
  for (const char* refused :
       {"http://LOCALHOST/a.png", "http://127.0.0.1/a", "http://[::1]/a", "http://[::]/a", "http://10.1.2.3/",
        "http://172.16.0.1/", "http://172.31.255.255/", "http://192.168.1.1/", "http://169.254.1.1/", "http://0.0.0.0/",
        "http://[::ffff:127.0.0.1]/a.png", "ftp://example.test/a.png", "DATA:image/png,x", "not a url"}) {
    EXPECT_FALSE(icons::icon_remote_url_allowed(refused)) << refused;
  }
  // The path, query and fragment are replaced, the host keeps its case, and a port is dropped only
  // where it is the scheme's default: 443 goes, 8080 stays. Text that does not parse comes back
  // unchanged.
  EXPECT_EQ(icons::favicon_url("https://A.test:443/page?q#f"), "https://A.test/favicon.ico");
  EXPECT_EQ(icons::favicon_url("http://a.test:8080/page"), "http://a.test:8080/favicon.ico");
  EXPECT_EQ(icons::favicon_url("http://[fd00::1]/x"), "http://[fd00::1]/favicon.ico");
  EXPECT_EQ(icons::favicon_url("::not"), "::not");
  // This check is loose: ".png" inside the host name is enough. The extension lookup below goes by
  // the path instead, so "?y=.png" does not override ".SVG", and an unknown ending such as .tiff
  // falls back to .png.
  EXPECT_TRUE(icons::is_icon_image_url("https://img.png.example/x"));
  EXPECT_TRUE(icons::is_icon_image_url("https://a.test/x.ICO?x"));
  EXPECT_FALSE(icons::is_icon_image_url("https://a.test/page"));
  EXPECT_EQ(icons::icon_extension_from_url("https://a.test/x/Logo.SVG?y=.png"), ".svg");
  EXPECT_EQ(icons::icon_extension_from_url("https://a.test/x/logo.tiff"), ".png");
  EXPECT_EQ(icons::icon_extension_from_url("https://a.test/favicon.ico"), ".ico");
  // Blanks, letter case and parameters after the semicolon do not matter. "image/jpg" is not taken
  // as JPEG and gets the .png fallback.
  EXPECT_EQ(icons::icon_extension_from_mime(" Image/SVG+xml; charset=utf-8"), ".svg");
  EXPECT_EQ(icons::icon_extension_from_mime("image/jpg"), ".png");
  EXPECT_EQ(icons::icon_extension_from_mime("image/vnd.microsoft.icon"), ".ico");
  EXPECT_EQ(icons::icon_mime_from_extension(".JPEG"), "image/jpeg");
  EXPECT_EQ(icons::icon_mime_from_extension(""), "image/png");
  // The stem is the prefix, an underscore and the first 24 hex digits of a SHA-256 over address,
  // NUL and key. The length 44 is 25 + 1 + 18 and must be given, because a string built from the
  // literal alone would stop at the NUL.
  EXPECT_EQ(
      icons::icon_cache_stem("config", "http://icons.test:80/page", "quorvi-db://a.yaml"),
      "config_" +
          base::crypto::sha256_hex(std::string("http://icons.test:80/page\0quorvi-db://a.yaml", 44)).substr(0, 24));

  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:192.168.0.9", &mapped.sin6_addr);
  EXPECT_FALSE(icons::socket_address_allowed(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.10", &v4.sin_addr);
  EXPECT_TRUE(icons::socket_address_allowed(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
}

TEST(IconRules, PrioritiesFirstMatchAndBadConfigs) {
  auto run = run_compat({
      method_line("proxyIcon.getConfig", "[]"),
      method_line("proxyIcon.addRule",
                  R"([{"id":"","regex":"HK","iconType":"BASE64","iconData":"AAAA","priority":1}])"),
      method_line("proxyIcon.addRule", R"([{"id":"bad","regex":"(","priority":9}])"),
      method_line("proxyIcon.addRule",
                  R"([{"id":"r7","regex":"HK|JP","iconData":"http://127.0.0.1/hk.png","priority":5}])"),
      method_line("proxyIcon.addRule",
                  R"([{"id":"f","regex":"HK","iconType":"BASE64","iconData":"data:x","priority":3.7}])"),
      method_line("proxyIcon.getGroupIcon", R"(["HK-Media"])"),
      method_line("proxyIcon.toggleRule", R"(["r7"])"),
      method_line("proxyIcon.getGroupIcon", R"(["HK-Media"])"),
      method_line("proxyIcon.getGroupIcon", R"(["JP"])"),
      method_line("proxyIcon.getGroupIcon", R"(["HK","data:own"])"),
      method_line("proxyIcon.updateRule", R"(["nope",{}])"),
      method_line("proxyIcon.deleteRule", "[]"),
      method_line("proxyIcon.getConfig", "[]"),
      method_line("proxyIcon.saveConfig", R"([{"rules":{}}])"),
      method_line("proxyIcon.addRule", "[{}]"),
      method_line("proxyIcon.getGroupIcon", R"(["HK"])"),
      method_line("proxyIcon.nope", "[]"),
  });
  // Replies come in the order of the lines above, so r[5] answers the sixth one. The lines share
  // one stored configuration, which means that adding or moving a line shifts both the indexes and
  // the state seen by later lines.
  const auto r = run.replies();
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ(r[0], R"({"ok":{"config":{"enabled":true,"rules":[]},"success":true}})");
  // The first match decides even when its download is refused.
  EXPECT_EQ(r[5], R"({"ok":{"iconPath":null,"success":true}})");
  // With r7 switched off, the first rule wins with priority 1. Rule f carries 3.7 and still loses,
  // so a fractional priority earns it no place above 1. The rule with priority 9 never decides, as
  // its pattern "(" does not compile.
  EXPECT_EQ(r[7], R"({"ok":{"iconPath":"data:image/png;base64,AAAA","success":true}})");
  // Only r7 matches JP, and it is disabled by now.
  EXPECT_EQ(r[8], R"({"ok":{"iconPath":null,"success":true}})");
  // The group's own icon, passed as the second argument, wins although a rule matches HK.
  EXPECT_EQ(r[9], R"({"ok":{"iconPath":"data:own","success":true}})");
  EXPECT_EQ(r[10], R"({"err":"规则不存在"})");
  EXPECT_EQ(r[11], R"({"err":"missing rule id"})");
  const json config = json::parse(r[12])["ok"]["config"];
  // The rule with the broken pattern is stored all the same, so four remain. They keep the order
  // in which they were added, not that of priority: index 0 is the rule sent with an empty id,
  // which was given one of 13 characters, and index 2 is r7.
  ASSERT_EQ(config["rules"].size(), 4u);
  const std::string id = config["rules"][0]["id"];
  EXPECT_EQ(id.size(), 13u);
  EXPECT_EQ(config["rules"][2]["enabled"], false);
  // saveConfig was sent an object where the rules list belongs. Adding a rule then reports the
  // damage, while looking up an icon just finds none.
  EXPECT_EQ(r[14], R"({"err":"proxy icon config is invalid"})");
  EXPECT_EQ(r[15], R"({"ok":{"iconPath":null,"success":true}})");
  EXPECT_EQ(r[16], R"({"err":"Unsupported proxy icon method: proxyIcon.nope"})");
}

// Runs the test body in a network and mount namespace of its own: lo up with
// 203.0.113.10, and a private /etc/hosts.
bool enter_icon_namespace() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // Mounts may be shared with the parent namespace. Unless they are made private first, the bind
  // over /etc/hosts could spread to the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const fs::path hosts = env().tmp / "hosts";
  // evil.test has a harmless-looking name but resolves to loopback, so a check of the URL text
  // alone would not catch it.
  write_file(hosts, "127.0.0.1 localhost\n203.0.113.10 icons.test\n127.0.0.1 evil.test\n");
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return false;
  return std::system("ip link set lo up && ip addr add 203.0.113.10/32 dev lo") == 0;
}

TEST(IconDownloads, CachedOnceAndNothingReachesThisMachine) {
  if (!enter_icon_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  const std::string favicon(300, 'i');
  // The served types are chosen to disagree with the names: the favicon's type says nothing about
  // images, so .ico must come from the address, while /svg.png must follow its header. 5242880 is
  // 5 * 1024 * 1024, the largest size accepted, and /bigger.png is one byte over.
  Standin icons_site(
      json::array({
          {{"path", "/favicon.ico"}, {"headers", {{"Content-Type", "application/octet-stream"}}}, {"body", favicon}},
          {{"path", "/r.png"}, {"redirect", "http://127.0.0.1/a.png"}},
          {{"path", "/svg.png"}, {"headers", {{"Content-Type", "image/svg+xml; charset=utf-8"}}}, {"body", "<svg/>"}},
          {{"path", "/big.png"}, {"body_bytes", 5242880}},
          {{"path", "/bigger.png"}, {"body_bytes", 5242881}},
          {{"path", "/hk.png"}, {"headers", {{"Content-Type", "image/png"}}}, {"body", "hk-icon"}},
      }),
      StandinOptions{.http = true,
                     .https = false,
                     .untrusted = false,
                     .listen = "203.0.113.10",
                     .http_port = 80,
                     .https_port = 0});
  Standin local(
      json::array(),
      StandinOptions{
          .http = true, .https = false, .untrusted = false, .listen = "127.0.0.1", .http_port = 80, .https_port = 0});
  const std::string page = "http://icons.test:80/page";
  const std::string key = "quorvi-db://a.yaml";
  auto run = run_compat({
      method_line("configIcon.getIcon", call_args(page, key)),
      method_line("configIcon.getIcon", call_args(page, key)),
      method_line("configIcon.getIcon", call_args("http://LOCALHOST/a.png", "k")),
      method_line("configIcon.getIcon", call_args("http://[::ffff:127.0.0.1]/a.png", "k")),
      method_line("configIcon.getIcon", call_args("http://evil.test/a.png", "k")),
      method_line("configIcon.getIcon", call_args("http://icons.test/r.png", "k")),
      method_line("configIcon.getIcon", call_args("http://icons.test/svg.png", "k")),
      method_line("configIcon.getIcon", call_args("http://icons.test/missing.png", "k")),
      method_line("configIcon.getIcon", call_args("http://icons.test/big.png", "k")),
      method_line("configIcon.getIcon", call_args("http://icons.test/bigger.png", "k")),
      method_line("configIcon.getCacheSize", "[]"),
  });
  const fs::path dir = app_data_dir() / "config-icons";
  // The page's icon on disk, named after the caller's address and key.
  const fs::path page_icon = dir / (icons::icon_cache_stem("config", page, key) + ".ico");
  EXPECT_EQ(page_icon.filename().string().size(), std::string("config_.ico").size() + 24);
  // The cached file has to be read before the second driver run below, whose clearCache empties
  // this directory.
  EXPECT_EQ(read_file(page_icon), favicon);
  EXPECT_EQ(file_mode(page_icon), 0600u);
  EXPECT_EQ(file_mode(dir), 0700u);

  // A rule's icon downloaded from the stand-in, in the same namespace (check 7), then
  // the cache cleared.
  auto rules = run_compat({
      method_line("proxyIcon.addRule",
                  R"([{"id":"","regex":"HK","iconType":"BASE64","iconData":"AAAA","priority":1}])"),
      method_line("proxyIcon.addRule", R"([{"id":"bad","regex":"(","priority":9}])"),
      method_line("proxyIcon.addRule",
                  R"([{"id":"r7","regex":"HK|JP","iconData":"http://icons.test/hk.png","priority":5}])"),
      method_line("proxyIcon.getGroupIcon", R"(["HK-Media"])"),
      method_line("proxyIcon.toggleRule", R"(["r7"])"),
      method_line("proxyIcon.getGroupIcon", R"(["HK-Media"])"),
      method_line("configIcon.clearCache", "[]"),
      method_line("configIcon.getCacheSize", "[]"),
  });
  const auto rr = rules.replies();
  ASSERT_EQ(rr.size(), 8u) << rules.process.err;
  EXPECT_EQ(rr[3],
            R"({"ok":{"iconPath":"data:image/png;base64,)" + base::base64::encode("hk-icon") + R"(","success":true}})");
  // Rule icons live in a directory of their own, under the "rule" prefix and the rule's id. The
  // file is still there although the same run ended with configIcon.clearCache, which does not
  // touch it.
  EXPECT_EQ(read_file(app_data_dir() / "icon-cache" /
                      (icons::icon_cache_stem("rule", "http://icons.test/hk.png", "r7") + ".png")),
            "hk-icon");
  EXPECT_EQ(rr[5], R"({"ok":{"iconPath":"data:image/png;base64,AAAA","success":true}})");
  std::vector<std::string> r = run.replies();
  ASSERT_EQ(r.size(), 11u) << run.process.err;
  // The last two replies of the second run are appended, so clearCache becomes r[11] and the size
  // after it r[12]. The count of 11 is checked first because those indexes depend on it.
  r.push_back(rr[6]);
  r.push_back(rr[7]);
  const std::string ico =
      R"({"ok":{"iconPath":"data:image/x-icon;base64,)" + base::base64::encode(favicon) + R"(","success":true}})";
  EXPECT_EQ(r[0], ico);
  EXPECT_EQ(r[1], ico);
  const std::string none = R"({"ok":{"iconPath":null,"success":true}})";
  // These are the local name in capitals, the mapped loopback address, the name that resolves to
  // loopback and the redirect to it. A refused address answers success with no icon, whereas the
  // failed downloads below answer with an error.
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(r[static_cast<std::size_t>(i)], none) << i;
  EXPECT_TRUE(r[6].starts_with(R"({"ok":{"iconPath":"data:image/svg+xml;base64,)")) << r[6];
  EXPECT_EQ(r[7], R"({"ok":{"error":"下载图标失败: HTTP 404 Not Found","success":false}})");
  EXPECT_TRUE(r[8].starts_with(R"({"ok":{"iconPath":"data:image/png;base64,)"));
  EXPECT_EQ(r[9], R"({"ok":{"error":"图标文件过大","success":false}})");
  // The sum is the favicon, the six bytes of "<svg/>" and big.png, 5243186 in all. The repeated
  // page counts once, and the refused, missing and oversized icons leave nothing behind.
  const std::uint64_t expected_size = 300 + 6 + 5242880;
  EXPECT_EQ(r[10], R"({"ok":{"size":)" + std::to_string(expected_size) + R"(,"success":true}})");
  EXPECT_EQ(r[12], R"({"ok":{"size":0,"success":true}})");

  const auto requests = icons_site.log("request");
  ASSERT_FALSE(requests.empty());
  // The page address itself is not fetched first; the request goes straight to the favicon derived
  // from it.
  EXPECT_EQ(requests[0]["path"], "/favicon.ico");
  EXPECT_NE(requests[0]["raw"].get<std::string>().find(
                "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36\r\n"),
            std::string::npos);
  int favicon_requests = 0;
  for (const auto& req : requests) favicon_requests += req["path"] == "/favicon.ico";
  // Two calls asked for the same page and key, so a single request shows that the second was
  // answered from the cache.
  EXPECT_EQ(favicon_requests, 1);
  EXPECT_TRUE(local.log("request").empty());
}

}  // namespace
}  // namespace quorvi::test
