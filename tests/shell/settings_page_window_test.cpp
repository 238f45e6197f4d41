// The settings page in the real window, against the real back end: general and about,
// the override and TUN forms, the WebDAV guard, and pictures of every tab in both languages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kPrelude = R"JS(
  const $ = (s) => { const el = typeof s === 'string' ? document.querySelector(s) : s; if (!el) throw new Error('missing ' + s); return el; };
  const set = (s, v) => {
    const el = $(s);
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
      : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
  };
  const click = (s) => $(s).click();
  const toast = () => document.querySelector('[data-settings-toast]')?.textContent ?? '';
  const api = window.vindrellAPI;
)JS";

std::string devtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program("quorvi-devtool").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_tool(argv);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

json js(RunningApp& app, const std::string& body) { return app.eval(std::string(kPrelude) + body); }

bool wait_js(RunningApp& app, const std::string& body, std::chrono::milliseconds timeout = 15s) {
  return wait_until([&] { return js(app, body) == true; }, timeout, 150ms);
}

void tab(RunningApp& app, const std::string& id) {
  js(app, "click('[data-tab=\"" + id + "\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return !!document.querySelector('[data-tab-body=\"" + id + "\"]')", 20s)) << id;
}

json picture(RunningApp& app, const std::string& name) {
  json taken;
  int previous = -1;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (const auto window = visible_quorvi_window()) {
      run_tool({"xdotool", "mousemove", "--window", *window, "1100", std::to_string(700 + attempt % 2)});
    }
    std::this_thread::sleep_for(800ms);
    taken = app.screenshot(name);
    const int colours = taken.value("colours", 0);
    if (colours == previous) break;
    previous = colours;
  }
  EXPECT_GE(taken.value("colours", 0), 16) << name;
  return taken;
}

TEST(SettingsPage, GeneralAboutOverrideTunBackupAndPictures) {
  devtool({"setting-set", "autoCheckUpdate", "false"});
  devtool({"setting-set", "appearanceMode", "\"dynamic\""});
  RunningApp app;
  EXPECT_TRUE(wait_until([&] { return app.err().find("[mihomo-autostart]") != std::string::npos; }, 20s));
  install_fake_core();
  js(app, "await api.saveKernelConfig({'mixed-port': " + std::to_string(free_port()) + "}); return null");
  js(app, "await api.navigateTo('/settings'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-tab-body=\"general\"]')", 20s));

  // ---- a stored "dynamic" shows and stores "solid" here.
  EXPECT_TRUE(wait_js(app, "return $('[data-mode=\"solid\"]').getAttribute('aria-pressed') === 'true'"));
  EXPECT_TRUE(wait_js(app, "return (await api.getAppearanceMode()).mode === 'solid'"));
  // writes start once the page counts as loaded
  EXPECT_TRUE(wait_js(app, "return !$('[data-setting=\"autoCheckUpdate\"] [role=switch]').disabled"));
  std::this_thread::sleep_for(500ms);

  // ---- accent colour: an incomplete text applies nothing, a full one applies everywhere.
  js(app, R"JS(window.__colors = []; addEventListener('theme-color-updated', e => window.__colors.push(e.detail));
    set('[data-field="custom-color"]', '#12345'); return null)JS");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(js(app, "return window.__colors.length"), 0);
  js(app, "set('[data-field=\"custom-color\"]', '#123456'); return null");
  EXPECT_TRUE(wait_js(app, "return document.documentElement.style.getPropertyValue('--primary') === '210 65% 20%'"));
  EXPECT_TRUE(wait_js(app, "return (await api.getThemeColor()).color === '#123456'"));
  EXPECT_TRUE(wait_js(app, "return window.__colors.some(d => d.color === '#123456')"));

  // ---- lightweight delay: clamped and defaulted.
  js(app, "click('[data-setting=\"lightweight\"] [role=switch]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"lightweight-delay\"]')"));
  for (const auto& [typed, stored] : std::vector<std::pair<std::string, int>>{{"5", 10}, {"1000", 600}, {"", 60}}) {
    js(app, "set('[data-field=\"lightweight-delay\"]', " + json(typed).dump() +
                "); $('[data-field=\"lightweight-delay\"]').dispatchEvent(new FocusEvent('focusout', {bubbles: true}));"
                "return null");
    EXPECT_TRUE(wait_js(
        app, "const r = await api.getLightweightModeSettings(); return r.settings.delay === " + std::to_string(stored)))
        << typed << " " << js(app, "return await api.getLightweightModeSettings()").dump();
  }

  // ---- start with system writes and removes the autostart entry.
  const auto entry = env().home / ".config" / "autostart" / "quorvi.desktop";
  js(app, "click('[data-setting=\"autoLaunch\"] [role=switch]'); return null");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(entry); }, 10s));
  EXPECT_TRUE(wait_js(app, "return toast().includes('Launch-at-login settings updated')"));
  js(app, "click('[data-setting=\"autoLaunch\"] [role=switch]'); return null");
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(entry); }, 10s));

  // ---- User-Agent, tray, theme.
  js(app, "set('[data-setting=\"subscriptionUA\"] select', 'Chrome'); return null");
  EXPECT_TRUE(wait_js(app, "return (await api.getProxySettings()).settings['subscription-ua'] === 'Chrome'"));
  js(app, "click('[data-setting=\"minimizeToTray\"] [role=switch]'); return null");
  EXPECT_TRUE(wait_js(app, "return (await api.getSetting('minimizeToTray', true)).value === false"));
  js(app, "click('[data-theme-choice=\"dark\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return document.documentElement.classList.contains('dark')"));
  js(app, "click('[data-theme-choice=\"light\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return document.documentElement.classList.contains('light')"));

  // ---- "custom" without an image sends nothing and says what to do.
  js(app, "click('[data-mode=\"custom\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return toast().includes('Choose a background image and adjust its appearance')"));
  EXPECT_TRUE(wait_js(app, "return (await api.getAppearanceMode()).mode === 'solid'"));
  js(app, "click('[data-mode=\"solid\"]'); return null");

  // ---- about: the project link goes through openExternal.
  tab(app, "about");
  js(app,
     "window.__opened = []; api.openExternal = async (u) => { window.__opened.push(u); return {success: true}; };"
     "click('[data-action=\"project\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return window.__opened.length === 1 && window.__opened[0].endsWith('/Wexo318/Quorvi')"))
      << js(app, "return window.__opened").dump();
  EXPECT_TRUE(wait_js(app, "return $('[data-version]').textContent.includes('v0.3.7')"));

  // ---- override: DNS with hosts saved together, the switch read back on reopening.
  tab(app, "override");
  js(app, "click('[data-subtab=\"dns\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-setting=\"dnsOverride\"] [role=switch]')"));
  js(app, "click('[data-setting=\"dnsOverride\"] [role=switch]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"nameserver\"]')"));
  js(app,
     "set('[data-field=\"nameserver\"]', '1.1.1.1\\n\\n8.8.8.8'); click('[data-setting=\"useHosts\"] [role=switch]');"
     "return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-field=\"hostsMapping\"]')"));
  js(app,
     "set('[data-field=\"hostsMapping\"]', 'a.example = 1.1.1.1, 2.2.2.2'); click('[data-action=\"save-all\"]');"
     "return null");
  EXPECT_TRUE(wait_js(
      app, "return toast().includes('All configurations were saved. Some changes may require a manual core restart')"))
      << js(app, "return toast()").dump();
  const auto dns = js(app, "return await api.getDnsConfig()");
  EXPECT_EQ(dns.value("dnsOverrideEnabled", false), true) << dns.dump();
  EXPECT_EQ(dns["config"].value("enable", false), true) << dns.dump();
  EXPECT_EQ(dns["config"]["nameserver"], json::parse(R"(["1.1.1.1","8.8.8.8"])")) << dns.dump();
  EXPECT_EQ(dns["hosts"], json::parse(R"({"a.example":["1.1.1.1","2.2.2.2"]})")) << dns.dump();
  tab(app, "general");
  tab(app, "override");
  js(app, "click('[data-subtab=\"dns\"]'); return null");
  EXPECT_TRUE(
      wait_js(app, "return $('[data-setting=\"dnsOverride\"] [role=switch]').getAttribute('aria-checked') === 'true'"));
  // generated secrets
  js(app, "click('[data-subtab=\"controller\"]'); return null");
  ASSERT_TRUE(wait_js(app, "return !!document.querySelector('[data-action=\"generate-secret\"]')"));
  js(app, "click('[data-action=\"generate-secret\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return /^[A-Za-z0-9]{32}$/.test($('[data-field=\"secret\"]').value)"));

  // ---- TUN: the form's parsing rules reach the stored record.
  tab(app, "tun");
  EXPECT_TRUE(wait_js(app, "return $('[data-permission]').dataset.permission !== 'unknown'"));
  js(app, R"JS(window.__pu = []; addEventListener('profile-updated', e => window.__pu.push(e.detail));
    set('[data-field="mtu"]', 'abc'); set('[data-field="dns-hijack"]', 'any:53, ,tcp://8.8.8.8:53');
    click('[data-action="add-exclude"]'); return null)JS");
  ASSERT_TRUE(wait_js(app, "return document.querySelectorAll('[data-field=\"exclude\"]').length === 1"));
  js(app, "set('[data-field=\"exclude\"]', '10.0.0.0/8'); return null");
  ASSERT_TRUE(wait_js(app, "return $('[data-field=\"exclude\"]').value === '10.0.0.0/8'"));
  js(app, "set('[data-field=\"exclude\"]', ''); return null");
  EXPECT_TRUE(wait_js(app, "return document.querySelectorAll('[data-field=\"exclude\"]').length === 0"));
  js(app, "click('[data-action=\"save-tun\"]'); return null");
  EXPECT_TRUE(wait_js(app, "return window.__pu.some(d => d.source === 'tun-settings')"));
  const auto tun = js(app, "return (await api.getTunConfig()).config");
  EXPECT_EQ(tun.value("mtu", 0), 1500) << tun.dump();
  EXPECT_EQ(tun["dnsHijack"], json::parse(R"(["any:53","tcp://8.8.8.8:53"])")) << tun.dump();

  // ---- backup: listing without the whole WebDAV login calls nothing.
  tab(app, "backup");
  js(app,
     R"JS(window.__listed = 0; const list = api.backupWebDAVList; api.backupWebDAVList = (...a) => { window.__listed++; return list(...a); };
    if (!window.__n) { window.__n = []; addEventListener('quorvi:toast', e => window.__n.push(e.detail)); }
    click('[data-action="webdav-list"]'); return null)JS");
  EXPECT_TRUE(wait_js(
      app, "return $('[data-list-error]').textContent.includes('Please fill in and save WebDAV configuration first')"));
  EXPECT_EQ(js(app, "return window.__listed"), 0);

  // ---- pictures of every tab in both languages.
  for (const std::string language : {"en-US", "zh-CN"}) {
    tab(app, "general");
    js(app, "set('[data-setting=\"language\"] select', '" + language + "'); return null");
    EXPECT_TRUE(wait_js(app, "return localStorage.getItem('language') === '" + language + "'"));
    if (language == "zh-CN") {
      EXPECT_TRUE(wait_js(app, "return toast().includes('语言设置已保存')"));
    }
    for (const auto& [id, en, zh] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"general", "General", "通用"},
                                                                        {"kernel", "Kernel", "内核"},
                                                                        {"override", "Override", "覆写"},
                                                                        {"tun", "TUN", "TUN"},
                                                                        {"backup", "Backup", "备份"},
                                                                        {"about", "About", "关于"}}) {
      tab(app, id);
      EXPECT_EQ(js(app, "return $('[data-tab=\"" + id + "\"]').textContent"), language == "en-US" ? en : zh);
      picture(app, "settings-" + id + "-" + language);
    }
  }
}

}  // namespace
}  // namespace quorvi::test
