// The conversation loop: request messages, previews, titles, the round limit, the
// one-change-per-resource rule and stopping.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  buildPreview,
  sendMessage,
  titleFor,
  toApiMessages,
  type LoopDeps,
} from '../lib/ai/conversation';
import { ASSISTANT_SYSTEM_PROMPT } from '../lib/ai/prompt';
import { resetAiStoreForTests, useAiStore, type AiMessage } from '../lib/ai/store';
import type { StreamEvent } from '../lib/ai/wire';
import { i18n } from '../lib/i18n';

/* eslint-disable @typescript-eslint/no-explicit-any */
beforeEach(async () => {
  await i18n.changeLanguage('zh-CN');
  localStorage.clear();
  resetAiStoreForTests();
  useAiStore.getState().addApiConfig({
    id: 'c',
    alias: '',
    format: 'openai',
    apiKey: 'k',
    baseUrl: 'http://h',
    model: 'm',
    compatMode: false,
    active: true,
  });
});
afterEach(async () => {
  resetAiStoreForTests();
  await i18n.changeLanguage('en-US');
});

// Scripted model turns; each entry is the events of one request.
function deps(turns: StreamEvent[][] | ((n: number) => StreamEvent[]), execute?: LoopDeps['execute']) {
  const requests: any[] = [];
  const executed: Array<[string, any]> = [];
  const d: LoopDeps = {
    stream: (_config, messages) => {
      requests.push(messages);
      const n = requests.length - 1;
      const events = typeof turns === 'function' ? turns(n) : (turns[n] ?? []);
      return (async function* () {
        yield* events;
      })();
    },
    execute:
      execute ??
      (async (name, args) => {
        executed.push([name, args]);
        return { success: true, content: `${name} ok` };
      }),
    core: () => ({}),
    yieldTurn: () => Promise.resolve(),
  };
  return { d, requests, executed };
}
const call = (id: string, name: string, args: object): StreamEvent => ({
  type: 'tool_call_done',
  toolCall: { id, name, arguments: JSON.stringify(args) },
});
const messages = () => useAiStore.getState().getCurrentMessages();

describe('request messages', () => {
  it('open with the system prompt and drop calls that never got a result', () => {
    const history: AiMessage[] = [
      { id: '1', role: 'user', content: 'q', timestamp: 0 },
      {
        id: '2',
        role: 'assistant',
        content: '',
        timestamp: 0,
        toolCalls: [
          { id: 'a', name: 'query_traffic', arguments: '{}', status: 'completed' },
          { id: 'b', name: 'query_traffic', arguments: '{}', status: 'failed' },
        ],
      },
      { id: '3', role: 'tool', content: 'r', toolCallId: 'a', timestamp: 0 },
      { id: '4', role: 'assistant', content: 'x', timestamp: 0, toolCalls: [{ id: 'c', name: 'n', arguments: '{}', status: 'failed' }] },
    ];
    expect(toApiMessages(history)).toEqual([
      { role: 'system', content: ASSISTANT_SYSTEM_PROMPT },
      { role: 'user', content: 'q' },
      { role: 'assistant', content: '', tool_calls: [{ id: 'a', name: 'query_traffic', arguments: '{}' }] },
      { role: 'tool', content: 'r', tool_call_id: 'a' },
      { role: 'assistant', content: 'x' },
    ]);
    expect(ASSISTANT_SYSTEM_PROMPT.startsWith('You are Quorvi AI Assistant, helping users manage their proxy service and configuration.')).toBe(true);
  });
});

describe('previews and titles', () => {
  it.each([
    ['edit_config', { old_string: 'a: 1\nb: 2', new_string: 'a: 3' }, '@@ edit_config mode=replace\n- a: 1\n- b: 2\n+ a: 3'],
    ['edit_config', { old_string: 'a: 1', new_string: '' }, '@@ edit_config mode=replace\n- a: 1\n+ (deleted)'],
    ['edit_config', { mode: 'insert_before', anchor: 'r', insert: 'x\ny' }, '@@ edit_config mode=insert_before\n+ x\n+ y\n  r'],
    ['edit_override', { mode: 'insert_after', anchor: 'r', insert: 'x' }, '@@ edit_override mode=insert_after\n  r\n+ x'],
    ['edit_config', { anchor: 'r' }, undefined],
    ['query_traffic', { old_string: 'a', new_string: 'b' }, undefined],
  ])('%s %j', (name, args, preview) => {
    expect(buildPreview(name, JSON.stringify(args))).toBe(preview);
  });

  it('an unparsable argument text has no preview; titles cut at 30 characters', () => {
    expect(buildPreview('edit_config', '{bad')).toBeUndefined();
    expect(titleFor('x'.repeat(31))).toBe(`${'x'.repeat(30)}...`);
    expect(titleFor('x'.repeat(30))).toBe('x'.repeat(30));
  });
});

describe('loop', () => {
  it('runs a tool round and hands the result back to the model', async () => {
    const { d, requests } = deps([
      [call('c1', 'switch_proxy', { group_name: 'PROXY', proxy_name: 'JP-01' }), { type: 'done' }],
      [{ type: 'text', content: '好' }, { type: 'done' }],
    ]);
    expect(await sendMessage('  切换  ', d)).toBe('sent');
    expect(requests).toHaveLength(2);
    expect(requests[1].slice(2)).toEqual([
      { role: 'assistant', content: '', tool_calls: [{ id: 'c1', name: 'switch_proxy', arguments: '{"group_name":"PROXY","proxy_name":"JP-01"}' }] },
      { role: 'tool', content: 'switch_proxy ok', tool_call_id: 'c1' },
    ]);
    const all = messages();
    expect(all.map((m) => m.role)).toEqual(['user', 'assistant', 'tool', 'assistant']);
    expect(all[1].toolCalls![0]).toMatchObject({ status: 'completed', result: 'switch_proxy ok' });
    expect(all[3].content).toBe('好');
    const conversation = useAiStore.getState().conversations[0];
    expect(conversation.title).toBe('切换');
    expect(useAiStore.getState().isStreaming).toBe(false);
  });

  it('stops after the tenth request with the limit message', async () => {
    const { d, requests } = deps(() => [call(`c${Math.random()}`, 'query_traffic', {})]);
    await sendMessage('go', d);
    expect(requests).toHaveLength(10);
    expect(messages().at(-1)!.content).toBe('⚠️ 工具调用轮次已达上限，已停止继续执行。');
  });

  it('runs one change per resource in a turn; a failed first change does not block the second', async () => {
    const { d, executed } = deps([
      [
        call('a', 'edit_config', { old_string: 'x', new_string: 'y' }),
        call('b', 'edit_config', { old_string: 'p', new_string: 'q' }),
        call('c', 'edit_override', { id: 'o1', old_string: 'x', new_string: 'y' }),
        call('d', 'edit_override', { id: 'o2', old_string: 'x', new_string: 'y' }),
      ],
    ]);
    await sendMessage('edit', d);
    expect(executed.map(([name, args]) => `${name}:${args.id ?? args.old_string}`)).toEqual(['edit_config:x', 'edit_override:o1', 'edit_override:o2']);
    const calls = messages()[1].toolCalls!;
    expect(calls[1]).toMatchObject({ status: 'completed', result: '已跳过' });
    expect(calls[0].preview).toBe('@@ edit_config mode=replace\n- x\n+ y');
    expect(messages().find((m) => m.toolCallId === 'b')!.content).toBe('已跳过：该资源已在本轮被修改，请重新读取后再次编辑');

    resetAiStoreForTests();
    useAiStore.setState({ apiConfigs: [{ id: 'c', alias: '', format: 'openai', apiKey: 'k', baseUrl: '', model: 'm', compatMode: false, active: true }] });
    let first = true;
    const second = deps(
      [[call('a', 'edit_config', { old_string: 'x', new_string: 'y' }), call('b', 'edit_config', { old_string: 'x', new_string: 'y' })]],
      async () => {
        const success = !first;
        first = false;
        return { success, content: success ? 'ok' : 'no' };
      },
    );
    await sendMessage('edit', second.d);
    expect(messages()[1].toolCalls!.map((c) => c.status)).toEqual(['failed', 'completed']);
    expect(messages()[1].toolCalls![1].result).toBe('ok');
  });

  it('a thrown tool answers the model with its error as JSON', async () => {
    const { d } = deps([[call('a', 'query_traffic', {})]], async () => {
      throw new Error('boom');
    });
    await sendMessage('q', d);
    expect(messages().find((m) => m.role === 'tool')!.content).toBe('{"error":"boom"}');
  });

  it('stopping during a tool batch marks the rest aborted and sends nothing more', async () => {
    const { d, requests } = deps([[call('a', 'query_traffic', {}), call('b', 'query_traffic', {})]], async () => {
      useAiStore.getState().stopGeneration();
      return { success: true, content: 'ok' };
    });
    await sendMessage('q', d);
    expect(requests).toHaveLength(1);
    expect(messages()[1].toolCalls!.map((c) => [c.status, c.result])).toEqual([
      ['completed', 'ok'],
      ['failed', '已中止'],
    ]);
    expect(toApiMessages(messages())[2].tool_calls).toEqual([{ id: 'a', name: 'query_traffic', arguments: '{}' }]);
  });

  it('a failed request adds the error message and the conversation can go on', async () => {
    const d: LoopDeps = {
      ...deps([]).d,
      stream: () =>
        (async function* (): AsyncGenerator<StreamEvent> {
          yield { type: 'text', content: 'part' };
          throw new Error('API error 401: bad key');
        })(),
    };
    await sendMessage('q', d);
    expect(messages().map((m) => m.content)).toEqual(['q', 'part', '错误: API error 401: bad key']);
    const { d: again } = deps([[{ type: 'text', content: 'fine' }]]);
    await sendMessage('again', again);
    expect(messages().at(-1)!.content).toBe('fine');
  });

  it('a request refused before any answer leaves only the error, no empty answer', async () => {
    const d: LoopDeps = {
      ...deps([]).d,
      stream: () =>
        (async function* (): AsyncGenerator<StreamEvent> {
          throw new Error('API error 401: bad key');
        })(),
    };
    await sendMessage('q', d);
    expect(messages().map((m) => [m.role, m.content])).toEqual([
      ['user', 'q'],
      ['assistant', '错误: API error 401: bad key'],
    ]);
  });

  it('without an active configuration nothing is sent', async () => {
    useAiStore.getState().deleteApiConfig('c');
    const { d, requests } = deps([]);
    expect(await sendMessage('q', d)).toBe('no-config');
    expect(requests).toHaveLength(0);
    expect(messages()).toEqual([]);
  });
});
