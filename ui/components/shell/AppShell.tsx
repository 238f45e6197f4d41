'use client';
// The frame every route renders inside: title bar, sidebar, content, notices, the
// theme and appearance the back end announces, preloading and the update offer.
import {
  Bot,
  Boxes,
  Cable,
  ChartColumn,
  FileCog,
  FileText,
  Globe,
  LayoutDashboard,
  ListFilter,
  Menu,
  Network,
  PackageOpen,
  Settings,
  Wrench,
} from 'lucide-react';
import dynamic from 'next/dynamic';
import Link from 'next/link';
import { usePathname, useRouter } from 'next/navigation';
import { startTransition, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { AppDataPreload, startCacheInvalidation } from '../../lib/app-data-preload';
import { bridge, isRecord, onBridge } from '../../lib/bridge';
import { currentLanguage, i18n, loadPageTexts, normalizeLanguage, translateMessage, withPageTexts } from '../../lib/i18n';
import { whenIdle } from '../../lib/idle';
import { applyPlatformClasses, detectPlatform, queryPlatform, removePlatformClasses, type Platform } from '../../lib/platform';
import { useProvidersAvailability } from '../../lib/providers-availability';
import { preloadRouteCode } from '../../lib/route-code';
import {
  createIntentThrottle,
  isEntryActive,
  navEntries,
  normalizePath,
  samePath,
  scrimProgress,
  startIdleCodeQueue,
  usesScrims,
} from '../../lib/routes';
import {
  createCompatWarningHandler,
  DEFAULT_VERSION,
  handleTrayAction,
  maximizedFrom,
  noticeForAutostart,
  noticeForAutoUpdateFailed,
  noticeForStartFailed,
  versionFrom,
} from '../../lib/shell-events';
import {
  applyAppearance,
  applyBackground,
  applyTheme,
  applyThemeColor,
  clearAppearance,
  clearBackground,
  hslTriplet,
  mirrorThemeClasses,
  parseHexColor,
  resolveTheme,
  systemTheme,
} from '../../lib/theme';
import { startThemeColorState } from '../../lib/theme-color-state';
import { automaticUpdateCheck, type Release } from '../../lib/update-check';
import { RoutePlaceholder } from '../RoutePlaceholder';
import { NoticeLayer } from './NoticeLayer';
import { TitleBar } from './TitleBar';

const ICONS: Record<string, typeof LayoutDashboard> = {
  '/': LayoutDashboard,
  '/nodes': Network,
  '/subscriptions': FileCog,
  '/connections': Cable,
  '/usage': ChartColumn,
  '/match-rules': ListFilter,
  '/overrides': Boxes,
  '/external-resources': Globe,
  '/providers': PackageOpen,
  '/tools': Wrench,
  '/logs': FileText,
  '/ai-assistant': Bot,
  '/settings': Settings,
};

// The update offer's dialog is rarely shown: its code loads only when an offer exists,
// so the start does not wait for it.
const UpdateDialog = dynamic(() => withPageTexts(import('./UpdateDialog')).then((m) => m.UpdateDialog), { ssr: false });

// The toast host draws nothing until a toast exists: its code loads after the shell has
// mounted, so the first frame does not wait for it.
const Toaster = dynamic(() => import('sonner').then((m) => m.Toaster), { ssr: false });

const SIDEBAR_KEY = 'quorvi-sidebar-collapsed';

function readCollapsed(): boolean {
  try {
    return window.localStorage.getItem(SIDEBAR_KEY) === 'true';
  } catch {
    return false;
  }
}

function hrefOf(route: string) {
  return route === '/' ? '/' : `${route}/`;
}

// Once per document: the theme the back end holds, then its changes.
function startTheme(): () => void {
  const releases: Array<() => void> = [];
  const api = bridge();
  void (async () => {
    try {
      if (!api) {
        applyTheme(systemTheme());
        return;
      }
      const reply = await api.getTheme?.();
      if (!isRecord(reply) || !reply.success) {
        applyTheme(systemTheme());
        return;
      }
      applyTheme(resolveTheme(reply.theme));
      releases.push(
        onBridge('onThemeChanged', (first: unknown, second?: unknown) => {
          const theme = typeof first === 'string' ? first : second;
          applyTheme(resolveTheme(theme));
          window.dispatchEvent(new Event('storage'));
        }),
      );
      const color = await api.getThemeColor?.();
      const rgb = isRecord(color) && color.success ? parseHexColor(color.color) : null;
      if (rgb) {
        document.documentElement.style.setProperty('--primary', hslTriplet(rgb));
        document.documentElement.style.setProperty('--ring', hslTriplet(rgb));
      }
    } catch (error) {
      console.error('初始化主题失败:', error);
      applyTheme('light');
    }
  })();
  return () => releases.forEach((r) => r());
}

let themeStarted = false;
let updateChecked = false;

export function AppShell({ children }: { children: ReactNode }) {
  const router = useRouter();
  const pathname = usePathname() ?? '/';
  const { t } = useTranslation();
  const { hasProviders } = useProvidersAvailability();
  const [mounted, setMounted] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [version, setVersion] = useState(DEFAULT_VERSION);
  const [maximized, setMaximized] = useState(false);
  const [platform, setPlatform] = useState<Platform>('linux');
  const [offer, setOffer] = useState<{ release: Release; currentVersion: string } | null>(null);
  const [offerOpen, setOfferOpen] = useState(false);
  const contentRef = useRef<HTMLDivElement>(null);
  const topScrim = useRef<HTMLDivElement>(null);
  const bottomScrim = useRef<HTMLDivElement>(null);
  const throttle = useRef(createIntentThrottle());

  // ------------------------------------------------------------ mount
  useEffect(() => {
    setMounted(true);
    setCollapsed(readCollapsed());
    try {
      performance.mark('quorvi-shell-mounted');
    } catch {
      // marks are a convenience for tests and benchmarks
    }
    void loadPageTexts();
  }, []);

  // Bridge navigation: a real router move, not a shallow URL change.
  useEffect(() => {
    window.__quorviRouterNavigate = (route: string) => startTransition(() => router.push(route));
    return () => {
      delete window.__quorviRouterNavigate;
    };
  }, [router]);

  useEffect(() => {
    setPending(null);
  }, [pathname]);

  // ------------------------------------------------------------ language
  useEffect(() => {
    const apply = (language: string) => {
      const resolved = normalizeLanguage(language) ?? 'en-US';
      document.documentElement.lang = resolved;
      const api = bridge();
      try {
        Promise.resolve(api?.setSetting?.('language', resolved)).catch(() => {});
      } catch {
        // the stored language is a convenience
      }
    };
    apply(currentLanguage());
    i18n.on('languageChanged', apply);
    return () => i18n.off('languageChanged', apply);
  }, []);

  // ------------------------------------------------------------ input guards
  useEffect(() => {
    const onContextMenu = (event: MouseEvent) => {
      const target = event.target as Element | null;
      const element = target && target.nodeType === 1 ? target : (target as Node | null)?.parentElement;
      if (
        element &&
        element.closest(
          'input, textarea, select, [contenteditable=""], [contenteditable="true"], [role="textbox"], .monaco-editor, .cm-editor',
        )
      ) {
        return;
      }
      if (element instanceof HTMLElement && element.isContentEditable) return;
      event.preventDefault();
    };
    const onKey = (event: KeyboardEvent) => {
      const mod = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      if ((mod && key === 'r') || event.key === 'F12' || (mod && event.shiftKey && ['i', 'j', 'c'].includes(key))) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    document.addEventListener('contextmenu', onContextMenu);
    window.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('contextmenu', onContextMenu);
      window.removeEventListener('keydown', onKey, true);
    };
  }, []);

  // ------------------------------------------------------------ platform marks
  useEffect(() => {
    const guess = detectPlatform();
    applyPlatformClasses(guess);
    setPlatform(guess === 'darwin' ? 'darwin' : 'linux');
    let live = true;
    void queryPlatform().then((p) => {
      if (!live) return;
      applyPlatformClasses(p);
      setPlatform(p === 'darwin' ? 'darwin' : 'linux');
    });
    return () => {
      live = false;
      removePlatformClasses();
    };
  }, []);

  // ------------------------------------------------------------ theme, appearance, background, colour
  useEffect(() => {
    if (!themeStarted) {
      themeStarted = true;
      startTheme();
    }
    mirrorThemeClasses();
    const frame = requestAnimationFrame(mirrorThemeClasses);
    const timer = setTimeout(mirrorThemeClasses, 50);
    const observer = new MutationObserver(mirrorThemeClasses);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      observer.disconnect();
    };
  }, []);

  useEffect(() => {
    const api = bridge();
    applyAppearance('dynamic');
    void (async () => {
      try {
        const reply = await api?.getAppearanceMode?.();
        applyAppearance(isRecord(reply) && reply.success ? reply.mode : 'dynamic');
      } catch {
        applyAppearance('dynamic');
      }
    })();
    const releases = [
      onBridge('onAppearanceModeChanged', (mode: unknown) => applyAppearance(mode)),
      onBridge('onCustomBackgroundApply', (payload: unknown) => applyBackground(payload)),
      onBridge('onClearCustomBackground', () => clearBackground()),
    ];
    if (document.getElementById('custom-background-style')) {
      console.info('[Layout] 背景样式已存在，跳过加载');
    } else if (api) {
      void (async () => {
        try {
          const reply = await api.getAppearanceMode?.();
          if (isRecord(reply) && reply.success && reply.mode === 'custom') {
            console.info('[Layout] 检测到自定义背景模式，触发应用');
            await api.setAppearanceMode?.('custom');
          }
        } catch (error) {
          console.warn('[Layout] 加载自定义背景失败:', error);
        }
      })();
    }
    return () => {
      releases.forEach((r) => r());
      clearAppearance();
    };
  }, []);

  useEffect(() => {
    const api = bridge();
    void (async () => {
      try {
        const reply = await api?.getThemeColor?.();
        if (isRecord(reply) && reply.success && reply.color) {
          console.info('[Layout] 加载保存的主题色:', reply.color);
          applyThemeColor(reply.color);
        }
      } catch (error) {
        console.warn('[Layout] 加载主题色失败:', error);
      }
    })();
    const release = onBridge('onThemeColorChanged', (first: unknown, second?: unknown) =>
      applyThemeColor(typeof first === 'string' || second === undefined ? first : second),
    );
    const onUpdated = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (isRecord(detail) && typeof detail.color === 'string') applyThemeColor(detail.color);
    };
    window.addEventListener('theme-color-updated', onUpdated);
    const stopState = startThemeColorState();
    return () => {
      release();
      stopState();
      window.removeEventListener('theme-color-updated', onUpdated);
    };
  }, []);

  // ------------------------------------------------------------ window state and version
  useEffect(() => {
    const api = bridge();
    void (async () => {
      try {
        const reply = await api?.getWindowState?.();
        if (isRecord(reply) && reply.success) {
          const state = maximizedFrom(reply);
          if (state !== undefined) setMaximized(state);
        }
      } catch {
        // keeps the last state
      }
      try {
        const reply = await api?.getAppVersion?.();
        const v = versionFrom(reply);
        if (v) setVersion(v);
      } catch (error) {
        console.warn('获取应用版本号失败:', error);
      }
    })();
    return onBridge('onWindowStateChanged', (payload: unknown) => {
      const state = maximizedFrom(payload);
      if (state !== undefined) setMaximized(state);
    });
  }, []);

  // ------------------------------------------------------------ event notices
  useEffect(() => {
    const warn = createCompatWarningHandler();
    const w = window as Window & { __quorviCompatWarnings?: unknown[] };
    const queued = Array.isArray(w.__quorviCompatWarnings) ? w.__quorviCompatWarnings.splice(0) : [];
    queued.forEach(warn);
    const onWarning = (event: Event) => warn((event as CustomEvent).detail);
    window.addEventListener('brask-compat-warning', onWarning);
    const releases = [
      onBridge('onMihomoStartFailed', noticeForStartFailed),
      onBridge('onMihomoAutostart', noticeForAutostart),
      onBridge('onSubscriptionAutoUpdateFailed', noticeForAutoUpdateFailed),
      onBridge('onTrayAction', handleTrayAction),
    ];
    return () => {
      window.removeEventListener('brask-compat-warning', onWarning);
      releases.forEach((r) => r());
    };
  }, []);

  // ------------------------------------------------------------ data cache and preloading
  useEffect(() => startCacheInvalidation(), []);
  useEffect(() => startIdleCodeQueue(preloadRouteCode), []);

  // ------------------------------------------------------------ repaint nudges
  useEffect(() => {
    const nudge = () => {
      try {
        const root = document.documentElement;
        root.style.transform = 'translateZ(0)';
        void document.body.offsetHeight;
        window.dispatchEvent(new Event('resize'));
        requestAnimationFrame(() => {
          root.style.transform = '';
          window.dispatchEvent(new Event('resize'));
        });
      } catch {
        window.dispatchEvent(new Event('resize'));
      }
    };
    const timers = [0, 80, 220, 520, 1200].map((ms) => setTimeout(nudge, ms));
    const onVisible = () => {
      if (document.visibilityState === 'visible') nudge();
    };
    window.addEventListener('focus', nudge);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      timers.forEach(clearTimeout);
      window.removeEventListener('focus', nudge);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);

  // ------------------------------------------------------------ update offer
  useEffect(() => {
    const onAvailable = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (isRecord(detail) && detail.release && detail.currentVersion) {
        setOffer({ release: detail.release, currentVersion: String(detail.currentVersion) });
        setOfferOpen(true);
      }
    };
    window.addEventListener('quorvi-update-available', onAvailable);
    if (!updateChecked) {
      updateChecked = true;
      void automaticUpdateCheck().then((found) => {
        if (found) {
          setOffer(found);
          setOfferOpen(true);
        }
      });
    }
    return () => window.removeEventListener('quorvi-update-available', onAvailable);
  }, []);

  // ------------------------------------------------------------ scroll bands
  const updateScrims = useCallback(() => {
    const content = contentRef.current;
    if (!content) return;
    const remaining = content.scrollHeight - content.clientHeight - content.scrollTop;
    topScrim.current?.style.setProperty('--scrim-progress', scrimProgress(content.scrollTop));
    bottomScrim.current?.style.setProperty('--scrim-bottom-progress', scrimProgress(remaining));
  }, []);
  useLayoutEffect(() => {
    updateScrims();
    window.addEventListener('resize', updateScrims);
    // A page that loads, grows or shrinks changes what is left to scroll without a scroll
    // event: without this a band stayed as the route's placeholder had left it.
    const column = contentRef.current?.querySelector('.content-column');
    const observer = typeof ResizeObserver === 'function' && column ? new ResizeObserver(updateScrims) : null;
    if (observer && column) observer.observe(column);
    return () => {
      window.removeEventListener('resize', updateScrims);
      observer?.disconnect();
    };
  }, [updateScrims, pathname]);

  // ------------------------------------------------------------ navigation
  const intent = useCallback(
    (route: string) => {
      void preloadRouteCode(route);
      if (!throttle.current(route)) return;
      try {
        router.prefetch(hrefOf(route));
      } catch {
        // prefetch is an optimisation
      }
      whenIdle(() => void AppDataPreload.route(route, { timeoutMs: 450 }), 800, 120);
    },
    [router],
  );

  const onEntryClick = (event: React.MouseEvent<HTMLAnchorElement>, route: string) => {
    if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) {
      return;
    }
    event.preventDefault();
    if (normalizePath(pathname) === normalizePath(route)) {
      setMenuOpen(false);
      return;
    }
    setPending(route);
    setMenuOpen(false);
    intent(route);
    startTransition(() => router.push(hrefOf(route)));
  };

  const entries = navEntries(hasProviders);
  const renderEntries = (narrow: boolean) =>
    entries.map((entry) => {
      const Icon = ICONS[entry.route] ?? LayoutDashboard;
      const active = isEntryActive(entry.route, pathname, pending);
      // The framework's link prefetches the route's data while the entry is on screen, so
      // the first move to it needs no round trip to the app scheme before it draws. The
      // click itself stays ours (it is always taken before the link would act on it).
      return (
        <Link
          key={entry.route}
          href={hrefOf(entry.route)}
          className="nav-entry"
          data-route={entry.route}
          data-active={active ? 'true' : 'false'}
          aria-current={active ? 'page' : undefined}
          aria-busy={pending !== null && samePath(pending, entry.route) ? 'true' : undefined}
          onClick={(event) => onEntryClick(event, entry.route)}
          onPointerDown={() => intent(entry.route)}
          onPointerEnter={() => intent(entry.route)}
          onFocus={() => intent(entry.route)}
        >
          <Icon size={18} aria-hidden="true" />
          <span className={`nav-label${collapsed && !narrow ? ' hidden-label' : ''}`}>{mounted ? t(entry.key) : ''}</span>
        </Link>
      );
    });

  const scrims = usesScrims(pathname);
  const fullHeight = normalizePath(pathname) === '/ai-assistant';

  return (
    <>
      <TitleBar platform={platform} maximized={maximized} setMaximized={setMaximized} label={mounted ? (text) => translateMessage(text) : undefined} />
      <div className="shell" data-shell="" data-mounted={mounted ? 'true' : 'false'}>
        <aside className={`sidebar${collapsed ? ' collapsed' : ''}`} data-sidebar="">
          <div className="brand">
            {/* eslint-disable-next-line @next/next/no-img-element */}
            <img src="/logo.png" alt="Quorvi Logo" width={32} height={32} />
            {!collapsed ? (
              <div className="brand-text">
                <div className="brand-name">Quorvi</div>
                <div className="brand-subtitle">{mounted ? t('layout.desktopClient') : ''}</div>
              </div>
            ) : null}
          </div>
          <nav className="nav" data-nav="">
            {renderEntries(false)}
          </nav>
          <footer className="sidebar-footer" data-sidebar-footer="">
            <span className="status-dot" aria-hidden="true" />
            {!collapsed ? <span data-status="">{mounted ? translateMessage('已连接') : ''}</span> : null}
            <span className="version" data-version="">
              v{version}
            </span>
          </footer>
        </aside>
        <div className="narrow-bar" data-narrow-bar="">
          {/* eslint-disable-next-line @next/next/no-img-element */}
          <img src="/logo.png" alt="Quorvi Logo" width={28} height={28} />
          <span className="brand-name">Quorvi</span>
          <button type="button" className="menu-button" aria-label={mounted ? translateMessage('菜单') : 'Menu'} onClick={() => setMenuOpen((v) => !v)}>
            <Menu size={18} />
          </button>
          {menuOpen ? <nav className="narrow-menu">{renderEntries(true)}</nav> : null}
        </div>
        <main
          ref={contentRef}
          className={`content${scrims ? ' with-scrims' : ' in-card'}${fullHeight ? ' full-height' : ''}`}
          data-content=""
          onScroll={updateScrims}
        >
          {scrims ? <div ref={topScrim} className="scrim scrim-top" aria-hidden="true" /> : null}
          <div className="content-column">{mounted ? children : <RoutePlaceholder />}</div>
          {scrims ? <div ref={bottomScrim} className="scrim scrim-bottom" aria-hidden="true" /> : null}
        </main>
      </div>
      {mounted ? <Toaster position="bottom-right" closeButton containerAriaLabel={translateMessage('通知')} /> : null}
      <NoticeLayer />
      {offer ? <UpdateDialog offer={offer} open={offerOpen} onOpenChange={setOfferOpen} /> : null}
    </>
  );
}
