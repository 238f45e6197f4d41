// The dashboard's card catalogue and its stored layout: normalisation, the migrations of
// older layouts, and the change operations. Pure functions; the hook that keeps the
// layout lives in layout-store.ts.
/* eslint-disable @typescript-eslint/no-explicit-any */

export type CardWidth = 'full' | 'half';
export type CardSize = 'half' | 'full' | 'large-full';

export interface CardVariant {
  id: string;
  width: CardWidth;
  size: CardSize;
  nameKey: string;
}

export interface CardDefinition {
  type: CardType;
  titleKey: string;
  descriptionKey: string;
  variants: CardVariant[];
}

export const CARD_TYPES = [
  'network-info',
  'traffic-chart',
  'connectivity-check',
  'media-test',
  'route-trace',
  'network-control',
  'proxy-mode',
  'ip-address',
  'traffic-ranking',
  'usage-overview',
  'subscription-info',
  'rules-overview',
  'image',
] as const;
export type CardType = (typeof CARD_TYPES)[number];

export interface DashboardCard {
  id: string;
  type: CardType;
  enabled: boolean;
  order: number;
  variant?: string;
}

type V = [string, CardWidth, CardSize, string];
const VARIANTS: Record<CardType, V[]> = {
  'network-info': [
    ['standard', 'full', 'full', 'sizeOverview'],
    ['connections', 'half', 'half', 'metricConnections'],
    ['download', 'half', 'half', 'metricDownload'],
    ['upload', 'half', 'half', 'metricUpload'],
    ['total', 'half', 'half', 'metricTotal'],
  ],
  'traffic-chart': [
    ['standard', 'full', 'full', 'sizeFull'],
    ['speed', 'half', 'half', 'sizeHalf'],
    ['large', 'full', 'large-full', 'sizeExtraLargeFull'],
  ],
  'connectivity-check': [
    ['grid', 'full', 'full', 'sizeFull'],
    ['small', 'half', 'half', 'sizeSmall'],
    ['list', 'full', 'large-full', 'sizeList'],
  ],
  'media-test': [
    ['standard', 'full', 'full', 'sizeFull'],
    ['small', 'half', 'half', 'sizeHalf'],
  ],
  'route-trace': [
    ['standard', 'full', 'large-full', 'sizeExtraLargeFull'],
    ['full', 'full', 'full', 'sizeFull'],
    ['small', 'half', 'half', 'sizeHalf'],
  ],
  'network-control': [['standard', 'half', 'half', 'sizeHalf']],
  'proxy-mode': [['standard', 'half', 'half', 'sizeHalf']],
  'ip-address': [['standard', 'half', 'half', 'sizeHalf']],
  'traffic-ranking': [['standard', 'full', 'large-full', 'sizeExtraLargeFull']],
  'usage-overview': [
    ['month', 'full', 'full', 'usageMonth'],
    ['today', 'half', 'half', 'usageToday'],
    ['trend', 'full', 'full', 'usageTrend'],
    ['destinations', 'full', 'large-full', 'usageDestinations'],
    ['apps', 'half', 'half', 'usageApps'],
    ['nodes', 'half', 'half', 'usageNodes'],
    ['heatmap', 'full', 'full', 'usageHeatmap'],
  ],
  'subscription-info': [
    ['standard', 'full', 'full', 'sizeFull'],
    ['immersive', 'half', 'half', 'sizeImmersive'],
    ['large', 'full', 'large-full', 'sizeExtraLargeFull'],
  ],
  'rules-overview': [['standard', 'full', 'large-full', 'sizeExtraLargeFull']],
  image: [
    ['large', 'full', 'large-full', 'sizeLarge'],
    ['medium', 'half', 'half', 'sizeMedium'],
  ],
};

export const cardCatalogue: CardDefinition[] = CARD_TYPES.map((type) => ({
  type,
  titleKey: `dashboard.cardMeta.${type}.title`,
  descriptionKey: `dashboard.cardMeta.${type}.description`,
  variants: VARIANTS[type].map(([id, width, size, suffix]) => ({
    id,
    width,
    size,
    nameKey: `dashboard.widgetLibrary.${suffix}`,
  })),
}));

const BY_TYPE = new Map(cardCatalogue.map((d) => [d.type, d]));

export function isCardType(value: unknown): value is CardType {
  return typeof value === 'string' && BY_TYPE.has(value as CardType);
}

export function cardDefinition(type: CardType): CardDefinition {
  return BY_TYPE.get(type)!;
}

// A variant the type does not have is its first one.
export function resolveVariant(type: CardType, variant?: unknown): CardVariant {
  const variants = cardDefinition(type).variants;
  return variants.find((v) => v.id === variant) ?? variants[0];
}

export const defaultDashboardLayout: readonly DashboardCard[] = Object.freeze(
  (
    [
      ['network-info', 0, true],
      ['network-control', 4, true],
      ['proxy-mode', 6, true],
      ['ip-address', 7, true],
      ['traffic-chart', 8, true],
      ['traffic-ranking', 9, false],
      ['usage-overview', 10, false],
      ['subscription-info', 11, false],
      ['rules-overview', 12, false],
      ['connectivity-check', 13, false],
      ['image', 14, false],
      ['media-test', 15, false],
      ['route-trace', 16, false],
    ] as [CardType, number, boolean][]
  ).map(([type, order, enabled]) => Object.freeze({ id: type, type, enabled, order })),
);

export function defaultLayout(): DashboardCard[] {
  return defaultDashboardLayout.map((c) => ({ ...c }));
}

const SUFFIX = /^[a-z0-9]{8}$/;

export function idMatchesType(id: string, type: string): boolean {
  if (id === type) return true;
  const hash = id.indexOf('#');
  return hash > 0 && id.slice(0, hash) === type && SUFFIX.test(id.slice(hash + 1));
}

export function newInstanceSuffix(random: () => number = Math.random): string {
  let text = '';
  try {
    const uuid = (globalThis.crypto as Crypto | undefined)?.randomUUID?.();
    if (uuid) text = uuid.replace(/-/g, '').slice(0, 8);
  } catch {
    text = '';
  }
  while (text.length < 8) text += Math.floor(random() * 36).toString(36);
  return text.slice(0, 8).toLowerCase();
}

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1a32(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

const LEGACY_IDS: Record<string, CardType> = {
  'proxy-mode-card': 'proxy-mode',
  'ip-address-card': 'ip-address',
  'traffic-chart-card': 'traffic-chart',
  'traffic-ranking-card': 'traffic-ranking',
  'subscription-info-card': 'subscription-info',
  'rules-overview-card': 'rules-overview',
};

export function normaliseDashboardCard(entry: unknown): DashboardCard | null {
  if (!entry || typeof entry !== 'object' || Array.isArray(entry)) return null;
  const e = entry as Record<string, any>;
  if (typeof e.id !== 'string' || !isCardType(e.type) || typeof e.enabled !== 'boolean') return null;
  if (typeof e.order !== 'number' || Number.isNaN(e.order)) return null;
  let id: string = e.id;
  if (LEGACY_IDS[id] === e.type) id = e.type;
  if (!idMatchesType(id, e.type)) return null;
  const card: DashboardCard = { id, type: e.type, enabled: e.enabled, order: e.order };
  const variant = resolveVariant(e.type, e.variant);
  if (variant.id !== cardDefinition(e.type).variants[0].id) card.variant = variant.id;
  return card;
}

interface Legacy {
  index: number;
  id: string;
  type: string;
  enabled: boolean;
  order: number;
  raw: Record<string, any>;
}

function legacyEntries(list: unknown[], types: string[], idOk: (id: string, type: string) => boolean): Legacy[] {
  const out: Legacy[] = [];
  list.forEach((raw, index) => {
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return;
    const e = raw as Record<string, any>;
    if (!types.includes(e.type) || typeof e.id !== 'string' || typeof e.enabled !== 'boolean') return;
    if (typeof e.order !== 'number' || !Number.isFinite(e.order)) return;
    if (!idOk(e.id, e.type)) return;
    out.push({ index, id: e.id, type: e.type, enabled: e.enabled, order: e.order, raw: e });
  });
  return out;
}

const suffixed = (id: string, type: string) => id.startsWith(type + '#') && SUFFIX.test(id.slice(type.length + 1));

function smallestOrder(entries: Legacy[]): number {
  const enabled = entries.filter((e) => e.enabled);
  return Math.min(...(enabled.length ? enabled : entries).map((e) => e.order));
}

function hasValid(list: unknown[], type: CardType, id?: string): boolean {
  return list.some((e) => {
    const card = normaliseDashboardCard(e);
    return card !== null && card.type === type && (id === undefined || card.id === id);
  });
}

export function migrateNetworkControl(list: unknown[]): unknown[] {
  const legacy = legacyEntries(
    list,
    ['system-proxy', 'tun-mode'],
    (id, type) => id === type + '-card' || id === type || suffixed(id, type),
  );
  if (legacy.length === 0) return list;
  const drop = new Set(legacy.map((l) => l.index));
  const rest = list.filter((_, i) => !drop.has(i));
  if (hasValid(rest, 'network-control')) return rest;
  const first = Math.min(...legacy.map((l) => l.index));
  const replacement = {
    id: 'network-control',
    type: 'network-control',
    enabled: legacy.some((l) => l.enabled),
    order: smallestOrder(legacy),
  };
  const out: unknown[] = [];
  list.forEach((e, i) => {
    if (i === first) out.push(replacement);
    if (!drop.has(i)) out.push(e);
  });
  return out;
}

const METRIC_VARIANTS: Record<string, string> = {
  'metric-connections': 'connections',
  'metric-download': 'download',
  'metric-upload': 'upload',
  'metric-total': 'total',
};

function takenIds(list: unknown[]): Set<string> {
  const ids = new Set<string>();
  for (const e of list) {
    if (e && typeof e === 'object' && typeof (e as any).id === 'string') ids.add((e as any).id);
  }
  return ids;
}

export function migrateMetricCards(list: unknown[]): unknown[] {
  const legacy = legacyEntries(list, Object.keys(METRIC_VARIANTS), (id, type) => id === type || suffixed(id, type));
  if (legacy.length === 0) return list;
  const drop = new Set(legacy.map((l) => l.index));
  const rest = list.filter((_, i) => !drop.has(i));
  const out = [...rest];
  const base = legacy.filter((l) => l.id === l.type);
  if (!hasValid(rest, 'network-info') && base.length > 0) {
    out.push({ id: 'network-info', type: 'network-info', enabled: base.some((l) => l.enabled), order: smallestOrder(base) });
  }
  const taken = takenIds(out);
  for (const l of legacy) {
    if (!l.enabled || l.id === l.type) continue;
    let hash = fnv1a32(`${l.type}:${l.id}`);
    let id = `network-info#${hash.toString(16).padStart(8, '0')}`;
    while (taken.has(id)) {
      hash = (hash + 1) >>> 0;
      id = `network-info#${hash.toString(16).padStart(8, '0')}`;
    }
    taken.add(id);
    out.push({ ...l.raw, id, type: 'network-info', variant: METRIC_VARIANTS[l.type] });
  }
  return out;
}

export function migrateTrafficStatistics(list: unknown[]): unknown[] {
  const type = 'traffic-statistics';
  const legacy = legacyEntries(list, [type], (id) => id === type + '-card' || id === type || suffixed(id, type));
  if (legacy.length === 0) return list;
  const drop = new Set(legacy.map((l) => l.index));
  const out = list.filter((_, i) => !drop.has(i));
  const base = legacy.filter((l) => !l.id.includes('#'));
  if (!takenIds(out).has('usage-overview') && base.length > 0) {
    out.push({ id: 'usage-overview', type: 'usage-overview', enabled: base.some((l) => l.enabled), order: smallestOrder(base) });
  }
  const taken = takenIds(out);
  for (const l of legacy) {
    if (!l.enabled || !l.id.includes('#')) continue;
    const id = 'usage-overview#' + l.id.slice(type.length + 1);
    if (taken.has(id)) continue;
    taken.add(id);
    out.push({ ...l.raw, id, type: 'usage-overview' });
  }
  return out;
}

// A stored value as a layout, or null when it holds none.
export function normaliseDashboardLayout(value: unknown): DashboardCard[] | null {
  if (!Array.isArray(value)) return null;
  const migrated = migrateTrafficStatistics(migrateMetricCards(migrateNetworkControl(value)));
  const seen = new Set<string>();
  const kept: DashboardCard[] = [];
  for (const entry of migrated) {
    const card = normaliseDashboardCard(entry);
    if (!card || seen.has(card.id)) continue;
    if (!card.enabled && card.id.includes('#')) continue;
    seen.add(card.id);
    kept.push(card);
  }
  if (kept.length === 0) return null;
  let order = kept.length;
  for (const d of defaultDashboardLayout) {
    if (!seen.has(d.id)) kept.push({ id: d.id, type: d.type, enabled: false, order: order++ });
  }
  return kept;
}

export function enabledCards(layout: DashboardCard[]): DashboardCard[] {
  return layout.filter((c) => c.enabled).sort((a, b) => a.order - b.order);
}

export function reorderCards(layout: DashboardCard[], from: number, to: number): DashboardCard[] {
  const shown = enabledCards(layout);
  if (from < 0 || from >= shown.length || to < 0 || to >= shown.length) return layout;
  const [moved] = shown.splice(from, 1);
  shown.splice(to, 0, moved);
  return [...shown.map((c, i) => ({ ...c, order: i })), ...layout.filter((c) => !c.enabled)];
}

export function toggleCard(layout: DashboardCard[], id: string): DashboardCard[] {
  return layout.map((c) => (c.id === id ? { ...c, enabled: !c.enabled } : c));
}

export function addCard(
  layout: DashboardCard[],
  type: CardType,
  variant?: string,
  suffix: () => string = newInstanceSuffix,
): DashboardCard[] {
  const resolved = resolveVariant(type, variant).id;
  const stored = resolved !== cardDefinition(type).variants[0].id ? resolved : undefined;
  const enabled = layout.filter((c) => c.enabled);
  const order = enabled.length ? Math.max(...enabled.map((c) => c.order)) + 1 : 0;
  const base = layout.find((c) => c.id === type);
  if (base && !base.enabled) {
    return layout.map((c) => {
      if (c !== base) return c;
      const next: DashboardCard = { id: c.id, type: c.type, enabled: true, order };
      if (stored) next.variant = stored;
      return next;
    });
  }
  let id: string = type;
  if (base) {
    const ids = new Set(layout.map((c) => c.id));
    do id = `${type}#${suffix()}`;
    while (ids.has(id));
  }
  const card: DashboardCard = { id, type, enabled: true, order };
  if (stored) card.variant = stored;
  return [...layout, card];
}

export function removeCard(layout: DashboardCard[], id: string): DashboardCard[] {
  if (id.includes('#')) return layout.filter((c) => c.id !== id);
  return layout.map((c) => (c.id === id ? { ...c, enabled: false } : c));
}

// The widget library's gallery: half-width types in pairs, full-width types met while a
// half waits for its partner held back until the pair is complete.
export function galleryOrder(catalogue: CardDefinition[] = cardCatalogue): CardDefinition[] {
  const out: CardDefinition[] = [];
  let waiting: CardDefinition | null = null;
  let held: CardDefinition[] = [];
  for (const def of catalogue) {
    const half = def.variants[0].width === 'half';
    if (half) {
      if (waiting) {
        out.push(waiting, def, ...held);
        waiting = null;
        held = [];
      } else {
        waiting = def;
      }
    } else if (waiting) {
      held.push(def);
    } else {
      out.push(def);
    }
  }
  if (waiting) out.push(waiting);
  out.push(...held);
  return out;
}

// Title icon of each type (lucide names).
export const CARD_ICONS: Record<CardType, string> = {
  'network-info': 'activity',
  'network-control': 'network',
  'proxy-mode': 'layers',
  'ip-address': 'globe',
  'traffic-chart': 'gauge',
  'traffic-ranking': 'column-chart',
  'usage-overview': 'pie-chart',
  'subscription-info': 'cloud-download',
  'rules-overview': 'scale',
  'connectivity-check': 'wifi',
  'media-test': 'tv',
  'route-trace': 'route',
  image: 'image',
};
