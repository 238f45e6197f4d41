// The rule page's early read: started by the route, taken once by the page's first load,
// and dropped when it failed, aged or was made stale.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppDataCache, CACHE_KEYS } from '../lib/app-data-cache';
import { startEarlyRulesRead, takeEarlyRulesRead } from '../routes/match-rules/early-read';

/* eslint-disable @typescript-eslint/no-explicit-any */
let reads = 0;
let answer: () => Promise<any>;

beforeEach(() => {
  reads = 0;
  answer = async () => ({ ok: true, status: 200, data: { rules: [{ type: 'DOMAIN', payload: 'a', proxy: 'P' }] } });
  AppDataCache.resetMemory();
  (window as any).vindrellAPI = {};
  (window as any).__BRASK__ = {
    invoke: async (_cmd: string, args: any) => {
      expect(args.request.args[0]).toBe('/rules');
      reads++;
      return answer();
    },
  };
  takeEarlyRulesRead(); // nothing left over from an earlier case
});

afterEach(() => {
  delete (window as any).vindrellAPI;
  delete (window as any).__BRASK__;
});

describe('early rule read', () => {
  it('is taken once, and a second start while it waits reads nothing more', async () => {
    startEarlyRulesRead(1000);
    startEarlyRulesRead(1500);
    const read = takeEarlyRulesRead(2000);
    expect(read).not.toBeNull();
    expect(((await read) as any).rules).toHaveLength(1);
    expect(takeEarlyRulesRead(2000)).toBeNull();
    expect(reads).toBe(1);
  });

  it('is not offered once it is older than a few seconds', () => {
    startEarlyRulesRead(1000);
    expect(takeEarlyRulesRead(1000 + 3001)).toBeNull();
  });

  it('is dropped when it failed, so the page reads again', async () => {
    answer = async () => {
      throw new Error('failed to connect unix socket');
    };
    startEarlyRulesRead();
    await vi.waitFor(() => expect(reads).toBe(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(takeEarlyRulesRead()).toBeNull();
  });

  it('is dropped by a profile change or a stale mark on the rules, not on other keys', () => {
    startEarlyRulesRead();
    window.dispatchEvent(new CustomEvent('quorvi-cache-updated', { detail: { key: CACHE_KEYS.connections, stale: true } }));
    window.dispatchEvent(new CustomEvent('quorvi-cache-updated', { detail: { key: CACHE_KEYS.matchRules } }));
    expect(takeEarlyRulesRead()).not.toBeNull();

    startEarlyRulesRead();
    AppDataCache.write(CACHE_KEYS.matchRules, [], { persist: false });
    AppDataCache.invalidate('profile');
    expect(takeEarlyRulesRead()).toBeNull();

    startEarlyRulesRead();
    window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: 'tray' } }));
    expect(takeEarlyRulesRead()).toBeNull();
  });
});
