// The dashboard's card model: stored layouts and their migrations, the change operations,
// the gallery order and the serialised layout writer.
import { describe, expect, it } from 'vitest';
import {
  addCard,
  cardCatalogue,
  defaultLayout,
  fnv1a32,
  galleryOrder,
  idMatchesType,
  normaliseDashboardLayout,
  removeCard,
  reorderCards,
  toggleCard,
  type DashboardCard,
} from '../routes/dashboard/layout-model';
import { LayoutWriter } from '../routes/dashboard/layout-store';

const hex = (text: string) => fnv1a32(text).toString(16).padStart(8, '0');
const ids = (layout: DashboardCard[] | null) => layout?.map((c) => c.id);

describe('normalisation', () => {
  it.each([
    ['not an array', { a: 1 }],
    ['nothing valid', [{ id: 'x', type: 'nope', enabled: true, order: 0 }, 7]],
    ['empty', []],
  ])('%s gives no layout', (_, value) => {
    expect(normaliseDashboardLayout(value)).toBeNull();
  });

  it('drops bad entries, keeps the first of duplicates, maps legacy ids and appends missing defaults', () => {
    const layout = normaliseDashboardLayout([
      { id: 'proxy-mode-card', type: 'proxy-mode', enabled: true, order: 2 },
      { id: 'proxy-mode', type: 'proxy-mode', enabled: false, order: 9 },
      { id: 'ip-address-card', type: 'traffic-chart', enabled: true, order: 1 },
      { id: 'image#abcdefgh', type: 'image', enabled: false, order: 3 },
      { id: 'image#ABCDEFGH', type: 'image', enabled: true, order: 3 },
      { id: 'network-info', type: 'network-info', enabled: true, order: 'x' },
      { id: 'traffic-chart', type: 'traffic-chart', enabled: true, order: 4, variant: 'standard' },
      { id: 'route-trace', type: 'route-trace', enabled: true, order: 5, variant: 'nope' },
      { id: 'media-test', type: 'media-test', enabled: true, order: 6, variant: 'small' },
    ])!;
    expect(layout.slice(0, 4)).toEqual([
      { id: 'proxy-mode', type: 'proxy-mode', enabled: true, order: 2 },
      { id: 'traffic-chart', type: 'traffic-chart', enabled: true, order: 4 },
      { id: 'route-trace', type: 'route-trace', enabled: true, order: 5 },
      { id: 'media-test', type: 'media-test', enabled: true, order: 6, variant: 'small' },
    ]);
    expect(layout.slice(4).map((c) => [c.id, c.enabled, c.order])).toEqual(
      defaultLayout()
        .filter((d) => !['proxy-mode', 'traffic-chart', 'route-trace', 'media-test'].includes(d.id))
        .map((d, i) => [d.id, false, 4 + i]),
    );
  });

  it('merges the legacy network switches into one network-control entry', () => {
    const layout = normaliseDashboardLayout([
      { id: 'system-proxy-card', type: 'system-proxy', enabled: true, order: 3 },
      { id: 'tun-mode-card', type: 'tun-mode', enabled: false, order: 5 },
    ])!;
    expect(layout[0]).toEqual({ id: 'network-control', type: 'network-control', enabled: true, order: 3 });
    expect(layout.slice(1).map((c) => [c.enabled, c.order])).toEqual(
      Array.from({ length: 12 }, (_, i) => [false, i + 1]),
    );
    // A valid network-control entry already there wins; the legacy ones just go.
    const kept = normaliseDashboardLayout([
      { id: 'network-control', type: 'network-control', enabled: false, order: 8 },
      { id: 'tun-mode', type: 'tun-mode', enabled: true, order: 1 },
    ])!;
    expect(kept[0]).toEqual({ id: 'network-control', type: 'network-control', enabled: false, order: 8 });
    expect(kept.filter((c) => c.type === 'network-control')).toHaveLength(1);
  });

  it('turns metric cards into network-info variants, hashing instance ids over UTF-16 units', () => {
    const layout = normaliseDashboardLayout([
      { id: 'metric-download', type: 'metric-download', enabled: false, order: 4 },
      { id: 'metric-download#a1b2c3d4', type: 'metric-download', enabled: true, order: 7 },
      { id: 'metric-upload#zzzzzzzz', type: 'metric-upload', enabled: false, order: 8 },
    ])!;
    expect(layout[0]).toEqual({ id: 'network-info', type: 'network-info', enabled: false, order: 4 });
    expect(layout[1]).toEqual({
      id: `network-info#${hex('metric-download:metric-download#a1b2c3d4')}`,
      type: 'network-info',
      enabled: true,
      order: 7,
      variant: 'download',
    });
    expect(layout.some((c) => c.id.includes('zzzz'))).toBe(false);
  });

  it('known FNV-1a values, a non-ASCII id and a collision stepping the hash', () => {
    expect(fnv1a32('')).toBe(2166136261);
    expect(fnv1a32('a')).toBe(0xe40c292c);
    // "é" is one UTF-16 unit (0xE9), not its two UTF-8 bytes.
    expect(fnv1a32('é')).toBe(Math.imul(2166136261 ^ 0xe9, 16777619) >>> 0);
    const legacy = 'metric-total#résumé12';
    expect(idMatchesType(legacy, 'metric-total')).toBe(false);
    const id = 'metric-total#abcdefgh';
    const taken = `network-info#${hex(`metric-total:${id}`)}`;
    const layout = normaliseDashboardLayout([
      { id: taken, type: 'network-info', enabled: true, order: 0, variant: 'upload' },
      { id, type: 'metric-total', enabled: true, order: 1 },
    ])!;
    const stepped = ((fnv1a32(`metric-total:${id}`) + 1) >>> 0).toString(16).padStart(8, '0');
    expect(ids(layout)!.slice(0, 2)).toEqual([taken, `network-info#${stepped}`]);
  });

  it('traffic statistics become usage-overview entries', () => {
    const layout = normaliseDashboardLayout([
      { id: 'traffic-statistics-card', type: 'traffic-statistics', enabled: true, order: 2 },
      { id: 'traffic-statistics#k3k3k3k3', type: 'traffic-statistics', enabled: true, order: 3 },
      { id: 'traffic-statistics#offoffof', type: 'traffic-statistics', enabled: false, order: 4 },
    ])!;
    expect(layout.slice(0, 2)).toEqual([
      { id: 'usage-overview', type: 'usage-overview', enabled: true, order: 2 },
      { id: 'usage-overview#k3k3k3k3', type: 'usage-overview', enabled: true, order: 3 },
    ]);
    expect(layout.filter((c) => c.type === 'usage-overview')).toHaveLength(2);
  });
});

describe('changes', () => {
  const base = defaultLayout();

  it('reorders the shown cards, renumbers them and keeps the hidden ones', () => {
    const next = reorderCards(base, 0, 2);
    expect(next.filter((c) => c.enabled).map((c) => [c.id, c.order])).toEqual([
      ['network-control', 0],
      ['proxy-mode', 1],
      ['network-info', 2],
      ['ip-address', 3],
      ['traffic-chart', 4],
    ]);
    expect(next.filter((c) => !c.enabled)).toEqual(base.filter((c) => !c.enabled));
  });

  it('adds, re-enables, instances and removes', () => {
    const first = addCard(base, 'image', 'medium', () => 'unused0');
    expect(first.find((c) => c.id === 'image')).toEqual({ id: 'image', type: 'image', enabled: true, order: 9, variant: 'medium' });
    expect(first).toHaveLength(base.length);
    const second = addCard(first, 'image', 'large', () => 'x1y2z3w4');
    expect(second.at(-1)).toEqual({ id: 'image#x1y2z3w4', type: 'image', enabled: true, order: 10 });
    expect(removeCard(second, 'image#x1y2z3w4')).toEqual(first);
    expect(removeCard(second, 'image').find((c) => c.id === 'image')!.enabled).toBe(false);
    expect(toggleCard(base, 'usage-overview').find((c) => c.id === 'usage-overview')!.enabled).toBe(true);
    // An instance id never repeats one already there.
    let n = 0;
    const third = addCard(second, 'image', undefined, () => (n++ === 0 ? 'x1y2z3w4' : 'q1q1q1q1'));
    expect(third.at(-1)!.id).toBe('image#q1q1q1q1');
  });
});

describe('gallery', () => {
  it('pairs half-width types, holding full-width ones until the pair completes', () => {
    expect(galleryOrder().map((d) => d.type)).toEqual([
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
    ]);
    const half = (type: string) => ({ ...cardCatalogue[5], type }) as never;
    const full = (type: string) => ({ ...cardCatalogue[0], type }) as never;
    expect(galleryOrder([half('a'), full('F'), full('G'), half('b'), half('c'), full('H')]).map((d: { type: string }) => d.type)).toEqual([
      'a',
      'b',
      'F',
      'G',
      'c',
      'H',
    ]);
  });
});

describe('layout writer', () => {
  it('runs one write at a time, keeps only the newest waiting one and reports failures', async () => {
    const writes: string[] = [];
    const failed: number[] = [];
    let release!: () => void;
    const first = new Promise<void>((r) => (release = r));
    const writer = new LayoutWriter(
      async (layout) => {
        writes.push(layout[0].id);
        if (layout[0].id === 'a') await first;
        return layout[0].id !== 'c';
      },
      (job) => failed.push(job.token),
    );
    const job = (id: string, token: number) => ({ layout: [{ id } as DashboardCard], previous: [], token });
    writer.submit(job('a', 1));
    writer.submit(job('b', 2));
    writer.submit(job('c', 3));
    expect(writes).toEqual(['a']);
    release();
    while (writer.busy) await new Promise((r) => setTimeout(r, 1));
    expect(writes).toEqual(['a', 'c']);
    expect(failed).toEqual([3]);
  });
});
