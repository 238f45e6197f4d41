// The assistant's store: the settings record, restore and sync with the newer-wins
// marker, keys kept out of the browser copy, and the store operations.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  browserCopy,
  buildRecord,
  configsFromRecord,
  MARKER_KEY,
  mergeKeys,
  parseBrowserCopy,
  resetAiStoreForTests,
  restoreAiSettings,
  STORE_KEY,
  syncAiSettings,
  useAiStore,
  type AiApiConfig,
} from '../lib/ai/store';

/* eslint-disable @typescript-eslint/no-explicit-any */
const cfg = (id: string, fields: Partial<AiApiConfig> = {}): AiApiConfig => ({
  id,
  alias: '',
  format: 'openai',
  apiKey: `key-${id}`,
  baseUrl: 'http://h',
  model: 'm',
  compatMode: false,
  active: false,
  ...fields,
});

// A bridge holding one settings value.
function fakeSettings(initial: any = null, setReply: () => any = () => ({ success: true })) {
  const state = { value: initial, writes: [] as any[] };
  (window as any).vindrellAPI = {
    getSetting: async (key: string) => ({ success: true, value: key === 'ai_assistant_settings' ? state.value : null }),
    setSetting: async (_key: string, value: any) => {
      const reply = setReply();
      if (reply instanceof Error) throw reply;
      state.writes.push(value);
      if (reply?.success !== false) state.value = value;
      return reply;
    },
  };
  return state;
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetAiStoreForTests();
});
afterEach(() => {
  vi.useRealTimers();
  delete (window as any).vindrellAPI;
});

describe('record', () => {
  it('is built from the state with the active configuration and at least one retry', () => {
    const record = buildRecord(
      { apiConfigs: [cfg('a'), cfg('b', { format: 'claude', active: true, compatMode: true })], settings: { autoRetry: false, maxRetries: 0 } },
      42,
    );
    expect(record).toEqual({
      updatedAt: 42,
      apiProvider: 'claude',
      activeConfigId: 'b',
      configs: [
        { id: 'a', alias: '', provider: 'openai', apiKey: 'key-a', baseUrl: 'http://h', model: 'm', toolCallCompatMode: false, active: false },
        { id: 'b', alias: '', provider: 'claude', apiKey: 'key-b', baseUrl: 'http://h', model: 'm', toolCallCompatMode: true, active: true },
      ],
      autoRetryEnabled: false,
      retryCount: 1,
      autoScrollEnabled: true,
    });
    expect(buildRecord({ apiConfigs: [], settings: { autoRetry: true, maxRetries: 2 } }, 1)).toMatchObject({
      apiProvider: 'openai',
      activeConfigId: null,
    });
  });

  it.each([
    [{ retryCount: 0 }, 2],
    [{}, 2],
    [{ retryCount: -3 }, 1],
    [{ retryCount: '5' }, 5],
  ])('reads retry count %j as %d', (fields, expected) => {
    expect(configsFromRecord({ configs: [], ...fields }, 1).settings.maxRetries).toBe(expected);
  });

  it('activates by activeConfigId, else the first; reads malformed entries with defaults', () => {
    const byId = configsFromRecord({ activeConfigId: 'b', configs: [{ id: 'a' }, { id: 'b', active: false }] }, 7);
    expect(byId.apiConfigs.map((c) => c.active)).toEqual([false, true]);
    const first = configsFromRecord({ configs: [{ id: 'a', model: 'mm' }, 5, { provider: 'claude' }] }, 7);
    expect(first.apiConfigs.map((c) => c.active)).toEqual([true, false, false]);
    expect(first.apiConfigs[0].alias).toBe('mm');
    expect(first.apiConfigs[2]).toMatchObject({ format: 'claude', apiKey: '' });
    // two entries without an id never share one
    expect(first.apiConfigs[1].id).toBe('cfg_7');
    expect(first.apiConfigs[2].id).toMatch(/^cfg_7_[0-9a-z]{6}$/);
    const twice = configsFromRecord({ activeConfigId: 'x', configs: [{ id: 'x' }, { id: 'x' }] }, 7);
    expect(new Set(twice.apiConfigs.map((c) => c.id)).size).toBe(2);
    expect(twice.apiConfigs.map((c) => c.active)).toEqual([true, false]);
    expect(first.settings.autoRetry).toBe(true);
  });
});

describe('browser copy', () => {
  it('never holds a key; an older copy with keys is read with them', () => {
    useAiStore.setState({ apiConfigs: [cfg('a')] });
    const text = browserCopy(useAiStore.getState());
    expect(text).not.toContain('apiKey');
    expect(text).not.toContain('key-a');
    expect(parseBrowserCopy(JSON.stringify({ apiConfigs: [cfg('a', { apiKey: 'sk-old' })] })).apiConfigs[0].apiKey).toBe('sk-old');
    expect(parseBrowserCopy('{not json').conversations).toEqual([]);
  });

  it('takes keys from the record entry with the same id', () => {
    const merged = mergeKeys([cfg('a', { apiKey: '' }), cfg('b', { apiKey: 'sk-old' })], {
      configs: [{ id: 'a', apiKey: 'sk-rec' }, { id: 'c', apiKey: 'x' }],
    });
    expect(merged.map((c) => c.apiKey)).toEqual(['sk-rec', 'sk-old']);
  });
});

describe('sync and restore', () => {
  it('writes the record once per change and moves the marker; a refusal leaves both', async () => {
    let refuse = false;
    const stored = fakeSettings(null, () => (refuse ? new Error('disk full') : { success: true }));
    useAiStore.setState({ apiConfigs: [cfg('a', { active: true })] });
    await syncAiSettings(false);
    await syncAiSettings(false);
    expect(stored.writes).toHaveLength(1);
    const marker = localStorage.getItem(MARKER_KEY);
    expect(marker).toBe(String(stored.writes[0].updatedAt));
    refuse = true;
    useAiStore.getState().updateApiConfig('a', { model: 'm2' });
    await vi.runAllTimersAsync();
    await syncAiSettings(false);
    expect(stored.writes).toHaveLength(1);
    refuse = false;
    vi.setSystemTime(Date.now() + 1000);
    await syncAiSettings(false);
    expect(stored.writes).toHaveLength(2);
    expect(stored.writes[1].configs[0].model).toBe('m2');
    expect(localStorage.getItem(MARKER_KEY)).not.toBe(marker);
    expect(localStorage.getItem(STORE_KEY)).not.toContain('key-a');
  });

  it('adopts only a record newer than the marker unless forced, keeping conversations', async () => {
    fakeSettings({ updatedAt: 100, configs: [{ id: 'r', provider: 'claude', apiKey: 'sk-r' }] });
    useAiStore.setState({
      apiConfigs: [cfg('local')],
      conversations: [{ id: 'conv', title: 't', messages: [], createdAt: 0, updatedAt: 0 }],
    });
    localStorage.setItem(MARKER_KEY, '100');
    expect(await restoreAiSettings(false)).toBe(false);
    expect(useAiStore.getState().apiConfigs[0].id).toBe('local');
    localStorage.setItem(MARKER_KEY, '99');
    expect(await restoreAiSettings(false)).toBe(true);
    expect(useAiStore.getState().apiConfigs).toEqual([
      { id: 'r', alias: '', format: 'claude', apiKey: 'sk-r', baseUrl: '', model: '', compatMode: false, active: true },
    ]);
    expect(useAiStore.getState().conversations).toHaveLength(1);
    localStorage.setItem(MARKER_KEY, '1000');
    expect(await restoreAiSettings(true)).toBe(true);
  });

  it('answers false without the bridge or without a record list', async () => {
    expect(await restoreAiSettings(true)).toBe(false);
    fakeSettings({ updatedAt: 5, configs: 'nope' });
    expect(await restoreAiSettings(true)).toBe(false);
  });
});

describe('operations', () => {
  it('adding a message without a current conversation creates one; saves are debounced', async () => {
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    useAiStore.getState().addMessage({ id: 'm1', role: 'user', content: 'hi', timestamp: 1 });
    useAiStore.getState().updateMessage('m1', { content: 'hi!' });
    const state = useAiStore.getState();
    expect(state.conversations).toHaveLength(1);
    expect(state.currentConversationId).toBe(state.conversations[0].id);
    expect(state.conversations[0].id).toMatch(/^conv_\d+_[0-9a-z]{6}$/);
    expect(setItem).not.toHaveBeenCalledWith(STORE_KEY, expect.anything());
    await vi.advanceTimersByTimeAsync(500);
    expect(setItem.mock.calls.filter(([k]) => k === STORE_KEY)).toHaveLength(1);
    useAiStore.getState().updateMessage('m1', { content: 'x' });
    useAiStore.getState().setStreaming(false);
    expect(setItem.mock.calls.filter(([k]) => k === STORE_KEY)).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(setItem.mock.calls.filter(([k]) => k === STORE_KEY)).toHaveLength(2);
    setItem.mockRestore();
  });

  it('deleting the active configuration leaves none active; deleting the current conversation moves on', () => {
    const s = useAiStore.getState();
    s.addApiConfig(cfg('a'));
    s.addApiConfig(cfg('b'));
    s.setActiveConfig('b');
    expect(useAiStore.getState().getActiveConfig()?.id).toBe('b');
    useAiStore.getState().deleteApiConfig('b');
    expect(useAiStore.getState().getActiveConfig()).toBeNull();
    const first = s.createConversation();
    const second = s.createConversation();
    useAiStore.getState().deleteConversation(second);
    expect(useAiStore.getState().currentConversationId).toBe(first);
  });

  it('stopGeneration aborts the request in flight', () => {
    const controller = new AbortController();
    useAiStore.getState().setAbortController(controller);
    useAiStore.getState().setStreaming(true);
    useAiStore.getState().stopGeneration();
    expect(controller.signal.aborted).toBe(true);
    expect(useAiStore.getState()).toMatchObject({ isStreaming: false, abortController: null });
  });
});
