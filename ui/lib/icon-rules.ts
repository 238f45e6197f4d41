// Pure helpers of the proxy-icon rules: reading, ordering and previewing them, and the
// colour helpers their pages draw with.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRuntimeMissing } from './friendly-error';
import { isRecord } from './bridge';

export interface IconRule {
  id: string;
  name: string;
  regex: string;
  iconType: 'URL' | 'BASE64' | string;
  iconData: string;
  enabled: boolean;
  priority: number;
}

export interface IconConfig {
  enabled: boolean;
  rules: IconRule[];
}

export const NEW_RULE: IconRule = { id: '', name: '', regex: '', iconType: 'URL', iconData: '', enabled: true, priority: 0 };

export function normalizeIconConfig(config: unknown): IconConfig {
  const c = isRecord(config) ? config : {};
  return {
    enabled: c.enabled === undefined || c.enabled === null ? true : c.enabled !== false,
    rules: Array.isArray(c.rules) ? c.rules : [],
  };
}

// Highest priority first; equal priorities keep their stored order (Array.sort is stable).
export function sortedRules(rules: IconRule[]): IconRule[] {
  return rules.slice().sort((a, b) => (Number(b.priority) || 0) - (Number(a.priority) || 0));
}

export function previewSource(rule: Pick<IconRule, 'iconType' | 'iconData'>): string | null {
  const data = (rule.iconData ?? '').trim();
  if (!data) return null;
  if (rule.iconType === 'BASE64') return data.startsWith('data:') ? data : `data:image/png;base64,${data}`;
  return data;
}

export function priorityOf(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) ? n : 0;
}

export function normalizeHex(color: unknown): string {
  if (typeof color !== 'string') return '#3b82f6';
  const c = color.trim();
  if (/^#[0-9a-fA-F]{6}$/.test(c)) return c.toLowerCase();
  if (/^#[0-9a-fA-F]{3}$/.test(c)) return ('#' + [...c.slice(1)].map((x) => x + x).join('')).toLowerCase();
  return '#3b82f6';
}

export function alpha(hex: string, a: number): string {
  const n = Number.parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${a})`;
}

export function cleanIconError(error: unknown): string {
  let text = 'Unknown error';
  if (error instanceof Error) text = error.message || text;
  else if (typeof error === 'string' && error) text = error;
  else if (isRecord(error) && typeof error.error === 'string' && error.error) text = error.error;
  return isRuntimeMissing(text) ? 'proxyIcon.apiUnavailable' : text;
}
