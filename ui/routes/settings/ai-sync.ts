// The AI settings' flush and reload around backups, over the stored settings record
// `ai_assistant_settings`. The AI store module owns these operations; until the settings
// page can import it, this adapter keeps the record's contract: a flush rewrites the
// record with a new `updatedAt`; a reload forgets the store's marker, so the store adopts
// the restored record when it next starts instead of writing its older state over it.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { bridge, isRecord } from '../../lib/bridge';

export const AI_SETTINGS_KEY = 'ai_assistant_settings';
export const AI_MARKER_KEY = 'quorvi-ai-backup-updated-at';

function setMarker(value: number) {
  try {
    window.localStorage.setItem(AI_MARKER_KEY, String(value));
  } catch {
    // the marker only saves a later re-read
  }
}

export async function syncAiSettings(_force: boolean): Promise<void> {
  const api: any = bridge();
  if (typeof api?.setSetting !== 'function' || typeof api?.getSetting !== 'function') return;
  try {
    const stored = await api.getSetting(AI_SETTINGS_KEY, null);
    const record = isRecord(stored) && isRecord(stored.value) ? stored.value : null;
    if (!record) return;
    const updatedAt = Date.now();
    const reply = await api.setSetting(AI_SETTINGS_KEY, { ...record, updatedAt });
    if (!isRecord(reply) || reply.success !== false) setMarker(updatedAt);
  } catch {
    // a backup goes ahead with the record as stored
  }
}

export async function restoreAiSettings(_force: boolean): Promise<boolean> {
  const api: any = bridge();
  if (typeof api?.getSetting !== 'function') return false;
  try {
    const stored = await api.getSetting(AI_SETTINGS_KEY, null);
    const record = isRecord(stored) && isRecord(stored.value) ? stored.value : null;
    if (!record || !Array.isArray(record.configs)) return false;
    try {
      window.localStorage.removeItem(AI_MARKER_KEY);
    } catch {
      // without storage the store has no marker either
    }
    return true;
  } catch {
    return false;
  }
}
