// The two AI service formats: request bodies, addresses and headers, the server-sent
// event readers, the compatibility mode (tools offered in the prompt) and the transport,
// which goes through the back end's relay whenever the bridge offers it.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { bridge, isRecord } from '../bridge';
import { translateMessage } from '../i18n';
import { randomBase36, type AiApiConfig } from './store';

export const REQUEST_TIMEOUT_MS = 60000;
export const OPENAI_TEST_TIMEOUT_MS = 10000;
export const CLAUDE_TEST_TIMEOUT_MS = 15000;
export const CLAUDE_MAX_TOKENS = 8192;
export const ANTHROPIC_VERSION = '2023-06-01';

export interface ToolDefinition {
  name: string;
  description: string;
  parameters: Record<string, unknown>;
}

export interface WireToolCall {
  id: string;
  name: string;
  arguments: string;
}

export interface RequestMessage {
  role: 'system' | 'user' | 'assistant' | 'tool';
  content: string;
  tool_call_id?: string;
  tool_calls?: WireToolCall[];
  thinking?: string;
}

export type StreamEvent =
  | { type: 'text'; content: string }
  | { type: 'thinking'; content: string }
  | { type: 'tool_call_done'; toolCall: WireToolCall }
  | { type: 'done'; usage?: { inputTokens: number; outputTokens: number } }
  | { type: 'error'; error: string };

type WireConfig = Pick<AiApiConfig, 'format' | 'baseUrl' | 'apiKey' | 'model' | 'compatMode'>;

export const newRelayId = () => `s_${Date.now()}_${randomBase36()}`;
export const newCompatCallId = () => `compat_${Date.now()}_${randomBase36()}`;

export function trimBase(baseUrl: string): string {
  return baseUrl.replace(/\/+$/, '');
}

export function chatAddress(config: Pick<AiApiConfig, 'format' | 'baseUrl'>): string {
  const base = trimBase(config.baseUrl);
  if (config.format === 'claude') return `${base}/v1/messages`;
  return base.endsWith('/chat/completions') ? base : `${base}/chat/completions`;
}

export function chatHeaders(config: Pick<AiApiConfig, 'format' | 'apiKey'>): Record<string, string> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (config.format === 'claude') {
    headers['x-api-key'] = config.apiKey;
    headers['anthropic-version'] = ANTHROPIC_VERSION;
  } else {
    headers.Authorization = `Bearer ${config.apiKey}`;
  }
  return headers;
}

export const COMPAT_PREAMBLE =
  'You have access to the following tools. To use a tool, respond with:\n' +
  '<tool_call>\n' +
  '{"name": "tool_name", "arguments": {...}}\n' +
  '</tool_call>\n' +
  '\n' +
  'Available tools:\n';

export function compatToolPrompt(tools: ToolDefinition[]): string {
  const blocks = tools.map(
    (tool) =>
      `<tool>\n${JSON.stringify({ name: tool.name, description: tool.description, parameters: tool.parameters }, null, 2)}\n</tool>`,
  );
  return COMPAT_PREAMBLE + blocks.join('\n');
}

// In compatibility mode the tools travel as one more system message after the others.
export function withCompatPrompt(messages: RequestMessage[], tools: ToolDefinition[], compat: boolean): RequestMessage[] {
  if (!compat || tools.length === 0) return messages;
  return [
    ...messages.filter((m) => m.role === 'system'),
    { role: 'system', content: compatToolPrompt(tools) },
    ...messages.filter((m) => m.role !== 'system'),
  ];
}

export function openAiBody(model: string, messages: RequestMessage[], tools: ToolDefinition[], compat: boolean) {
  const body: Record<string, unknown> = {
    model,
    messages: messages.map((m) => {
      const out: Record<string, unknown> = { role: m.role, content: m.content };
      if (m.tool_call_id !== undefined) out.tool_call_id = m.tool_call_id;
      if (m.tool_calls && m.tool_calls.length > 0) {
        out.tool_calls = m.tool_calls.map((c) => ({
          id: c.id,
          type: 'function',
          function: { name: c.name, arguments: c.arguments },
        }));
      }
      return out;
    }),
    stream: true,
  };
  if (tools.length > 0 && !compat) {
    body.tools = tools.map((t) => ({
      type: 'function',
      function: { name: t.name, description: t.description, parameters: t.parameters },
    }));
  }
  return body;
}

function parsedOrEmpty(text: string): unknown {
  try {
    const value = JSON.parse(text);
    return value === undefined ? {} : value;
  } catch {
    return {};
  }
}

export function claudeBody(model: string, messages: RequestMessage[], tools: ToolDefinition[], compat: boolean) {
  const system = messages
    .filter((m) => m.role === 'system')
    .map((m) => m.content)
    .join('\n');
  const converted = messages
    .filter((m) => m.role !== 'system')
    .map((m) => {
      if (m.role === 'tool') {
        return { role: 'user', content: [{ type: 'tool_result', tool_use_id: m.tool_call_id, content: m.content }] };
      }
      if (m.role === 'assistant' && m.tool_calls && m.tool_calls.length > 0) {
        const content: unknown[] = [];
        if (m.content) content.push({ type: 'text', text: m.content });
        for (const c of m.tool_calls) content.push({ type: 'tool_use', id: c.id, name: c.name, input: parsedOrEmpty(c.arguments) });
        return { role: 'assistant', content };
      }
      return { role: m.role, content: m.content };
    });
  const body: Record<string, unknown> = { model, messages: converted, max_tokens: CLAUDE_MAX_TOKENS, stream: true };
  if (system) body.system = system;
  if (tools.length > 0 && !compat) {
    body.tools = tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.parameters }));
  }
  return body;
}

export function chatRequest(config: WireConfig, messages: RequestMessage[], tools: ToolDefinition[]) {
  const all = withCompatPrompt(messages, tools, config.compatMode);
  const body =
    config.format === 'claude'
      ? claudeBody(config.model, all, tools, config.compatMode)
      : openAiBody(config.model, all, tools, config.compatMode);
  return { url: chatAddress(config), headers: chatHeaders(config), body };
}

// ---------------------------------------------------------------- reading the stream
//
// A long answer arrives as thousands of small pieces, each handled as it comes on the
// page's only thread. Splitting and parsing are plain functions over each piece, so a
// piece costs one pass and not a hop through a chain of asynchronous generators.

// Complete, trimmed, non-empty lines of a byte stream, decoded incrementally (a character
// split between two pieces is read whole).
export class LineSplitter {
  private decoder = new TextDecoder('utf-8');
  private carry = '';

  push(chunk: Uint8Array): string[] {
    this.carry += this.decoder.decode(chunk, { stream: true });
    if (!this.carry.includes('\n')) return [];
    const parts = this.carry.split('\n');
    this.carry = parts.pop() ?? '';
    return nonEmpty(parts);
  }

  end(): string[] {
    const last = (this.carry + this.decoder.decode()).trim();
    this.carry = '';
    return last ? [last] : [];
  }
}

function nonEmpty(parts: string[]): string[] {
  const lines: string[] = [];
  for (const part of parts) {
    const line = part.trim();
    if (line) lines.push(line);
  }
  return lines;
}

export async function* readLines(chunks: AsyncIterable<Uint8Array>): AsyncGenerator<string> {
  const splitter = new LineSplitter();
  for await (const chunk of chunks) yield* splitter.push(chunk);
  yield* splitter.end();
}

function parseJson(text: string): any {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Reads one format's lines in order: `read` answers the events a line gives; `finished`
// turns true at the format's end mark, after which the rest of the stream is ignored.
export interface StreamReader {
  read(line: string): StreamEvent[];
  readonly finished: boolean;
}

export function openAiReader(): StreamReader {
  const calls = new Map<number, WireToolCall>();
  let flushed = false;
  let finished = false;
  const flush = (events: StreamEvent[]) => {
    if (flushed) return;
    flushed = true;
    for (const index of [...calls.keys()].sort((a, b) => a - b)) {
      events.push({ type: 'tool_call_done', toolCall: calls.get(index)! });
    }
  };
  return {
    get finished() {
      return finished;
    },
    read(line) {
      const events: StreamEvent[] = [];
      if (finished || !line.startsWith('data: ')) return events;
      const payload = line.slice(6);
      if (payload === '[DONE]') {
        flush(events);
        events.push({ type: 'done' });
        finished = true;
        return events;
      }
      const data = parseJson(payload);
      const choice = isRecord(data) && Array.isArray(data.choices) ? data.choices[0] : undefined;
      if (!isRecord(choice)) return events;
      const delta = choice.delta;
      if (!isRecord(delta)) return events;
      if (typeof delta.content === 'string' && delta.content) events.push({ type: 'text', content: delta.content });
      if (typeof delta.reasoning_content === 'string' && delta.reasoning_content) {
        events.push({ type: 'thinking', content: delta.reasoning_content });
      }
      if (Array.isArray(delta.tool_calls)) {
        for (const entry of delta.tool_calls) {
          if (!isRecord(entry)) continue;
          const index = typeof entry.index === 'number' ? entry.index : 0;
          let acc = calls.get(index);
          if (!acc) {
            acc = { id: typeof entry.id === 'string' ? entry.id : '', name: '', arguments: '' };
            calls.set(index, acc);
          }
          if (typeof entry.id === 'string' && entry.id) acc.id = entry.id;
          const fn = isRecord(entry.function) ? entry.function : {};
          if (typeof fn.name === 'string' && fn.name) acc.name = fn.name;
          if (typeof fn.arguments === 'string' && fn.arguments) acc.arguments += fn.arguments;
        }
      }
      if (choice.finish_reason === 'tool_calls' || choice.finish_reason === 'function_call') flush(events);
      return events;
    },
  };
}

export function claudeReader(): StreamReader {
  let open: WireToolCall | null = null;
  let finished = false;
  return {
    get finished() {
      return finished;
    },
    read(line) {
      const events: StreamEvent[] = [];
      if (finished) return events;
      if (line.startsWith('event: ')) {
        const name = line.slice(7).trim();
        if (name === 'message_stop') {
          events.push({ type: 'done' });
          finished = true;
        } else if (name === 'content_block_stop' && open) {
          events.push({ type: 'tool_call_done', toolCall: open });
          open = null;
        }
        return events;
      }
      if (!line.startsWith('data: ')) return events;
      const data = parseJson(line.slice(6));
      if (!isRecord(data)) return events;
      if (data.type === 'content_block_start') {
        const block = data.content_block;
        if (isRecord(block) && block.type === 'tool_use') {
          open = {
            id: typeof block.id === 'string' ? block.id : '',
            name: typeof block.name === 'string' ? block.name : '',
            arguments: '',
          };
        }
      } else if (data.type === 'content_block_delta') {
        const delta = isRecord(data.delta) ? data.delta : {};
        if (delta.type === 'text_delta' && typeof delta.text === 'string' && delta.text) {
          events.push({ type: 'text', content: delta.text });
        } else if (delta.type === 'thinking_delta' && typeof delta.thinking === 'string' && delta.thinking) {
          events.push({ type: 'thinking', content: delta.thinking });
        } else if (delta.type === 'input_json_delta' && typeof delta.partial_json === 'string' && delta.partial_json) {
          if (open) open.arguments += delta.partial_json;
        }
      } else if (data.type === 'message_delta' && isRecord(data.usage)) {
        events.push({
          type: 'done',
          usage: {
            inputTokens: Number(data.usage.input_tokens) || 0,
            outputTokens: Number(data.usage.output_tokens) || 0,
          },
        });
      } else if (data.type === 'error') {
        const message = isRecord(data.error) && typeof data.error.message === 'string' ? data.error.message : '';
        events.push({ type: 'error', error: message || 'Unknown error' });
      }
      return events;
    },
  };
}

async function* readEvents(reader: StreamReader, lines: AsyncIterable<string>): AsyncGenerator<StreamEvent> {
  for await (const line of lines) {
    yield* reader.read(line);
    if (reader.finished) return;
  }
}

export function parseOpenAiStream(lines: AsyncIterable<string>): AsyncGenerator<StreamEvent> {
  return readEvents(openAiReader(), lines);
}

export function parseClaudeStream(lines: AsyncIterable<string>): AsyncGenerator<StreamEvent> {
  return readEvents(claudeReader(), lines);
}

// Tool calls written into the answer text in compatibility mode. Blocks that do not parse
// are skipped.
export function extractCompatToolCalls(text: string, makeId: () => string = newCompatCallId): WireToolCall[] {
  const calls: WireToolCall[] = [];
  // A block never reaches into the next one, so one malformed block costs only itself.
  const pattern = /<tool_call>\s*(\{(?:(?!<\/?tool_call>)[\s\S])*?\})\s*<\/tool_call>/g;
  for (const match of text.matchAll(pattern)) {
    const value = parseJson(match[1].trim());
    if (!isRecord(value) || typeof value.name !== 'string' || !value.name) continue;
    const args = value.arguments ?? value.parameters ?? {};
    calls.push({ id: makeId(), name: value.name, arguments: JSON.stringify(args) });
  }
  return calls;
}

// ---------------------------------------------------------------- transport

// Pieces that came while the reader was busy are handed over together.
class ByteQueue implements AsyncIterable<Uint8Array[]> {
  private items: Uint8Array[] = [];
  private done = false;
  private failure: Error | null = null;
  private wake: (() => void) | null = null;

  push(chunk: Uint8Array) {
    if (this.done) return;
    this.items.push(chunk);
    this.signal();
  }
  end() {
    this.done = true;
    this.signal();
  }
  fail(error: Error) {
    if (this.done) return;
    this.failure = error;
    this.done = true;
    this.signal();
  }
  private signal() {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }
  async *[Symbol.asyncIterator](): AsyncGenerator<Uint8Array[]> {
    for (;;) {
      if (this.items.length > 0) {
        const batch = this.items;
        this.items = [];
        yield batch;
        continue;
      }
      if (this.failure) throw this.failure;
      if (this.done) return;
      await new Promise<void>((resolve) => (this.wake = resolve));
    }
  }
}

// The pieces of a batch as one: decoding and splitting them costs a pass per batch
// instead of one per piece (a long answer comes as thousands of pieces).
export function joinBytes(pieces: Uint8Array[]): Uint8Array {
  if (pieces.length === 1) return pieces[0];
  let size = 0;
  for (const piece of pieces) size += piece.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    out.set(piece, at);
    at += piece.length;
  }
  return out;
}

function abortError(): Error {
  const error = new Error('AbortError');
  error.name = 'AbortError';
  return error;
}

// The relayed body as a sequence of batches of pieces. Answers null when the caller
// aborted before the head came; throws on a refused request.
async function relayStream(
  api: any,
  request: { url: string; headers: Record<string, string>; body: unknown },
  signal: AbortSignal | undefined,
  cleanups: Array<() => void>,
): Promise<AsyncIterable<Uint8Array[]> | null> {
  const requestId = newRelayId();
  const queue = new ByteQueue();
  const releases: Array<() => void> = [];
  const endSubscriptions = () => {
    while (releases.length) {
      try {
        releases.pop()!();
      } catch {
        // a release that fails has nothing left to release
      }
    }
  };
  cleanups.push(endSubscriptions);
  const subscribe = (member: string, handler: (...args: any[]) => void) => {
    if (typeof api[member] !== 'function') return;
    const release = api[member](handler);
    if (typeof release === 'function') releases.push(release);
  };
  subscribe('onAiProxyStreamChunk', (id: string, chunk: Uint8Array) => {
    if (id === requestId) queue.push(chunk instanceof Uint8Array ? chunk : Uint8Array.from(chunk ?? []));
  });
  subscribe('onAiProxyStreamEnd', (id: string) => {
    if (id !== requestId) return;
    queue.end();
    endSubscriptions();
  });
  subscribe('onAiProxyStreamError', (id: string, error: string) => {
    if (id !== requestId) return;
    queue.fail(new Error(error));
    endSubscriptions();
  });
  const abort = () => {
    try {
      void Promise.resolve(api.aiProxyStreamAbort?.(requestId)).catch(() => {});
    } catch {
      // the relay drops the stream on its own when the page goes
    }
    queue.end();
    endSubscriptions();
  };
  if (signal) {
    if (signal.aborted) {
      abort();
      return null;
    }
    signal.addEventListener('abort', abort, { once: true });
    cleanups.push(() => signal.removeEventListener('abort', abort));
  }
  const answer = await api.aiProxyStreamStart({
    url: request.url,
    method: 'POST',
    headers: request.headers,
    body: JSON.stringify(request.body),
    requestId,
    timeout: REQUEST_TIMEOUT_MS,
  });
  if (signal?.aborted) {
    endSubscriptions();
    return null;
  }
  if (!isRecord(answer) || answer.ok !== true) {
    endSubscriptions();
    const status = isRecord(answer) ? answer.status : 0;
    const errorBody = isRecord(answer) && typeof answer.errorBody === 'string' ? answer.errorBody : '';
    throw new Error(`API error ${status}: ${errorBody}`);
  }
  return queue;
}

async function directStream(
  request: { url: string; headers: Record<string, string>; body: unknown },
  signal: AbortSignal | undefined,
): Promise<AsyncIterable<Uint8Array[]>> {
  const timer = new AbortController();
  let timedOut = false;
  const handle = setTimeout(() => {
    timedOut = true;
    timer.abort();
  }, REQUEST_TIMEOUT_MS);
  const onAbort = () => timer.abort();
  signal?.addEventListener('abort', onAbort, { once: true });
  let response: Response;
  try {
    response = await fetch(request.url, {
      method: 'POST',
      headers: request.headers,
      body: JSON.stringify(request.body),
      signal: timer.signal,
    });
  } catch (error) {
    if (timedOut && !signal?.aborted) throw new Error(translateMessage('请求超时，请检查网络连接'));
    if (signal?.aborted) throw abortError();
    throw error;
  } finally {
    clearTimeout(handle);
    signal?.removeEventListener('abort', onAbort);
  }
  if (!response.ok) {
    let body = '';
    try {
      body = await response.text();
    } catch {
      body = '';
    }
    throw new Error(`API error ${response.status}: ${body || response.statusText}`);
  }
  if (!response.body) throw new Error('No response body');
  const reader = response.body.getReader();
  return {
    async *[Symbol.asyncIterator]() {
      try {
        for (;;) {
          if (signal?.aborted) throw abortError();
          const { done, value } = await reader.read();
          if (done) return;
          yield [value];
        }
      } finally {
        reader.releaseLock();
      }
    },
  };
}

export async function* streamChat(
  config: AiApiConfig,
  messages: RequestMessage[],
  tools: ToolDefinition[],
  signal?: AbortSignal,
): AsyncGenerator<StreamEvent> {
  const request = chatRequest(config, messages, tools);
  const cleanups: Array<() => void> = [];
  try {
    const api = bridge();
    const bytes =
      api && typeof api.aiProxyStreamStart === 'function'
        ? await relayStream(api, request, signal, cleanups)
        : await directStream(request, signal);
    if (!bytes) return;
    const splitter = new LineSplitter();
    const reader = config.format === 'claude' ? claudeReader() : openAiReader();
    // The whole answer's text is kept only where tool calls are read from it.
    let text = '';
    // Deltas that came in one batch are handed on joined: the loop shows the answer at
    // most every 100 ms anyway, and each hand-over costs a turn of the page's event loop.
    const pending: StreamEvent[] = [];
    const take = (lines: string[]) => {
      for (const line of lines) {
        if (reader.finished) return;
        for (const event of reader.read(line)) {
          if (event.type === 'text' && config.compatMode) text += event.content;
          const last = pending[pending.length - 1];
          if ((event.type === 'text' || event.type === 'thinking') && last?.type === event.type) {
            pending[pending.length - 1] = { type: event.type, content: last.content + event.content };
          } else {
            pending.push(event);
          }
        }
      }
    };
    for await (const batch of bytes) {
      take(splitter.push(joinBytes(batch)));
      yield* pending.splice(0);
      if (reader.finished) break;
    }
    if (!reader.finished) {
      take(splitter.end());
      yield* pending.splice(0);
    }
    if (config.compatMode && !signal?.aborted) {
      for (const toolCall of extractCompatToolCalls(text)) yield { type: 'tool_call_done', toolCall };
    }
  } finally {
    for (const cleanup of cleanups.reverse()) cleanup();
  }
}

// ---------------------------------------------------------------- connection test

function testRequest(config: WireConfig) {
  const base = trimBase(config.baseUrl);
  if (config.format === 'claude') {
    return {
      url: `${base}/v1/messages`,
      method: 'POST',
      headers: chatHeaders(config),
      body: JSON.stringify({ model: config.model, max_tokens: 1, messages: [{ role: 'user', content: 'hi' }] }),
      timeout: CLAUDE_TEST_TIMEOUT_MS,
    };
  }
  const root = base.endsWith('/chat/completions') ? base.slice(0, -'/chat/completions'.length) : base;
  return {
    url: `${root}/models`,
    method: 'GET',
    headers: chatHeaders(config),
    timeout: OPENAI_TEST_TIMEOUT_MS,
  };
}

export async function testAiConnection(config: WireConfig): Promise<{ success: true } | { success: false; error: string }> {
  try {
    const request = testRequest(config);
    const api = bridge();
    if (api && typeof api.aiProxyFetch === 'function') {
      const reply = await api.aiProxyFetch(request);
      if (!isRecord(reply) || reply.ok !== true) {
        const status = isRecord(reply) ? reply.status : 0;
        if (config.format === 'claude') return { success: false, error: `${status} ${isRecord(reply) ? (reply.body ?? '') : ''}` };
        return { success: false, error: String(status) };
      }
      return { success: true };
    }
    const response = await fetch(request.url, {
      method: request.method,
      headers: request.headers,
      body: 'body' in request ? request.body : undefined,
      signal: AbortSignal.timeout(request.timeout),
    });
    if (!response.ok) {
      if (config.format === 'claude') {
        let body = '';
        try {
          body = await response.text();
        } catch {
          body = '';
        }
        return { success: false, error: `${response.status} ${body || response.statusText}` };
      }
      return { success: false, error: `${response.status} ${response.statusText}` };
    }
    return { success: true };
  } catch (error) {
    return { success: false, error: error instanceof Error ? error.message : String(error) };
  }
}
