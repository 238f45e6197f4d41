// Every variant of the traffic, ranking, rules, subscription, connectivity, media and
// picture cards draws, as a preview and live, and the live ones read what they are given.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { renderDashboardCard } from '../routes/dashboard/cards';
import { cardDefinition, type CardType } from '../routes/dashboard/layout-model';

const TYPES: CardType[] = [
  'traffic-chart',
  'traffic-ranking',
  'rules-overview',
  'subscription-info',
  'connectivity-check',
  'media-test',
  'image',
];

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  // jsdom draws no canvas: the speed lines then skip their frames.
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
});

afterEach(() => {
  delete (window as any).vindrellAPI;
  sessionStorage.clear();
  localStorage.clear();
});

async function draw(node: ReturnType<typeof renderDashboardCard>) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  await act(async () => root.render(createElement(() => node)));
  await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
  return {
    host,
    unmount: async () => {
      await act(async () => root.unmount());
      host.remove();
    },
  };
}

const liveState = {
  runtime: {
    trafficSamples: Array.from({ length: 5 }, (_, i) => ({ timestamp: i * 1500, upSpeed: 1024 * i, downSpeed: 4096 * i })),
    connections: [
      { upload: 1, download: 2, rule: 'Match', metadata: { process: 'curl', sourceIP: '10.0.0.2' } },
      { upload: 3, download: 4, rule: 'Match', metadata: { process: 'curl', sourceIP: '10.0.0.3' } },
    ],
  },
} as any;

describe('dashboard cards', () => {
  for (const type of TYPES) {
    for (const variant of cardDefinition(type).variants) {
      it(`${type} ${variant.id} draws as a preview and live`, async () => {
        const preview = await draw(renderDashboardCard(type, variant.id, { preview: true }));
        expect(preview.host.querySelector('[data-card-placeholder]')).toBeNull();
        expect(preview.host.textContent!.length + preview.host.querySelectorAll('img, svg, canvas').length).toBeGreaterThan(0);
        // A preview shows sample data, never the empty state.
        expect(preview.host.textContent).not.toContain('No data');
        if (type === 'traffic-ranking') expect(preview.host.querySelectorAll('[data-ranking-row]').length).toBeGreaterThan(2);
        await preview.unmount();
        (window as any).vindrellAPI = {
          getActiveConfig: async () => 'quorvi-db://Work.yaml',
          getSubscriptions: async () => [{ name: 'Work', path: 'quorvi-db://Work.yaml', usedTraffic: '32 GB', remainingTraffic: '468 GB' }],
          loadDashboardImage: async () => ({ success: true, dataUrl: null }),
        };
        const live = await draw(renderDashboardCard(type, variant.id, { cardId: `${type}-x`, state: liveState }));
        expect(live.host.querySelector('[data-card-placeholder]')).toBeNull();
        if (type === 'traffic-ranking') {
          expect([...live.host.querySelectorAll('[data-ranking-row]')].map((r) => (r as HTMLElement).dataset.count)).toEqual(['2']);
        }
        if (type === 'subscription-info') {
          expect(live.host.querySelector('[data-quota-percent]')?.textContent).toBe('6%');
        }
        await live.unmount();
      });
    }
  }
});
