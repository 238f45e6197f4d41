// The current theme colour for components that paint with it.
import { create } from 'zustand';
import { bridge, isRecord } from './bridge';

export const INITIAL_THEME_COLOR = '#3b82f6';

export const useThemeColorState = create<{ color: string; setColor: (color: string) => void }>((set) => ({
  color: INITIAL_THEME_COLOR,
  setColor: (color) => set({ color }),
}));

export const themeColorState = {
  get: () => useThemeColorState.getState().color,
  set: (color: string) => useThemeColorState.getState().setColor(color),
};

function colorOf(payload: unknown): string | null {
  if (typeof payload === 'string') return payload;
  if (isRecord(payload)) {
    if (typeof payload.color === 'string') return payload.color;
    if (isRecord(payload.detail) && typeof payload.detail.color === 'string') return payload.detail.color;
  }
  return null;
}

// Follows the back end's colour; answers the clean-up.
export function startThemeColorState(): () => void {
  const api = bridge();
  void (async () => {
    try {
      const reply = await api?.getThemeColor?.();
      if (isRecord(reply) && reply.success && typeof reply.color === 'string' && reply.color) {
        themeColorState.set(reply.color);
      }
    } catch {
      // keeps the current colour
    }
  })();
  let release: (() => void) | null = null;
  try {
    const r = api?.onThemeColorChanged?.((payload: unknown) => {
      const color = colorOf(payload);
      if (color) themeColorState.set(color);
    });
    if (typeof r === 'function') release = r;
  } catch {
    // no event: the colour stays
  }
  const onUpdated = (event: Event) => {
    const detail = (event as CustomEvent).detail;
    if (isRecord(detail) && typeof detail.color === 'string') themeColorState.set(detail.color);
  };
  window.addEventListener('theme-color-updated', onUpdated);
  return () => {
    release?.();
    window.removeEventListener('theme-color-updated', onUpdated);
  };
}
