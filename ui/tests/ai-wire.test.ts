// The AI wire formats: addresses, bodies, both stream readers, the compatibility mode,
// the relayed stream and the connection test, against a fake bridge.
import { afterEach, describe, expect, it } from 'vitest';
import type { AiApiConfig } from '../lib/ai/store';
import {
  chatAddress,
  chatRequest,
  claudeBody,
  compatToolPrompt,
  extractCompatToolCalls,
  openAiBody,
  parseClaudeStream,
  parseOpenAiStream,
  readLines,
  streamChat,
  testAiConnection,
  type RequestMessage,
  type StreamEvent,
  type ToolDefinition,
} from '../lib/ai/wire';

/* eslint-disable @typescript-eslint/no-explicit-any */
const enc = new TextEncoder();

async function* chunks(...parts: Array<string | Uint8Array>): AsyncGenerator<Uint8Array> {
  for (const part of parts) yield typeof part === 'string' ? enc.encode(part) : part;
}
async function* lineSource(lines: string[]): AsyncGenerator<string> {
  yield* lines;
}
async function collect<T>(source: AsyncIterable<T>): Promise<T[]> {
  const out: T[] = [];
  for await (const item of source) out.push(item);
  return out;
}

const config = (fields: Partial<AiApiConfig> = {}): AiApiConfig => ({
  id: 'c',
  alias: '',
  format: 'openai',
  apiKey: 'k',
  baseUrl: 'http://h/v1',
  model: 'm1',
  compatMode: false,
  active: true,
  ...fields,
});

const TOOLS: ToolDefinition[] = [
  { name: 'query_traffic', description: 'd1', parameters: { type: 'object', properties: {} } },
  { name: 'switch_mode', description: 'd2', parameters: { type: 'object', properties: { mode: { type: 'string' } } } },
];

afterEach(() => {
  delete (window as any).vindrellAPI;
});

describe('reading lines', () => {
  it('joins a line split inside a multi-byte character and skips blank lines', async () => {
    const bytes = enc.encode('data: 你好\n\n  \ndata: x\r\nlast');
    const cut = bytes.indexOf(0xe4) + 1; // inside the first character
    const lines = await collect(readLines(chunks(bytes.slice(0, cut), bytes.slice(cut))));
    expect(lines).toEqual(['data: 你好', 'data: x', 'last']);
  });
});

describe('OpenAI stream', () => {
  const delta = (d: object, finish?: string) =>
    `data: ${JSON.stringify({ choices: [{ delta: d, ...(finish ? { finish_reason: finish } : {}) }] })}`;

  it.each<[string, string[], StreamEvent[]]>([
    [
      'text and thinking; "data:" without the blank and bad JSON are skipped',
      [delta({ content: 'a' }), 'data:{"choices":[{"delta":{"content":"no"}}]}', 'data: {bad', delta({ reasoning_content: 'r' }), 'data: [DONE]'],
      [{ type: 'text', content: 'a' }, { type: 'thinking', content: 'r' }, { type: 'done' }],
    ],
    [
      'a call split over deltas, flushed once on its finish reason',
      [
        delta({ tool_calls: [{ index: 0, id: 'c1', function: { name: 'switch_proxy', arguments: '' } }] }),
        delta({ tool_calls: [{ index: 0, function: { arguments: '{"group_name":' } }] }),
        delta({ tool_calls: [{ index: 0, function: { arguments: '"PROXY","proxy_name":' } }] }),
        delta({ tool_calls: [{ index: 0, function: { arguments: '"JP-01"}' } }] }),
        delta({}, 'tool_calls'),
        'data: [DONE]',
      ],
      [
        { type: 'tool_call_done', toolCall: { id: 'c1', name: 'switch_proxy', arguments: '{"group_name":"PROXY","proxy_name":"JP-01"}' } },
        { type: 'done' },
      ],
    ],
    [
      'calls with indexes 1 and 0 come out as 0, 1',
      [
        delta({ tool_calls: [{ index: 1, id: 'b', function: { name: 'n1', arguments: '{}' } }] }),
        delta({ tool_calls: [{ index: 0, id: 'a', function: { name: 'n0', arguments: '{}' } }] }),
        'data: [DONE]',
      ],
      [
        { type: 'tool_call_done', toolCall: { id: 'a', name: 'n0', arguments: '{}' } },
        { type: 'tool_call_done', toolCall: { id: 'b', name: 'n1', arguments: '{}' } },
        { type: 'done' },
      ],
    ],
    [
      'a stream that just ends yields no calls',
      [delta({ tool_calls: [{ index: 0, id: 'a', function: { name: 'n0', arguments: '{}' } }] })],
      [],
    ],
  ])('%s', async (_name, lines, expected) => {
    expect(await collect(parseOpenAiStream(lineSource(lines)))).toEqual(expected);
  });
});

describe('Claude stream', () => {
  const data = (value: object) => `data: ${JSON.stringify(value)}`;
  it('joins input pieces into one call, reports usage and errors, and stops at message_stop', async () => {
    const events = await collect(
      parseClaudeStream(
        lineSource([
          data({ type: 'content_block_delta', delta: { type: 'text_delta', text: 'hi' } }),
          data({ type: 'content_block_delta', delta: { type: 'thinking_delta', thinking: 'th' } }),
          data({ type: 'content_block_start', content_block: { type: 'tool_use', id: 't1', name: 'query_proxies' } }),
          data({ type: 'content_block_delta', delta: { type: 'input_json_delta', partial_json: '{"group_name"' } }),
          data({ type: 'content_block_delta', delta: { type: 'input_json_delta', partial_json: ':"PROXY"}' } }),
          'event: content_block_stop',
          data({ type: 'message_delta', usage: { output_tokens: 5 } }),
          data({ type: 'error' }),
          data({ type: 'content_block_start', content_block: { type: 'tool_use', id: 't2', name: 'x' } }),
          'event: content_block_stop',
          'event: message_stop',
          data({ type: 'content_block_delta', delta: { type: 'text_delta', text: 'late' } }),
        ]),
      ),
    );
    expect(events).toEqual([
      { type: 'text', content: 'hi' },
      { type: 'thinking', content: 'th' },
      { type: 'tool_call_done', toolCall: { id: 't1', name: 'query_proxies', arguments: '{"group_name":"PROXY"}' } },
      { type: 'done', usage: { inputTokens: 0, outputTokens: 5 } },
      { type: 'error', error: 'Unknown error' },
      { type: 'tool_call_done', toolCall: { id: 't2', name: 'x', arguments: '' } },
      { type: 'done' },
    ]);
  });
});

describe('requests', () => {
  it.each([
    ['openai', 'http://h/v1///', 'http://h/v1/chat/completions'],
    ['openai', 'http://h/v1/chat/completions/', 'http://h/v1/chat/completions'],
    ['claude', 'http://h//', 'http://h/v1/messages'],
  ] as const)('%s base %s asks %s', (format, baseUrl, address) => {
    expect(chatAddress({ format, baseUrl })).toBe(address);
  });

  const messages: RequestMessage[] = [
    { role: 'system', content: 'S1' },
    { role: 'system', content: 'S2' },
    { role: 'user', content: 'u' },
    { role: 'assistant', content: 'a', tool_calls: [{ id: 'c1', name: 'switch_mode', arguments: '{"mode":"rule"}' }, { id: 'c2', name: 'query_traffic', arguments: 'bad' }] },
    { role: 'tool', content: 'r1', tool_call_id: 'c1' },
    { role: 'tool', content: 'r2', tool_call_id: 'c2' },
  ];

  it('writes the OpenAI body with its keys in order', () => {
    const body = openAiBody('m1', messages, TOOLS, false);
    expect(Object.keys(body)).toEqual(['model', 'messages', 'stream', 'tools']);
    expect((body.messages as any[])[3]).toEqual({
      role: 'assistant',
      content: 'a',
      tool_calls: [
        { id: 'c1', type: 'function', function: { name: 'switch_mode', arguments: '{"mode":"rule"}' } },
        { id: 'c2', type: 'function', function: { name: 'query_traffic', arguments: 'bad' } },
      ],
    });
    expect((body.messages as any[])[4]).toEqual({ role: 'tool', content: 'r1', tool_call_id: 'c1' });
    expect((body.tools as any[])[1]).toEqual({ type: 'function', function: TOOLS[1] });
    expect('tools' in openAiBody('m1', messages, [], false)).toBe(false);
  });

  it('writes the Claude body with one system text and tool results as user blocks', () => {
    const body = claudeBody('m1', messages, TOOLS, false);
    expect(body.system).toBe('S1\nS2');
    expect(body.max_tokens).toBe(8192);
    expect(body.messages).toEqual([
      { role: 'user', content: 'u' },
      {
        role: 'assistant',
        content: [
          { type: 'text', text: 'a' },
          { type: 'tool_use', id: 'c1', name: 'switch_mode', input: { mode: 'rule' } },
          { type: 'tool_use', id: 'c2', name: 'query_traffic', input: {} },
        ],
      },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'c1', content: 'r1' }] },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'c2', content: 'r2' }] },
    ]);
    expect((body.tools as any[])[1]).toEqual({ name: 'switch_mode', description: 'd2', input_schema: TOOLS[1].parameters });
    expect('system' in claudeBody('m1', [{ role: 'user', content: 'u' }], [], false)).toBe(false);
  });

  it('offers the tools in the prompt in compatibility mode', () => {
    const request = chatRequest(config({ compatMode: true }), messages, TOOLS);
    const body = request.body as any;
    expect('tools' in body).toBe(false);
    expect(body.messages.map((m: any) => m.role).slice(0, 4)).toEqual(['system', 'system', 'system', 'user']);
    expect(body.messages[2].content).toBe(compatToolPrompt(TOOLS));
    expect(body.messages[2].content.startsWith('You have access to the following tools. To use a tool, respond with:\n<tool_call>\n')).toBe(true);
    expect(body.messages[2].content).toContain('<tool>\n{\n  "name": "query_traffic",');
    expect(request.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer k' });
    expect(chatRequest(config({ format: 'claude' }), [], []).headers).toEqual({
      'Content-Type': 'application/json',
      'x-api-key': 'k',
      'anthropic-version': '2023-06-01',
    });
  });
});

describe('compatibility tool calls', () => {
  it('reads two well-formed blocks and skips a malformed one', () => {
    let n = 0;
    const text =
      'ok <tool_call>\n{"name": "query_traffic", "arguments": {}}\n</tool_call>' +
      '<tool_call>{"name": "broken", </tool_call>' +
      '<tool_call> {"name":"switch_mode","parameters":{"mode":"rule"}} </tool_call>';
    expect(extractCompatToolCalls(text, () => `id${n++}`)).toEqual([
      { id: 'id0', name: 'query_traffic', arguments: '{}' },
      { id: 'id1', name: 'switch_mode', arguments: '{"mode":"rule"}' },
    ]);
    expect(extractCompatToolCalls('no blocks')).toEqual([]);
  });
});

// A relay that records calls and lets the test feed events.
function fakeRelay(answer: any = { ok: true, status: 200 }) {
  const listeners: Record<string, Set<(...a: any[]) => void>> = { chunk: new Set(), end: new Set(), error: new Set() };
  const calls: any[] = [];
  const sub = (kind: string) => (cb: (...a: any[]) => void) => {
    listeners[kind].add(cb);
    return () => listeners[kind].delete(cb);
  };
  const api: any = {
    onAiProxyStreamChunk: sub('chunk'),
    onAiProxyStreamEnd: sub('end'),
    onAiProxyStreamError: sub('error'),
    aiProxyStreamStart: async (options: any) => {
      calls.push(['start', options, Object.values(listeners).map((s) => s.size)]);
      return typeof answer === 'function' ? answer(options) : answer;
    },
    aiProxyStreamAbort: async (id: string) => {
      calls.push(['abort', id]);
      return { aborted: true, success: true };
    },
  };
  (window as any).vindrellAPI = api;
  const emit = (kind: string, ...args: any[]) => [...listeners[kind]].forEach((cb) => cb(...args));
  return { api, calls, emit, listeners };
}

describe('relayed stream', () => {
  it('subscribes before starting, keeps to its own id and ends its subscriptions', async () => {
    const relay = fakeRelay((options: any) => {
      setTimeout(() => {
        relay.emit('chunk', 'other', enc.encode('data: {"choices":[{"delta":{"content":"X"}}]}\n'));
        relay.emit('chunk', options.requestId, enc.encode('data: {"choices":[{"delta":{"content":"好"}}]}\n'));
        relay.emit('end', options.requestId);
      }, 0);
      return { ok: true, status: 200 };
    });
    const events = await collect(streamChat(config(), [{ role: 'user', content: 'q' }], []));
    expect(events).toEqual([{ type: 'text', content: '好' }]);
    const [, options, counts] = relay.calls[0];
    expect(counts).toEqual([1, 1, 1]);
    expect(options).toMatchObject({ url: 'http://h/v1/chat/completions', method: 'POST', timeout: 60000 });
    expect(options.requestId).toMatch(/^s_\d+_[0-9a-z]{6}$/);
    expect(JSON.parse(options.body).stream).toBe(true);
    expect(Object.values(relay.listeners).map((s) => s.size)).toEqual([0, 0, 0]);
  });

  // Pieces that come while the page is busy are read together: a character or a line
  // split between them, and a tool call written into the text, still read whole.
  it.each([
    [false, []],
    [true, [{ name: 'query_traffic', arguments: '{}' }]],
  ])('reads pieces that came together as one stream (compatibility mode %s)', async (compatMode, calls) => {
    const answer =
      'data: {"choices":[{"delta":{"content":"流式"}}]}\n\n' +
      'data: {"choices":[{"delta":{"content":"<tool_call>{\\"name\\": \\"query_traffic\\"}"}}]}\n\n' +
      'data: {"choices":[{"delta":{"content":"</tool_call>测试"}}]}\n\n' +
      'data: [DONE]\n\n';
    const bytes = enc.encode(answer);
    const relay = fakeRelay((options: any) => {
      setTimeout(() => {
        // one byte a piece: every character and line is split, all in one batch
        for (const b of bytes) relay.emit('chunk', options.requestId, Uint8Array.of(b));
        relay.emit('end', options.requestId);
      }, 0);
      return { ok: true, status: 200 };
    });
    const events = await collect(streamChat(config({ compatMode }), [{ role: 'user', content: 'q' }], []));
    const text = events.map((e) => (e.type === 'text' ? e.content : '')).join('');
    expect(text).toBe('流式<tool_call>{"name": "query_traffic"}</tool_call>测试');
    const found = events.flatMap((e) => (e.type === 'tool_call_done' ? [e.toolCall] : []));
    expect(found.map(({ name, arguments: a }) => ({ name, arguments: a }))).toEqual(calls);
    expect(events.filter((e) => e.type === 'done')).toHaveLength(1);
    expect(relay.listeners.chunk.size).toBe(0);
  });

  it('fails with the service status and body, and with the relay error text', async () => {
    fakeRelay({ ok: false, status: 401, errorBody: 'bad key' });
    await expect(collect(streamChat(config(), [], []))).rejects.toThrow('API error 401: bad key');
    const relay = fakeRelay((options: any) => {
      setTimeout(() => relay.emit('error', options.requestId, '流响应超时'), 0);
      return { ok: true, status: 200 };
    });
    await expect(collect(streamChat(config(), [], []))).rejects.toThrow('流响应超时');
  });

  it('an abort ends the sequence quietly and tells the relay', async () => {
    const controller = new AbortController();
    const relay = fakeRelay((options: any) => {
      setTimeout(() => {
        relay.emit('chunk', options.requestId, enc.encode('data: {"choices":[{"delta":{"content":"a"}}]}\n'));
        setTimeout(() => controller.abort(), 0);
      }, 0);
      return { ok: true, status: 200 };
    });
    const events = await collect(streamChat(config(), [], [], controller.signal));
    expect(events).toEqual([{ type: 'text', content: 'a' }]);
    expect(relay.calls[1]).toEqual(['abort', relay.calls[0][1].requestId]);
  });
});

describe('connection test', () => {
  it.each([
    [config({ baseUrl: 'http://h/v1/chat/completions/' }), { ok: true, status: 200 }, { success: true }, 'http://h/v1/models', 'GET'],
    [config(), { ok: false, status: 401, body: 'no' }, { success: false, error: '401' }, 'http://h/v1/models', 'GET'],
    [config({ format: 'claude', baseUrl: 'http://h/' }), { ok: false, status: 400, body: 'bad' }, { success: false, error: '400 bad' }, 'http://h/v1/messages', 'POST'],
  ])('asks the right address and reads the reply (%#)', async (cfg, reply, expected, url, method) => {
    const asked: any[] = [];
    (window as any).vindrellAPI = { aiProxyFetch: async (o: any) => (asked.push(o), reply) };
    expect(await testAiConnection(cfg)).toEqual(expected);
    expect(asked[0]).toMatchObject({ url, method, timeout: cfg.format === 'claude' ? 15000 : 10000 });
    if (cfg.format === 'claude') {
      expect(asked[0].body).toBe('{"model":"m1","max_tokens":1,"messages":[{"role":"user","content":"hi"}]}');
    }
  });

  it('turns a thrown relay failure into its text', async () => {
    (window as any).vindrellAPI = {
      aiProxyFetch: async () => {
        throw new Error('refused');
      },
    };
    expect(await testAiConnection(config())).toEqual({ success: false, error: 'refused' });
  });
});
