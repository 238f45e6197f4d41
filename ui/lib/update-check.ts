// The application's update check against the release host's latest-release listing.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { bridge, isRecord, shell } from './bridge';
import { endpoint } from './endpoints';

export const REPOSITORY = 'Wexo318/Quorvi';

export interface Release {
  version: string;
  displayVersion: string;
  body: string;
  url: string;
  name: string;
  publishedAt: string;
}

export function normalizeVersion(value: unknown): string {
  if (typeof value !== 'string' || !value.trim()) return '0.0.0';
  let text = value.trim();
  if (text[0] === 'v' || text[0] === 'V') text = text.slice(1);
  text = text.split(/[-+]/)[0];
  return text || '0.0.0';
}

export function compareVersions(a: string, b: string): number {
  const pa = normalizeVersion(a).split('.');
  const pb = normalizeVersion(b).split('.');
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = parseInt(pa[i] ?? '0', 10);
    const y = parseInt(pb[i] ?? '0', 10);
    const xv = Number.isNaN(x) ? 0 : x;
    const yv = Number.isNaN(y) ? 0 : y;
    if (xv !== yv) return xv > yv ? 1 : -1;
  }
  return 0;
}

function trimEnd(base: string) {
  return base.replace(/\/+$/, '');
}

export function releasesPage(): string {
  return `${trimEnd(endpoint('appReleaseWeb'))}/${REPOSITORY}/releases`;
}

export function trustedReleaseUrl(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  try {
    const url = new URL(value);
    const web = new URL(endpoint('appReleaseWeb'));
    if (url.protocol !== 'https:' || url.host !== web.host) return null;
    if (!url.pathname.startsWith(`/${REPOSITORY}/releases/`)) return null;
    return url.toString();
  } catch {
    return null;
  }
}

export function releaseFromListing(data: any): Release {
  const tag = typeof data?.tag_name === 'string' && data.tag_name ? data.tag_name : typeof data?.name === 'string' ? data.name : '';
  const name = typeof data?.name === 'string' ? data.name : '';
  const url =
    trustedReleaseUrl(data?.html_url) ?? (tag ? `${releasesPage()}/tag/${encodeURIComponent(tag)}` : releasesPage());
  return {
    version: normalizeVersion(tag),
    displayVersion: tag || name || '',
    body: typeof data?.body === 'string' ? data.body : '',
    url,
    name,
    publishedAt: typeof data?.published_at === 'string' ? data.published_at : '',
  };
}

export async function fetchLatestRelease(): Promise<{ release: Release; source: string } | { release: null; error: string }> {
  const addresses = [`${trimEnd(endpoint('appReleaseApi'))}/repos/${REPOSITORY}/releases/latest`];
  const errors: string[] = [];
  for (const address of addresses) {
    try {
      const response = await fetch(address, {
        headers: { Accept: 'application/vnd.github+json' },
        cache: 'no-store',
      });
      if (response.status < 200 || response.status > 299) {
        errors.push(`${address}: HTTP ${response.status}`);
        continue;
      }
      const data = await response.json();
      return { release: releaseFromListing(data), source: address };
    } catch (error) {
      errors.push(`${address}: ${error instanceof Error ? error.message : String(error)}`);
    }
  }
  return { release: null, error: errors.length ? errors.join(' | ') : 'Unknown error' };
}

export function announceUpdate(release: Release, currentVersion: string) {
  window.dispatchEvent(new CustomEvent('quorvi-update-available', { detail: { release, currentVersion } }));
}

// The automatic check; answers the offer to show, or null.
export async function automaticUpdateCheck(): Promise<{ release: Release; currentVersion: string } | null> {
  try {
    const hasShell = !!shell() || /vindrell/i.test(typeof navigator !== 'undefined' ? navigator.userAgent : '');
    if (!hasShell) return null;
    const api = bridge();
    const setting = await api?.getSetting?.('autoCheckUpdate', true);
    if (setting && isRecord(setting) && setting.value === false) return null;
    const version = await api?.getAppVersion?.();
    if (!version) return null;
    const current =
      typeof version === 'string' ? version : isRecord(version) ? String(version.version ?? version.appVersion ?? version.value ?? '') : '';
    const result = await fetchLatestRelease();
    if (!result.release) {
      if ('error' in result) console.warn('[UpdateCheck] 自动检查更新失败:', result.error);
      return null;
    }
    if (!shell() && !bridge()) return null;
    if (compareVersions(result.release.version, current) === 1) return { release: result.release, currentVersion: current };
    return null;
  } catch (error) {
    console.warn('[UpdateCheck] 自动检查更新失败:', error);
    return null;
  }
}

export type ChangelogPart = { text: string } | { label: string; href: string };

// A changelog line: plain text, with every [label](http(s)://…) as a link.
export function changelogLine(line: string): ChangelogPart[] {
  const parts: ChangelogPart[] = [];
  const pattern = /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g;
  let last = 0;
  for (let m = pattern.exec(line); m; m = pattern.exec(line)) {
    if (m.index > last) parts.push({ text: line.slice(last, m.index) });
    parts.push({ label: m[1], href: m[2] });
    last = m.index + m[0].length;
  }
  if (last < line.length) parts.push({ text: line.slice(last) });
  return parts;
}

export async function openReleaseUrl(url: string) {
  try {
    const api = bridge();
    if (typeof api?.openExternal === 'function') {
      const reply = await api.openExternal(url);
      if (!isRecord(reply) || reply.success !== false) return;
    }
  } catch (error) {
    console.warn('打开更新链接失败:', error);
  }
  // U1: the view never navigates away; without the shell's help the page opens nothing.
  try {
    window.open(url, '_blank', 'noopener');
  } catch (error) {
    console.warn('打开更新链接失败:', error);
  }
}
