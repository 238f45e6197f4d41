// The dashboard layout as the page keeps it: the back end's setting, local storage and a
// module copy that survives navigation. Writes to the back end run one at a time (a
// newer layout replaces a write still waiting), so the stored layout is always the last
// one shown; a failed write reverts only while no newer change was made.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { useCallback, useEffect, useRef, useState } from 'react';
import { bridge, isRecord } from '../../lib/bridge';
import { t } from '../../lib/i18n';
import { showNotice } from '../../lib/notice';
import {
  addCard as addTo,
  defaultLayout,
  enabledCards,
  normaliseDashboardLayout,
  removeCard as removeFrom,
  reorderCards as reorderIn,
  toggleCard as toggleIn,
  type CardType,
  type DashboardCard,
} from './layout-model';

export const LAYOUT_KEY = 'quorvi-dashboard-config';
export const RUNTIME_MISSING = 'Brask runtime is not available';

let memoryCopy: DashboardCard[] | null = null;

export function forgetLayoutMemory() {
  memoryCopy = null;
}

function readLocal(): DashboardCard[] | null {
  try {
    const text = window.localStorage.getItem(LAYOUT_KEY);
    return text ? normaliseDashboardLayout(JSON.parse(text)) : null;
  } catch {
    return null;
  }
}

function writeLocal(layout: DashboardCard[]) {
  try {
    window.localStorage.setItem(LAYOUT_KEY, JSON.stringify(layout));
  } catch {
    // local storage unavailable: the other copies hold
  }
}

const mentionsMissingRuntime = (reply: any) =>
  isRecord(reply) && typeof reply.error === 'string' && reply.error.includes(RUNTIME_MISSING);

// Writes the layout; true when it is kept. A thrown error and `success` false both fail.
export async function storeLayout(layout: DashboardCard[]): Promise<boolean> {
  const api = bridge();
  if (typeof api?.setSetting !== 'function') {
    writeLocal(layout);
    return true;
  }
  try {
    const reply = await api.setSetting(LAYOUT_KEY, layout);
    if (mentionsMissingRuntime(reply)) return true;
    if (isRecord(reply) && reply.success === false) {
      console.error('Failed to save dashboard config:', reply.error ?? reply);
      return false;
    }
    return true;
  } catch (error) {
    console.error('Failed to save dashboard config:', error);
    return false;
  }
}

interface Job {
  layout: DashboardCard[];
  previous: DashboardCard[];
  token: number;
}

// One write at a time; the waiting slot holds only the newest layout.
export class LayoutWriter {
  private running = false;
  private waiting: Job | null = null;
  constructor(
    private readonly write: (layout: DashboardCard[]) => Promise<boolean>,
    private readonly failed: (job: Job) => void,
  ) {}

  submit(job: Job) {
    this.waiting = job;
    if (!this.running) void this.pump();
  }

  get busy() {
    return this.running || this.waiting !== null;
  }

  private async pump() {
    this.running = true;
    while (this.waiting) {
      const job = this.waiting;
      this.waiting = null;
      let ok = false;
      try {
        ok = await this.write(job.layout);
      } catch {
        ok = false;
      }
      if (!ok) this.failed(job);
    }
    this.running = false;
  }
}

export function initialLayout(): DashboardCard[] {
  return memoryCopy ?? readLocal() ?? defaultLayout();
}

export function useDashboardLayout() {
  const [allCards, setAllCards] = useState<DashboardCard[]>(initialLayout);
  const [isEditMode, setEditMode] = useState(false);
  const current = useRef(allCards);
  const token = useRef(0);

  const show = useCallback((layout: DashboardCard[]) => {
    current.current = layout;
    memoryCopy = layout;
    writeLocal(layout);
    setAllCards(layout);
  }, []);

  const writer = useRef<LayoutWriter | null>(null);
  if (!writer.current) {
    writer.current = new LayoutWriter(storeLayout, (job) => {
      if (job.token !== token.current) return;
      show(job.previous);
      showNotice({ type: 'error', message: t('dashboard.layoutSaveFailed') });
    });
  }

  useEffect(() => {
    let live = true;
    (async () => {
      const api = bridge();
      try {
        if (typeof api?.getSetting === 'function') {
          const reply = await api.getSetting(LAYOUT_KEY, null);
          if (!live) return;
          if (mentionsMissingRuntime(reply)) {
            const local = readLocal();
            if (local) show(local);
            return;
          }
          if (isRecord(reply) && reply.success === false) {
            throw new Error(typeof reply.error === 'string' && reply.error ? reply.error : t('dashboard.layoutLoadFailed'));
          }
          const value = isRecord(reply) && 'value' in reply ? reply.value : reply;
          if (value === null || value === undefined) return;
          const layout = normaliseDashboardLayout(value);
          if (layout && token.current === 0) show(layout);
          return;
        }
        const local = readLocal();
        if (local) show(local);
      } catch (error) {
        console.error('Failed to load dashboard config:', error);
        if (live) showNotice({ type: 'error', message: t('dashboard.layoutLoadFailed') });
      }
    })();
    return () => {
      live = false;
    };
  }, [show]);

  const change = useCallback(
    (fn: (layout: DashboardCard[]) => DashboardCard[]) => {
      const previous = current.current;
      const next = fn(previous);
      if (next === previous) return;
      token.current += 1;
      show(next);
      writer.current!.submit({ layout: next, previous, token: token.current });
    },
    [show],
  );

  return {
    allCards,
    cards: enabledCards(allCards),
    isEditMode,
    setEditMode,
    reorderCards: (from: number, to: number) => change((l) => reorderIn(l, from, to)),
    toggleCard: (id: string) => change((l) => toggleIn(l, id)),
    addCard: (type: CardType, variant?: string) => change((l) => addTo(l, type, variant)),
    removeCard: async (id: string) => {
      const card = current.current.find((c) => c.id === id);
      if (card?.type === 'image') {
        try {
          const api = bridge();
          if (typeof api?.removeDashboardImage === 'function') await api.removeDashboardImage(id);
        } catch {
          // the picture is best effort; the card goes either way
        }
      }
      change((l) => removeFrom(l, id));
    },
    resetToDefault: () => change(() => defaultLayout()),
  };
}

// The header's reset: writes the default layout and reloads; a refusal is the banner's
// text (null on success).
export async function resetStoredLayout(): Promise<string | null> {
  const api = bridge();
  try {
    if (typeof api?.setSetting !== 'function') {
      window.localStorage.setItem(LAYOUT_KEY, JSON.stringify(defaultLayout()));
    } else {
      const reply = await api.setSetting(LAYOUT_KEY, defaultLayout());
      if (isRecord(reply) && reply.success === false && !mentionsMissingRuntime(reply)) {
        return typeof reply.error === 'string' && reply.error ? reply.error : t('dashboard.layoutResetFailed');
      }
    }
    memoryCopy = defaultLayout();
    writeLocal(memoryCopy);
    return null;
  } catch (error) {
    return error instanceof Error && error.message ? error.message : t('dashboard.layoutResetFailed');
  }
}
