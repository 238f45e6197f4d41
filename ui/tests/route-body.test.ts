// A page's body is drawn once its code is in: the placeholder stands in until then, a
// later visit draws the body at once, and a failed load reaches the error boundary and is
// tried again on the next visit. A body the route preloader brought in draws at once.
import { act, Component, createElement, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { expect, it } from 'vitest';
import { routeBody } from '../components/RouteBody';
import { rememberRouteBody } from '../lib/route-bodies';

class Boundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state = { error: undefined as unknown };
  static getDerivedStateFromError(error: unknown) {
    return { error };
  }
  render() {
    return this.state.error !== undefined
      ? createElement('p', { 'data-failed': String(this.state.error) })
      : this.props.children;
  }
}

// `before` sees the host before anything is drawn into it.
async function mount(element: ReactNode, before?: (host: HTMLElement) => void) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  before?.(host);
  const root = createRoot(host);
  await act(async () => root.render(createElement(Boundary, null, element)));
  return {
    host,
    async unmount() {
      await act(async () => root.unmount());
      host.remove();
    },
  };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((res) => (resolve = res));
  return { promise, resolve };
}

const Loaded = () => createElement('div', { 'data-loaded': '' });

// Notes whether the placeholder is ever put in the host: `watch` goes to mount's `before`.
function placeholderWatch() {
  let shown = false;
  let observer: MutationObserver | undefined;
  return {
    watch(host: HTMLElement) {
      observer = new MutationObserver(() => {
        shown ||= host.querySelector('[data-placeholder-block]') !== null;
      });
      observer.observe(host, { childList: true, subtree: true });
    },
    shown() {
      observer?.disconnect();
      return shown;
    },
  };
}

it('draws the placeholder until the code is in, and a later visit draws the body at once', async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const code = deferred<{ default: typeof Loaded }>();
  let loads = 0;
  const Body = routeBody(() => (loads++, code.promise), '/nodes');

  const first = await mount(createElement(Body));
  expect(first.host.querySelector('[data-placeholder-block]')).not.toBeNull();
  expect(first.host.querySelector('[data-loaded]')).toBeNull();
  await act(async () => code.resolve({ default: Loaded }));
  expect(first.host.querySelector('[data-loaded]')).not.toBeNull();
  expect(first.host.querySelector('[data-placeholder-block]')).toBeNull();
  await first.unmount();

  // Drawn in the first render: the placeholder is never put in the page.
  const placeholder = placeholderWatch();
  const later = await mount(createElement(Body), placeholder.watch);
  await act(async () => undefined);
  expect(later.host.querySelector('[data-loaded]')).not.toBeNull();
  expect(placeholder.shown()).toBe(false);
  expect(loads).toBe(1);
  await later.unmount();
});

it('draws a body the preloader brought in without the placeholder or a load of its own', async () => {
  let loads = 0;
  const Body = routeBody(() => (loads++, new Promise<never>(() => {})), '/subscriptions');
  rememberRouteBody('/subscriptions', Loaded);
  const placeholder = placeholderWatch();
  const page = await mount(createElement(Body), placeholder.watch);
  expect(page.host.querySelector('[data-loaded]')).not.toBeNull();
  expect(placeholder.shown()).toBe(false);
  expect(loads).toBe(0);
  await page.unmount();
});

it('hands a failed load to the error boundary and loads again on the next visit', async () => {
  let attempt = 0;
  const Body = routeBody(
    () => (++attempt === 1 ? Promise.reject('chunk failed') : Promise.resolve({ default: Loaded })),
    '/logs',
  );
  const failed = await mount(createElement(Body));
  await act(async () => undefined);
  expect(failed.host.querySelector('[data-failed]')?.getAttribute('data-failed')).toBe('chunk failed');
  await failed.unmount();

  const again = await mount(createElement(Body));
  await act(async () => undefined);
  expect(again.host.querySelector('[data-loaded]')).not.toBeNull();
  expect(attempt).toBe(2);
  await again.unmount();
});
