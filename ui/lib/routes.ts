// Routes, navigation entries, route matching and the preloading of page code.

export interface NavEntry {
  key: string; // label key of the dictionaries
  route: string;
  providersOnly?: boolean;
}

export const NAV_ENTRIES: readonly NavEntry[] = [
  { key: 'nav.dashboard', route: '/' },
  { key: 'nav.nodes', route: '/nodes' },
  { key: 'nav.subscriptions', route: '/subscriptions' },
  { key: 'nav.connections', route: '/connections' },
  { key: 'nav.usage', route: '/usage' },
  { key: 'nav.matchRules', route: '/match-rules' },
  { key: 'nav.overrides', route: '/overrides' },
  { key: 'nav.externalResources', route: '/external-resources' },
  { key: 'nav.providers', route: '/providers', providersOnly: true },
  { key: 'nav.tools', route: '/tools' },
  { key: 'nav.logs', route: '/logs' },
  { key: 'nav.aiAssistant', route: '/ai-assistant' },
  { key: 'nav.settings', route: '/settings' },
];

export function navEntries(hasProviders: boolean): NavEntry[] {
  return NAV_ENTRIES.filter((e) => !e.providersOnly || hasProviders);
}

// The routes whose page code is loaded on its own.
export const ROUTE_CODE_ROUTES = [
  '/',
  '/nodes',
  '/subscriptions',
  '/connections',
  '/usage',
  '/match-rules',
  '/providers',
  '/overrides',
  '/external-resources',
  '/logs',
  '/ai-assistant',
  '/settings',
  '/tools/mtr',
  '/tools/iperf',
  '/tools/speedtest',
  '/tools',
] as const;

// "/x" and "/x/" are one route (the export adds the slash).
export function normalizePath(path: string): string {
  const bare = (path || '/').split(/[?#]/)[0];
  const trimmed = bare.replace(/\/+$/, '');
  return trimmed === '' ? '/' : trimmed;
}

export function samePath(a: string, b: string): boolean {
  return normalizePath(a) === normalizePath(b);
}

export function isUnder(path: string, route: string): boolean {
  const p = normalizePath(path);
  const r = normalizePath(route);
  if (r === '/') return p === '/';
  return p === r || p.startsWith(r + '/');
}

// "/" selects only itself; any other path the longest table route that is its prefix.
export function routeCodeFor(path: string): string | null {
  const p = normalizePath(path);
  if (p === '/') return '/';
  let best: string | null = null;
  for (const route of ROUTE_CODE_ROUTES) {
    if (route === '/') continue;
    if ((p === route || p.startsWith(route + '/') || p.startsWith(route)) && (!best || route.length > best.length)) {
      best = route;
    }
  }
  return best;
}

export function isEntryActive(entryRoute: string, path: string, pending: string | null): boolean {
  const current = normalizePath(pending ?? path);
  const route = normalizePath(entryRoute);
  if (route === '/') return current === '/';
  return current === route || current.startsWith(route);
}

// Routes whose content runs under the title bar between two fading bands.
const SCRIM_ROUTES = [
  '/',
  '/nodes',
  '/match-rules',
  '/overrides',
  '/external-resources',
  '/subscriptions',
  '/connections',
  '/usage',
  '/tools',
  '/settings',
  '/providers',
  '/converter',
  '/logs',
  '/ai-settings',
  '/proxy-icon-settings',
];
export function usesScrims(path: string): boolean {
  const p = normalizePath(path);
  return SCRIM_ROUTES.some((r) => (r === '/' ? p === '/' : p === r || p.startsWith(r + '/')));
}

export function scrimProgress(distance: number): string {
  return Math.min(1, Math.max(0, distance / 32)).toFixed(3);
}

// ---------------------------------------------------------------- code preloading

export type CodeLoader = (route: string) => Promise<unknown>;

export function createCodePreloader(load: CodeLoader) {
  const loaded = new Set<string>();
  const pending = new Map<string, Promise<void>>();
  return function preload(path: string): Promise<void> {
    const route = routeCodeFor(path);
    if (!route || loaded.has(route)) return Promise.resolve();
    const running = pending.get(route);
    if (running) return running;
    const job = Promise.resolve()
      .then(() => load(route))
      .then(
        () => {
          loaded.add(route);
        },
        (error) => {
          console.warn('[RoutePreload] ' + route + ' failed:', error);
        },
      )
      .finally(() => pending.delete(route));
    pending.set(route, job);
    return job;
  };
}

export const IDLE_QUEUE = ['/nodes', '/subscriptions', '/settings', '/tools', '/connections', '/match-rules'];

type IdleWindow = Window & {
  requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

// Loads the idle queue one route at a time: 1200 ms after start, then 300 ms after each
// load, each in an idle period (at most 2000 ms; 150 ms without idle callbacks); never
// while the document is hidden; put off 350 ms by recent input. Answers the clean-up.
export function startIdleCodeQueue(preload: (route: string) => Promise<void>, queue: string[] = IDLE_QUEUE) {
  const w = window as IdleWindow;
  let index = 0;
  let stopped = false;
  let lastInput = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let idleId: number | null = null;
  let loading = false;

  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (idleId !== null) {
      if (typeof w.requestIdleCallback === 'function') w.cancelIdleCallback?.(idleId);
      else clearTimeout(idleId);
    }
    idleId = null;
  };

  const pendingInput = () => {
    const scheduling = (navigator as unknown as { scheduling?: { isInputPending?: () => boolean } }).scheduling;
    try {
      return scheduling?.isInputPending?.() === true;
    } catch {
      return false;
    }
  };

  const attempt = () => {
    idleId = null;
    if (stopped || loading || index >= queue.length) return;
    if (document.visibilityState === 'hidden') return;
    if (performance.now() - lastInput < 350 || pendingInput()) {
      schedule(350);
      return;
    }
    loading = true;
    const route = queue[index++];
    void preload(route).finally(() => {
      loading = false;
      if (!stopped) schedule(300);
    });
  };

  function schedule(delay: number) {
    cancel();
    if (stopped || index >= queue.length) return;
    timer = setTimeout(() => {
      timer = null;
      if (typeof w.requestIdleCallback === 'function') {
        idleId = w.requestIdleCallback(attempt, { timeout: 2000 });
      } else {
        idleId = setTimeout(attempt, 150) as unknown as number;
      }
    }, delay);
  }

  const onInput = () => {
    lastInput = performance.now();
  };
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') cancel();
    else if (!loading) schedule(300);
  };
  window.addEventListener('pointerdown', onInput, true);
  window.addEventListener('keydown', onInput, true);
  document.addEventListener('visibilitychange', onVisibility);
  schedule(1200);
  return () => {
    stopped = true;
    cancel();
    window.removeEventListener('pointerdown', onInput, true);
    window.removeEventListener('keydown', onInput, true);
    document.removeEventListener('visibilitychange', onVisibility);
  };
}

// At most one prefetch (and data preload) per route every 30000 ms.
export function createIntentThrottle(now: () => number = () => Date.now()) {
  const last = new Map<string, number>();
  return (route: string): boolean => {
    const key = normalizePath(route);
    const t = now();
    const previous = last.get(key);
    if (previous !== undefined && t - previous < 30000) return false;
    last.set(key, t);
    return true;
  };
}
