import { bridge } from './bridge';

export type Platform = 'win32' | 'darwin' | 'linux' | 'unknown';

export function normalizePlatform(value: unknown): Platform {
  if (typeof value !== 'string') return 'unknown';
  const text = value.trim().toLowerCase();
  if (!text) return 'unknown';
  if (text === 'darwin' || text === 'mac' || text === 'macos') return 'darwin';
  if (text === 'win32' || text === 'windows' || text === 'win') return 'win32';
  if (text === 'linux') return 'linux';
  if (text.includes('darwin') || text.includes('mac')) return 'darwin';
  if (text.includes('win')) return 'win32';
  if (text.includes('linux')) return 'linux';
  return 'unknown';
}

export function detectPlatform(): Platform {
  if (typeof navigator === 'undefined') return 'unknown';
  const hints = (navigator as unknown as { userAgentData?: { platform?: string } }).userAgentData?.platform ?? '';
  return normalizePlatform([hints, navigator.platform ?? '', navigator.userAgent ?? ''].join(' '));
}

export async function queryPlatform(): Promise<Platform> {
  try {
    const api = bridge();
    if (typeof api?.getPlatform === 'function') {
      const platform = normalizePlatform(await api.getPlatform());
      if (platform !== 'unknown') return platform;
    }
  } catch (error) {
    console.warn('[Platform] Failed to query runtime platform:', error);
  }
  return detectPlatform();
}

const CLASSES = ['platform-windows', 'platform-darwin', 'platform-linux'];

export function applyPlatformClasses(platform: Platform) {
  const mark =
    platform === 'win32'
      ? 'platform-windows'
      : platform === 'darwin'
        ? 'platform-darwin'
        : platform === 'linux'
          ? 'platform-linux'
          : null;
  for (const element of [document.documentElement, document.body]) {
    if (!element) continue;
    element.classList.remove(...CLASSES);
    if (mark) element.classList.add(mark);
    element.dataset.platform = platform;
  }
}

export function removePlatformClasses() {
  for (const element of [document.documentElement, document.body]) {
    if (!element) continue;
    element.classList.remove(...CLASSES);
    delete element.dataset.platform;
  }
}
