// Outside addresses of the pages. They come from the shell's address table
// (window.__BRASK__.endpoints), so a test build can point them at local stand-ins; the
// compiled-in defaults serve only where the shell is absent (unit tests).
export type EndpointName =
  | 'delayTestHttp'
  | 'appReleaseApi'
  | 'appReleaseWeb'
  | 'emojiBase'
  | 'mediaCheckNetflix'
  | 'mediaCheckDisneyPlus'
  | 'mediaCheckYoutubePremium'
  | 'mediaCheckHboMax'
  | 'mediaCheckPrimeVideo'
  | 'mediaCheckHulu'
  | 'mediaCheckParamountPlus'
  | 'mediaCheckBbcIplayer'
  | 'mediaCheckItv'
  | 'mediaCheckChannel4'
  | 'mediaCheckBritbox'
  | 'mediaCheckChatgpt'
  | 'mediaCheckMetaAi'
  | 'mediaCheckBing'
  | 'mediaCheckTvbAnywhere'
  | 'mediaCheckViu'
  | 'mediaCheckUnext'
  | 'mediaCheckWowow'
  | 'mediaCheckAbema'
  | 'mediaCheckNiconico'
  | 'mediaCheckPeacock'
  | 'mediaCheckHotstar'
  | 'mediaCheckViaplay'
  | 'mediaCheckDazn'
  | 'mediaCheckShowmax'
  | 'mediaCheckKktv'
  | 'mediaCheckHamiVideo'
  | 'mediaCheckMytvsuper'
  | 'mediaCheckBilibili'
  | 'geodataBase'
  | 'aiOpenAiBase'
  | 'aiClaudeBase'
  | 'ipService1'
  | 'ipService2'
  | 'ipService3'
  | 'ipService4';

export const DEFAULT_ENDPOINTS: Readonly<Record<EndpointName, string>> = Object.freeze({
  delayTestHttp: 'http://www.gstatic.com/generate_204',
  appReleaseApi: 'https://api.github.com',
  appReleaseWeb: 'https://github.com',
  emojiBase: 'https://cdn.jsdelivr.net/gh/jdecked/twemoji@15.1.0/assets/svg/',
  mediaCheckNetflix: 'https://www.netflix.com/title/80018499',
  mediaCheckDisneyPlus: 'https://www.disneyplus.com',
  mediaCheckYoutubePremium: 'https://www.youtube.com/premium',
  mediaCheckHboMax: 'https://www.max.com',
  mediaCheckPrimeVideo: 'https://www.primevideo.com',
  mediaCheckHulu: 'https://www.hulu.com',
  mediaCheckParamountPlus: 'https://www.paramountplus.com',
  mediaCheckBbcIplayer: 'https://www.bbc.co.uk/iplayer',
  mediaCheckItv: 'https://www.itv.com',
  mediaCheckChannel4: 'https://www.channel4.com',
  mediaCheckBritbox: 'https://www.britbox.co.uk',
  mediaCheckChatgpt: 'https://chatgpt.com',
  mediaCheckMetaAi: 'https://www.meta.ai',
  mediaCheckBing: 'https://www.bing.com',
  mediaCheckTvbAnywhere: 'https://www.tvbanywhere.com',
  mediaCheckViu: 'https://www.viu.com',
  mediaCheckUnext: 'https://video.unext.jp',
  mediaCheckWowow: 'https://www.wowow.co.jp',
  mediaCheckAbema: 'https://abema.tv',
  mediaCheckNiconico: 'https://www.nicovideo.jp',
  mediaCheckPeacock: 'https://www.peacocktv.com',
  mediaCheckHotstar: 'https://www.hotstar.com',
  mediaCheckViaplay: 'https://viaplay.com',
  mediaCheckDazn: 'https://www.dazn.com',
  mediaCheckShowmax: 'https://www.showmax.com',
  mediaCheckKktv: 'https://www.kktv.me',
  mediaCheckHamiVideo: 'https://hamivideo.hinet.net',
  mediaCheckMytvsuper: 'https://www.mytvsuper.com',
  mediaCheckBilibili: 'https://www.bilibili.com',
  geodataBase: 'https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/',
  aiOpenAiBase: 'https://api.openai.com/v1',
  aiClaudeBase: 'https://api.anthropic.com',
  // The exit IP services, in the order they are asked: an IP echo, then three geo-IP services.
  ipService1: 'https://api.ipify.org',
  ipService2: 'https://ipwho.is',
  ipService3: 'https://api.ip.sb',
  ipService4: 'https://ipapi.co',
});

export function endpoint(name: EndpointName): string {
  try {
    const table = (globalThis as { __BRASK__?: { endpoints?: Record<string, unknown> } }).__BRASK__?.endpoints;
    const value = table?.[name];
    if (typeof value === 'string' && value) return value;
  } catch {
    // fall through to the default
  }
  return DEFAULT_ENDPOINTS[name];
}
