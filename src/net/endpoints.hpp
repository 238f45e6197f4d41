#pragma once
// Every outside address the back end and the pages use, by name. Each entry is read
// through `http_client::endpoint`, so a test build can point it at a local stand-in
// (QUORVI_TEST_ENDPOINTS); release builds always use the defaults here. Entry names
// are camelCase. Add a subsystem's addresses to `kEntries`, nowhere else.
#include <span>
#include <string>
#include <string_view>

namespace quorvi::net::endpoints {

struct Entry {
  std::string_view name;
  std::string_view default_address;
};

inline constexpr Entry kEntries[] = {
    {"delayTest", "https://www.gstatic.com/generate_204"},
    {"lanRouteProbe", "1.1.1.1"},  // a public resolver: only its route is looked up, nothing is sent
    {"speedTestApple", "https://mensura.cdn-apple.com"},
    {"speedTestCloudflare", "https://speed.cloudflare.com"},
    {"speedTestServers", "https://www.speedtest.net"},
    {"delayTestHttp", "http://www.gstatic.com/generate_204"},
    {"appReleaseApi", "https://api.github.com"},
    {"appReleaseWeb", "https://github.com"},
    {"emojiBase", "https://cdn.jsdelivr.net/gh/jdecked/twemoji@15.1.0/assets/svg/"},
    {"geodataBase", "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/"},
    {"coreReleaseApi", "https://api.github.com"},
    // Connectivity and service tests: hosts only, each test appends its own path.
    {"connectivityGoogle", "https://www.google.com"},
    {"connectivityYoutube", "https://www.youtube.com"},
    {"connectivityGithub", "https://github.com"},
    {"connectivityChatgpt", "https://chatgpt.com"},
    {"connectivityTelegram", "https://api.telegram.org"},
    {"connectivityCloudflare", "https://www.cloudflare.com"},
    {"mediaNetflix", "https://www.netflix.com"},
    {"mediaYoutube", "https://www.youtube.com"},
    {"mediaBbc", "https://open.live.bbc.co.uk"},
    {"mediaAbema", "https://api.abema.io"},
    {"mediaDisney", "https://www.disneyplus.com"},
    {"mediaChatgptApi", "https://api.openai.com"},
    {"mediaChatgptIos", "https://ios.chat.openai.com"},
    // The reachability panel's check addresses: whole page addresses, handed to the pages.
    {"mediaCheckNetflix", "https://www.netflix.com/title/80018499"},
    {"mediaCheckDisneyPlus", "https://www.disneyplus.com"},
    {"mediaCheckYoutubePremium", "https://www.youtube.com/premium"},
    {"mediaCheckHboMax", "https://www.max.com"},
    {"mediaCheckPrimeVideo", "https://www.primevideo.com"},
    {"mediaCheckHulu", "https://www.hulu.com"},
    {"mediaCheckParamountPlus", "https://www.paramountplus.com"},
    {"mediaCheckBbcIplayer", "https://www.bbc.co.uk/iplayer"},
    {"mediaCheckItv", "https://www.itv.com"},
    {"mediaCheckChannel4", "https://www.channel4.com"},
    {"mediaCheckBritbox", "https://www.britbox.co.uk"},
    {"mediaCheckChatgpt", "https://chatgpt.com"},
    {"mediaCheckMetaAi", "https://www.meta.ai"},
    {"mediaCheckBing", "https://www.bing.com"},
    {"mediaCheckTvbAnywhere", "https://www.tvbanywhere.com"},
    {"mediaCheckViu", "https://www.viu.com"},
    {"mediaCheckUnext", "https://video.unext.jp"},
    {"mediaCheckWowow", "https://www.wowow.co.jp"},
    {"mediaCheckAbema", "https://abema.tv"},
    {"mediaCheckNiconico", "https://www.nicovideo.jp"},
    {"mediaCheckPeacock", "https://www.peacocktv.com"},
    {"mediaCheckHotstar", "https://www.hotstar.com"},
    {"mediaCheckViaplay", "https://viaplay.com"},
    {"mediaCheckDazn", "https://www.dazn.com"},
    {"mediaCheckShowmax", "https://www.showmax.com"},
    {"mediaCheckKktv", "https://www.kktv.me"},
    {"mediaCheckHamiVideo", "https://hamivideo.hinet.net"},
    {"mediaCheckMytvsuper", "https://www.mytvsuper.com"},
    {"mediaCheckBilibili", "https://www.bilibili.com"},
    // The route trace's fallback lookup: whole DNS-over-HTTPS addresses.
    {"routeTraceDoh1", "https://cloudflare-dns.com/dns-query"},
    {"routeTraceDoh2", "https://dns.google/dns-query"},
    {"aiOpenAiBase", "https://api.openai.com/v1"},  // form defaults of the AI settings page
    {"aiClaudeBase", "https://api.anthropic.com"},
    // The pages' exit IP services, asked in this order: an IP echo, then three geo-IP services.
    {"ipService1", "https://api.ipify.org"},
    {"ipService2", "https://ipwho.is"},
    {"ipService3", "https://api.ip.sb"},
    {"ipService4", "https://ipapi.co"},
};

// Every entry, in table order.
std::span<const Entry> all();

// The address of entry `name` (its override in a test build). An unknown name is a
// programming error and answers an empty text.
std::string address(std::string_view name);

}  // namespace quorvi::net::endpoints
