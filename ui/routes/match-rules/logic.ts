// The match rules page's computations: indexes, the override memory and search.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from '../../lib/bridge';
import { friendlyError } from '../../lib/friendly-error';

export interface Rule {
  index: number;
  type?: string;
  payload?: string;
  proxy?: string;
  extra?: Record<string, any>;
  [key: string]: any;
}

// Rule index -> the disabled flag last known for it; carries a toggle over a reply that
// leaves the flag out.
export type OverrideMemory = Map<number, boolean>;

export function rulesOf(reply: unknown): any[] {
  return isRecord(reply) && Array.isArray(reply.rules) ? reply.rules : [];
}

export function applyOverrides(raw: unknown[], memory: OverrideMemory): Rule[] {
  return raw.map((item, position) => {
    const rule = isRecord(item) ? item : {};
    const index = typeof rule.index === 'number' && Number.isFinite(rule.index) ? rule.index : position;
    const copy: Record<string, any> = isRecord(rule.extra) ? { ...rule.extra } : {};
    if (typeof copy.disabled === 'boolean') memory.set(index, copy.disabled);
    else if (memory.has(index)) copy.disabled = memory.get(index);
    return { ...rule, index, extra: Object.keys(copy).length > 0 ? copy : rule.extra };
  });
}

export function isDisabled(rule: Rule): boolean {
  return rule.extra?.disabled === true;
}

export function hasSwitch(rule: Rule): boolean {
  return typeof rule.index === 'number' && Number.isFinite(rule.index);
}

export function searchRules(rules: Rule[], search: string): Rule[] {
  if (!search) return rules;
  const needle = search.toLowerCase();
  return rules.filter((r) =>
    [r.payload, r.type, r.proxy].some((v) => String(v ?? '').toLowerCase().includes(needle)),
  );
}

export function withFlag(rules: Rule[], index: number, disabled: boolean): Rule[] {
  return rules.map((r) => (r.index === index ? { ...r, extra: { ...(r.extra ?? {}), disabled } } : r));
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

export function friendlyRuleError(error: unknown, t: Translate): string {
  return friendlyError(error, {
    apiUnavailable: t('matchRules.apiUnavailable'),
    serviceUnavailable: t('matchRules.serviceUnavailable'),
    fallback: t('matchRules.unknownError'),
  });
}
