import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, RUNTIME_UNAVAILABLE, loadBridge, resetWindow, settle } from './harness';
import { EVENTS, LOCAL, NAMESPACES, PASS_THROUGH, WITH_DEFAULT, WRAPPED } from './members';

beforeEach(resetWindow);
afterEach(() => vi.restoreAllMocks());

describe('member table', () => {
  it('has the 252 members in six kinds and nothing else', () => {
    const api = loadBridge(new FakeShell());
    const kinds = [PASS_THROUGH, Object.keys(WITH_DEFAULT), WRAPPED, Object.keys(NAMESPACES),
      [...Object.keys(EVENTS), 'onImportSubscription'], LOCAL];
    expect(kinds.map((k) => k.length)).toEqual([188, 17, 3, 4, 31, 9]);
    expect(Object.keys(api).sort()).toEqual(kinds.flat().sort());

    expect(api.getAuthToken).toBeNull();
    // a plain object: unknown names are simply absent
    expect(api.noSuchMember).toBeUndefined();
    expect('noSuchMember' in api).toBe(false);
    expect(Object.getPrototypeOf(api)).toBe(Object.prototype);
  });

  it('sends every pass-through and namespace method under its own name with its arguments', async () => {
    const shell = new FakeShell({ reply: (_cmd, args) => ({ success: true, echo: args.request.method }) });
    const api = loadBridge(shell);
    const names = [
      ...PASS_THROUGH.map((n) => [n, api[n]] as const),
      ...Object.entries(NAMESPACES).flatMap(([ns, ms]) => ms.map((m) => [`${ns}.${m}`, api[ns][m]] as const)),
    ];
    for (const [method, member] of names) {
      await expect(member(1, 'two', { three: [3] })).resolves.toEqual({ success: true, echo: method });
      expect(shell.invocations.at(-1)).toEqual({
        cmd: 'brask_compat_call',
        args: { request: { method, args: [1, 'two', { three: [3] }] } },
      });
    }
    await api.getSetting();
    expect(shell.lastRequest()).toEqual({ method: 'getSetting', args: [] });
  });

  it('subscribes every event member to its back-end event and returns the unsubscribe at once', async () => {
    const shell = new FakeShell();
    const api = loadBridge(shell);
    for (const [member, event] of Object.entries(EVENTS)) {
      const seen: unknown[] = [];
      const off = api[member]((...a: unknown[]) => seen.push(a));
      expect(typeof off).toBe('function');
      await settle();
      shell.emit(event, { requestId: 'r', chunk: [1], error: 'e', n: 1 });
      expect(seen, member).toHaveLength(1);
      off();
      shell.emit(event, { n: 2 });
      expect(seen, member).toHaveLength(1);
    }
  });

  it('resolves without the shell to the failure, the defaults and inert subscriptions', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const api = loadBridge();
    await expect(api.startMihomo('/p')).resolves.toEqual(RUNTIME_UNAVAILABLE);
    await expect(api.converter.convert('x')).resolves.toEqual(RUNTIME_UNAVAILABLE);
    for (const [member, fallback] of Object.entries(WITH_DEFAULT)) {
      await expect(api[member](), member).resolves.toEqual(fallback);
    }
    // defaults are made afresh: a caller that mutates one does not change the next
    (await api.getSubscriptions()).push('x');
    expect(await api.getSubscriptions()).toEqual([]);

    const off = api.onTunStatus(() => {});
    expect(() => off()).not.toThrow();
    expect(warn).toHaveBeenCalledWith('[Quorvi Brask]', 'getAppVersion runtime-unavailable: Brask runtime is not available',
      RUNTIME_UNAVAILABLE);
  });

  it('maps event payloads for the AI stream and the two-parameter theme callbacks', async () => {
    const shell = new FakeShell();
    const api = loadBridge(shell);
    const got: unknown[][] = [];
    api.onAiProxyStreamChunk((...a: unknown[]) => got.push(['chunk', ...a]));
    api.onAiProxyStreamError((...a: unknown[]) => got.push(['error', ...a]));
    api.onAiProxyStreamEnd((...a: unknown[]) => got.push(['end', ...a]));
    api.onThemeChanged((event: unknown, payload: unknown) => got.push(['theme2', event, payload]));
    api.onThemeColorChanged((payload: unknown) => got.push(['color1', payload]));
    await settle();
    shell.emit('ai-proxy-stream-chunk', { requestId: 'a', chunk: [104, 105] });
    shell.emit('ai-proxy-stream-chunk', { requestId: 'b' });
    shell.emit('ai-proxy-stream-error', { requestId: 'c' });
    shell.emit('ai-proxy-stream-error', { requestId: 'd', error: 'boom' });
    shell.emit('ai-proxy-stream-end', { requestId: 'e' });
    shell.emit('theme-changed', 'dark');
    shell.emit('theme-color-changed', '#112233');
    expect(got).toEqual([
      ['chunk', 'a', new Uint8Array([104, 105])],
      ['chunk', 'b', new Uint8Array([])],
      ['error', 'c', ''],
      ['error', 'd', 'boom'],
      ['end', 'e'],
      ['theme2', null, 'dark'],
      ['color1', '#112233'],
    ]);
    expect(got[0][2]).toBeInstanceOf(Uint8Array);
  });
});

describe('platform guess without the shell', () => {
  const cases: Array<[string, unknown, Partial<Record<'platform' | 'userAgent', string>>, string]> = [
    ['process darwin', { platform: 'darwin' }, {}, 'darwin'],
    ['process win32', { platform: 'win32' }, {}, 'win32'],
    ['process linux', { platform: 'Linux' }, {}, 'linux'],
    ['process other', { platform: 'FreeBSD' }, {}, 'FreeBSD'],
    ['navigator mac', undefined, { platform: 'MacIntel' }, 'darwin'],
    ['navigator darwin before win', undefined, { platform: 'Darwin' }, 'darwin'],
    ['navigator windows', undefined, { platform: 'Win32' }, 'win32'],
    ['user agent when platform is empty', undefined, { platform: '', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, 'linux'],
    ['unknown', undefined, { platform: 'Plan9', userAgent: 'x' }, 'browser'],
  ];
  it.each(cases)('%s', async (_name, processValue, nav, expected) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    for (const [key, value] of Object.entries(nav)) vi.spyOn(navigator, key as 'platform', 'get').mockReturnValue(value);
    const api = loadBridge(undefined, processValue);
    await expect(api.getPlatform()).resolves.toBe(expected);
  });
});
