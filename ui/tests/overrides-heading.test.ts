// The overrides route draws its heading before the page's code: it must never show a raw
// key while the pages' texts are still loading, and must show the texts once they are in.
// The module graph is loaded afresh here with the texts held back.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { expect, it, vi } from 'vitest';

it('shows no raw key before the texts load and the heading after', async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.resetModules();
  let release: () => void = () => undefined;
  const held = new Promise<void>((resolve) => (release = resolve));
  vi.doMock('../lib/i18n/page-texts', async () => {
    const real = await vi.importActual<typeof import('../lib/i18n/page-texts')>('../lib/i18n/page-texts');
    await held;
    return real;
  });
  const i18nModule = await import('../lib/i18n');
  await i18nModule.i18n.changeLanguage('zh-CN');
  // The fresh dictionaries hold the shell's texts only.
  expect(i18nModule.t('overrides.title')).toBe('overrides.title');
  const { default: Page } = await import('../app/overrides/page');
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  await act(async () => root.render(createElement(Page)));
  const heading = () => host.querySelector('[data-page-heading]')?.textContent ?? '';
  expect(host.textContent).not.toMatch(/overrides\./);
  release();
  await act(async () => {
    await i18nModule.loadPageTexts();
  });
  await vi.waitFor(() => expect(heading()).toBe('覆写'));
  expect(host.textContent).not.toMatch(/overrides\./);
  await act(async () => root.unmount());
  host.remove();
  vi.doUnmock('../lib/i18n/page-texts');
});
