// The process-icon cache against a fake back end, with fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ICON_STORAGE_PREFIX,
  invalidateProcessIcon,
  isPngDataUrl,
  loadProcessIcon,
  processIconKey,
  processIconMemoryKeys,
  resetProcessIcons,
} from '../lib/process-icons';

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==';

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

let calls: unknown[][];
function backEnd(answer: (...args: unknown[]) => unknown) {
  calls = [];
  (window as { vindrellAPI?: unknown }).vindrellAPI = {
    getIconDataURL: (...args: unknown[]) => {
      calls.push(args);
      return answer(...args);
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 0, 1));
  resetProcessIcons();
  window.localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  delete (window as { vindrellAPI?: unknown }).vindrellAPI;
});

describe('keys and addresses', () => {
  it.each([
    [PNG, true],
    ['data:image/png;base64,AAAA', false],
    ['data:image/svg+xml;base64,iVBORw0KGgo', false],
    [PNG + '===', false],
    ['data:image/png;base64,iVBORw0KGgo' + 'A'.repeat(524288), false],
    ['javascript:alert(1)', false],
    [null, false],
  ])('%s is a PNG data address: %s', (value, ok) => {
    expect(isPngDataUrl(value)).toBe(ok);
  });

  it('keys by trimmed path and name', () => {
    expect(processIconKey(' /usr/bin/x ', 'x ')).toBe('["/usr/bin/x","x"]');
    expect(processIconKey('', '  ')).toBeNull();
  });
});

describe('loading', () => {
  it('asks by [name, path], or by the path alone when there is no name', async () => {
    backEnd(() => PNG);
    expect(await loadProcessIcon(processIconKey('/usr/bin/mihomo', 'mihomo'))).toBe(PNG);
    expect(await loadProcessIcon(processIconKey('/opt/tool', ''))).toBe(PNG);
    expect(calls).toEqual([
      ['mihomo', '/usr/bin/mihomo'],
      ['/opt/tool', ''],
    ]);
  });

  it('refuses keys that are not two texts without NUL', async () => {
    backEnd(() => PNG);
    for (const key of ['["a\\u0000b","x"]', '["a"]', 'nonsense', '[1,2]', 42]) {
      expect(await loadProcessIcon(key)).toBeNull();
    }
    expect(calls).toHaveLength(0);
  });

  it('runs at most two loads at once and shares a load in flight', async () => {
    const pending: Array<ReturnType<typeof deferred<string>>> = [];
    backEnd(() => {
      const d = deferred<string>();
      pending.push(d);
      return d.promise;
    });
    const keys = ['a', 'b', 'c'].map((n) => processIconKey('', n)!);
    const loads = keys.map((k) => loadProcessIcon(k));
    const shared = loadProcessIcon(keys[0]);
    await Promise.resolve();
    expect(pending).toHaveLength(2);
    pending[0].resolve(PNG);
    await loads[0];
    await vi.waitFor(() => expect(pending).toHaveLength(3));
    pending[1].resolve('not an icon');
    pending[2].resolve(PNG);
    expect(await Promise.all([...loads, shared])).toEqual([PNG, null, PNG, PNG]);
  });

  it('keeps icons a day and missing icons 30 s', async () => {
    let answer: unknown = null;
    backEnd(() => answer);
    const key = processIconKey('/x', 'x')!;
    expect(await loadProcessIcon(key)).toBeNull();
    answer = PNG;
    vi.setSystemTime(Date.now() + 29000);
    expect(await loadProcessIcon(key)).toBeNull();
    vi.setSystemTime(Date.now() + 2000);
    expect(await loadProcessIcon(key)).toBe(PNG);
    expect(calls).toHaveLength(2);
    const stored = JSON.parse(window.localStorage.getItem(ICON_STORAGE_PREFIX + key)!);
    expect(stored).toEqual({ value: PNG, expires: Date.now() + 86400000 });
    resetProcessIcons();
    expect(await loadProcessIcon(key)).toBe(PNG);
    expect(calls).toHaveLength(2);
    vi.setSystemTime(Date.now() + 86400001);
    resetProcessIcons();
    await loadProcessIcon(key);
    expect(calls).toHaveLength(3);
  });

  it('ignores a stored entry that is not a PNG data address', async () => {
    backEnd(() => PNG);
    const key = processIconKey('/x', 'x')!;
    window.localStorage.setItem(ICON_STORAGE_PREFIX + key, JSON.stringify({ value: 'data:text/html,<b>', expires: Date.now() + 1e9 }));
    expect(await loadProcessIcon(key)).toBe(PNG);
    expect(calls).toHaveLength(1);
  });

  it('remembers a failure as no icon', async () => {
    backEnd(() => {
      throw new Error('boom');
    });
    const key = processIconKey('/x', 'x')!;
    expect(await loadProcessIcon(key)).toBeNull();
    expect(await loadProcessIcon(key)).toBeNull();
    expect(calls).toHaveLength(1);
  });

  it('drops the least recently written key beyond 128', async () => {
    backEnd(() => null);
    for (let i = 0; i < 129; i++) await loadProcessIcon(processIconKey('', `p${i}`));
    const keys = processIconMemoryKeys();
    expect(keys).toHaveLength(128);
    expect(keys[0]).toBe(processIconKey('', 'p1'));
  });

  it('forgets an invalidated icon', async () => {
    backEnd(() => PNG);
    const key = processIconKey('/x', 'x')!;
    await loadProcessIcon(key);
    invalidateProcessIcon(key);
    expect(window.localStorage.getItem(ICON_STORAGE_PREFIX + key)).toBeNull();
    expect(await loadProcessIcon(key)).toBeNull();
  });
});
