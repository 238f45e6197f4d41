import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, RUNTIME_UNAVAILABLE, loadBridge, recordEvents, resetWindow } from './harness';

beforeEach(() => {
  resetWindow();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('callWithDefault', () => {
  const shape = 'returned an unexpected Brask result shape';
  // [member, reply of the back end, what the member resolves to, warning reason or null]
  const cases: Array<[string, unknown, unknown, string | null]> = [
    ['getAppVersion', '0.3.7', '0.3.7', null],
    ['getActiveConfig', null, null, null],
    ['getActiveConfig', 'quorvi-db://a.yaml', 'quorvi-db://a.yaml', null],
    ['getSubscriptions', [{ name: 'a' }], [{ name: 'a' }], null],
    ['getApiConfig', { success: true, controllerMode: 'ipc' }, { success: true, controllerMode: 'ipc' }, null],
    ['readLocalTextFile', { content: 'x' }, { content: 'x' }, null],
    ['getProxyStatus', 'yes', { success: false, error: `getProxyStatus ${shape}`, data: 'yes' }, 'unexpected-result'],
    ['getSubscriptions', { list: [] }, { success: false, error: `getSubscriptions ${shape}`, data: { list: [] } }, 'unexpected-result'],
    ['getConfigOrder', [1], { success: false, error: `getConfigOrder ${shape}`, data: [1] }, 'unexpected-result'],
    ['getTunStatus', { success: false, error: 'boom' }, { success: false, error: 'boom' }, 'backend-error'],
    // the back end itself answering the shell-missing text: no default while the shell is there
    ['getTunStatus', RUNTIME_UNAVAILABLE, RUNTIME_UNAVAILABLE, 'runtime-unavailable'],
  ];
  it.each(cases)('%s answered %j', async (member, reply, expected, reason) => {
    const api = loadBridge(new FakeShell({ reply: () => reply }));
    const events = recordEvents(['brask-compat-warning']);
    await expect(api[member]()).resolves.toEqual(expected);
    events.stop();
    if (reason === null) {
      expect(events.log).toEqual([]);
      return;
    }
    expect(events.log).toHaveLength(1);
    expect(events.log[0][1]).toMatchObject({ method: member, reason, fallbackUsed: false, runtimeAvailable: true });
    expect(window.__quorviCompatWarnings).toEqual([events.log[0][1]]);
  });

  it('lets a failed command reject the member with its text', async () => {
    const api = loadBridge(new FakeShell({ reply: () => { throw 'command brask_compat_call missing required key request'; } }));
    await expect(api.getTunStatus()).rejects.toBe('command brask_compat_call missing required key request');
    await expect(api.startMihomo()).rejects.toBe('command brask_compat_call missing required key request');
    await expect(api.requestMihomoAPI({})).rejects.toBe('command brask_compat_call missing required key request');
  });
});

describe('compat warnings', () => {
  it('reports one warning per method, reason and error every 15 s', async () => {
    vi.useFakeTimers();
    const api = loadBridge();
    const events = recordEvents(['brask-compat-warning']);

    expect(await api.getAppVersion()).toBe('0.3.0');
    expect(await api.getTunStatus()).toBe(false);
    expect(await api.getAppVersion()).toBe('0.3.0');
    expect(events.log.map(([, d]) => (d as { method: string }).method)).toEqual(['getAppVersion', 'getTunStatus']);
    expect(events.log[0][1]).toEqual({
      method: 'getAppVersion',
      reason: 'runtime-unavailable',
      error: 'Brask runtime is not available',
      fallbackUsed: true,
      runtimeAvailable: false,
      result: RUNTIME_UNAVAILABLE,
    });

    vi.advanceTimersByTime(14999);
    await api.getAppVersion();
    expect(events.log).toHaveLength(2);
    vi.advanceTimersByTime(1);
    await api.getAppVersion();
    expect(events.log).toHaveLength(3);
    events.stop();
  });

  it('keys the throttle on the error text and survives a broken warning list', async () => {
    let reply: Record<string, unknown> = { success: false, error: 'first' };
    const api = loadBridge(new FakeShell({ reply: () => reply }));
    const events = recordEvents(['brask-compat-warning']);
    window.__quorviCompatWarnings = 'not a list';
    await api.getLogs();
    await api.getLogs();
    reply = { success: false, error: 'second' };
    await api.getLogs();
    reply = { success: false, message: 'from message' };
    await api.getLogs();
    reply = { success: false, statusText: 'from status' };
    await api.getLogs();
    events.stop();
    expect(events.log.map(([, d]) => (d as { error: string }).error)).toEqual(
      ['first', 'second', 'from message', 'from status']);
    expect(window.__quorviCompatWarnings).toHaveLength(4);
  });
});

describe('fetch-like replies', () => {
  async function text(reply: { text(): Promise<string> }) {
    return reply.text();
  }

  it('answers requestMihomoAPI without the shell as a 503', async () => {
    const reply = await loadBridge().requestMihomoAPI({ path: '/version' });
    expect(reply).toMatchObject({ ok: false, status: 503, statusText: 'Mihomo service unavailable' });
    await expect(reply.json()).resolves.toEqual({ message: 'Mihomo service unavailable' });
    await expect(text(reply)).resolves.toBe('{"message":"Mihomo service unavailable"}');
  });

  // [back-end reply, fields the wrapped reply has, json(), text()]
  const cases: Array<[string, Record<string, unknown>, Record<string, unknown>, unknown, string]> = [
    ['failure with error', { success: false, error: 'x' },
      { ok: false, status: 500, statusText: 'x' }, { message: 'x' }, 'x'],
    ['failure with message and status', { success: false, message: 'm', status: 404 },
      { ok: false, status: 404, statusText: 'm' }, { message: 'm' }, 'm'],
    ['failure without text', { success: false },
      { ok: false, status: 500, statusText: 'Request failed' }, { message: 'Request failed' }, 'Request failed'],
    ['failure that carries ok', { success: false, ok: true, status: 200 },
      { ok: true, status: 200 }, undefined, 'null'],
    ['object data', { ok: true, status: 200, data: { a: 1 } }, { ok: true }, { a: 1 }, '{"a":1}'],
    ['text data', { ok: true, data: 'plain' }, { ok: true }, 'plain', 'plain'],
    ['text field wins', { ok: true, data: { a: 1 }, text: 'raw' }, { ok: true }, { a: 1 }, 'raw'],
    ['neither text nor data', { ok: true, status: 204 }, { status: 204 }, undefined, 'null'],
  ];
  it.each(cases)('wraps %s', async (_name, reply, fields, json, body) => {
    for (const member of ['requestMihomoAPI', 'proxyFetch', 'fetchWithProxy']) {
      const api = loadBridge(new FakeShell({ reply: () => reply }));
      const wrapped = await api[member]({});
      expect(wrapped).toMatchObject(fields);
      await expect(wrapped.json()).resolves.toEqual(json);
      await expect(text(wrapped)).resolves.toBe(body);
    }
  });

  it('passes replies that are not objects through unchanged', async () => {
    const api = loadBridge(new FakeShell({ reply: () => 'just text' }));
    await expect(api.proxyFetch('x')).resolves.toBe('just text');
  });
});
