/* eslint-disable @typescript-eslint/no-explicit-any */
import { callBridge, isRecord } from './bridge';

export type ProviderKind = 'proxyProviders' | 'ruleProviders';

export function extractProviders(reply: unknown): Record<string, any> {
  if (!isRecord(reply)) return {};
  const data = reply.data;
  if (isRecord(data) && isRecord(data.providers)) return data.providers;
  if (isRecord(reply.providers)) return reply.providers;
  if (isRecord(data) && isRecord(data.data) && isRecord(data.data.providers)) return data.data.providers;
  return {};
}

export async function readConfigOrderNames(kind: ProviderKind): Promise<Set<string> | null> {
  try {
    const reply = await callBridge('getConfigOrder');
    if (!isRecord(reply) || reply.success === false) return null;
    const list = [reply.data?.[kind], reply[kind], reply.data?.data?.[kind]].find(Array.isArray);
    if (!list) return null;
    const names = new Set<string>();
    for (const name of list) {
      if (typeof name === 'string' && name.trim()) names.add(name.trim());
    }
    return names;
  } catch (error) {
    console.warn(`[ProviderFilter] Failed to read ${kind} from config order`, error);
    return null;
  }
}

const NOT_PROVIDERS = new Set([
  'select',
  'selector',
  'urltest',
  'url-test',
  'fallback',
  'loadbalance',
  'load-balance',
  'relay',
  'smart',
  'compatible',
  'direct',
  'reject',
  'pass',
]);

function vehicleOf(entry: any): string {
  const raw = entry?.vehicleType ?? entry?.vehicle_type;
  return typeof raw === 'string' ? raw.trim().toLowerCase() : '';
}

export function filterProviders(
  map: Record<string, any>,
  kind: ProviderKind,
  names: Set<string> | null,
): Record<string, any> {
  const out: Record<string, any> = {};
  for (const [key, entry] of Object.entries(isRecord(map) ? map : {})) {
    if (names) {
      const display = typeof entry?.name === 'string' && entry.name.trim() ? entry.name.trim() : key;
      if (names.has(key) || names.has(display)) out[key] = entry;
      continue;
    }
    const vehicle = vehicleOf(entry);
    if (vehicle) {
      if (vehicle === 'http' || vehicle === 'file') out[key] = entry;
      continue;
    }
    const type = typeof entry?.type === 'string' ? entry.type.trim().toLowerCase() : '';
    if (NOT_PROVIDERS.has(type)) continue;
    if (kind === 'ruleProviders') {
      const ruleLike =
        typeof entry?.ruleCount === 'number' || typeof entry?.behavior === 'string' || typeof entry?.format === 'string';
      if (!ruleLike) continue;
    }
    out[key] = entry;
  }
  return out;
}
