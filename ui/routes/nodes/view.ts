// What the proxy groups page draws from its data: column counts, search, sort, badges,
// names with emoji images, and the one-slot queue that serialises node selections.
/* eslint-disable @typescript-eslint/no-explicit-any */
import twemoji from '@twemoji/api';
import type { NodeView, ProxyGroupView } from './loading';

export type Layout = 'single' | 'double';
export type SortMode = 'default' | 'latency';

const COLUMNS: Record<Layout, number[]> = {
  // L > 30, > 25, > 20, > 15, > 10, otherwise
  double: [1, 2, 2, 2, 3, 3],
  single: [2, 2, 3, 4, 5, 6],
};

export function columnCount(nodes: NodeView[], layout: Layout): number {
  const real = nodes.filter((n) => !n.isGroup && n.type !== 'unknown');
  const list = real.length ? real : nodes;
  if (list.length === 0) return layout === 'double' ? 3 : 6;
  const average = list.reduce((sum, n) => sum + Array.from(n.name).length, 0) / list.length;
  const limits = [30, 25, 20, 15, 10];
  const index = limits.findIndex((l) => average > l);
  return COLUMNS[layout][index < 0 ? 5 : index];
}

// Tailwind classes of a group's grid.
export function gridClass(count: number, layout: Layout): string {
  if (layout === 'double') {
    if (count <= 1) return 'grid-cols-1';
    if (count === 2) return 'grid-cols-1 xl:grid-cols-2';
    return 'grid-cols-1 xl:grid-cols-2 2xl:grid-cols-3';
  }
  if (count <= 2) return 'grid-cols-1 sm:grid-cols-2';
  if (count === 3) return 'grid-cols-1 sm:grid-cols-2 xl:grid-cols-3';
  if (count === 4) return 'grid-cols-1 sm:grid-cols-2 lg:grid-cols-3';
  return 'grid-cols-1 sm:grid-cols-2 md:grid-cols-3 xl:grid-cols-4';
}

// The groups of a view after the search: "all" keeps matching members (a group matching by
// name stays, even with none); "favorites" keeps favourite members and drops empty groups.
export function filterGroups(
  groups: ProxyGroupView[],
  search: string,
  view: 'all' | 'favorites',
  favourites: Set<string>,
): ProxyGroupView[] {
  const text = search.trim().toLowerCase();
  const matches = (n: NodeView) =>
    !text || n.name.toLowerCase().includes(text) || (n.server ?? '').toLowerCase().includes(text);
  const out: ProxyGroupView[] = [];
  for (const g of groups) {
    if (view === 'favorites') {
      const nodes = g.nodes.filter((n) => favourites.has(n.name) && matches(n));
      if (nodes.length) out.push({ ...g, nodes });
      continue;
    }
    const nodes = g.nodes.filter(matches);
    if (nodes.length || (text && g.name.toLowerCase().includes(text))) out.push({ ...g, nodes });
  }
  return out;
}

export function sortNodes(nodes: NodeView[], mode: SortMode): NodeView[] {
  if (mode !== 'latency') return nodes;
  const tested = nodes.filter((n) => typeof n.delay === 'number' && n.delay > 0).sort((a, b) => a.delay! - b.delay!);
  return [...tested, ...nodes.filter((n) => !(typeof n.delay === 'number' && n.delay > 0))];
}

export function delayColour(delay: number): 'red' | 'green' | 'yellow' {
  if (delay === 0) return 'red';
  if (delay < 100) return 'green';
  if (delay < 300) return 'yellow';
  return 'red';
}

export function iconIsImage(icon: string): boolean {
  return /^(https?:\/\/|\/|data:image|file:\/\/)/i.test(icon);
}

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// The name as markup: escaped first, then every emoji sequence as an image of class
// "emoji" whose alt is the emoji itself. Nothing else of the name becomes markup.
export function emojiMarkup(name: string, base: string): string {
  const folder = base.endsWith('/') ? base : base + '/';
  return twemoji.parse(escapeHtml(name), {
    callback: (icon: string) => `${folder}${icon}.svg`,
    attributes: () => ({ style: 'height:1.2em;width:1.2em;display:inline-block;vertical-align:-0.2em' }),
  } as any);
}

// Emoji images that cannot load (the image host unreachable offline) give way to the
// emoji text they stand for, instead of an empty broken-image box. Answers the release.
export function emojiTextOnFailure(root: HTMLElement): () => void {
  const fallBack = (img: HTMLImageElement) => {
    if (!img.isConnected || !img.classList.contains('emoji')) return;
    img.replaceWith(document.createTextNode(img.alt));
  };
  const onError = (event: Event) => {
    if (event.target instanceof HTMLImageElement) fallBack(event.target);
  };
  // Error events do not bubble: listen in the capture phase. The listener is in place
  // before an image's load can end (it is added as the markup is inserted).
  root.addEventListener('error', onError, true);
  return () => root.removeEventListener('error', onError, true);
}

// A queue of one: a request waiting to be sent is replaced by a newer one; one worker
// sends them in turn. `superseded` tells a finished request whether a newer one for the
// same key waits.
export class SlotQueue<T extends { key: string }> {
  private waiting: T | null = null;
  private running = false;
  constructor(private readonly work: (item: T, superseded: () => boolean) => Promise<void>) {}

  push(item: T) {
    this.waiting = item;
    if (!this.running) void this.pump();
  }

  private async pump() {
    this.running = true;
    while (this.waiting) {
      const item = this.waiting;
      this.waiting = null;
      try {
        await this.work(item, () => this.waiting !== null && this.waiting.key === item.key);
      } catch {
        // the worker reports its own failures
      }
    }
    this.running = false;
  }
}
