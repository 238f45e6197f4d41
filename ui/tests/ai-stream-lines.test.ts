// Properties of the AI stream readers over many generated streams (a seeded generator, so
// a failure names the seed that shows it again): the line splitter reads the same lines
// however the bytes are cut, and both formats' readers give back exactly the text, the
// reasoning and the tool calls a stream carries, whatever noise lies between its lines,
// never throw, and read nothing after their end mark.
import { describe, expect, it } from 'vitest';
import { claudeReader, openAiReader, readLines, type StreamEvent, type StreamReader } from '../lib/ai/wire';

/* eslint-disable @typescript-eslint/no-explicit-any */
const RUNS = 300;

// mulberry32: small, fast and the same everywhere.
function generator(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n: number) => Math.floor(next() * n);
  const pick = <T>(items: readonly T[]): T => items[int(items.length)];
  return { next, int, pick };
}
type Gen = ReturnType<typeof generator>;

// Text with what streams carry: letters, spaces, quotes and escapes, line breaks inside
// strings, characters of two to four bytes, and lone surrogates.
const PIECES = ['a', 'Z', ' ', '  ', '"', '\\', '\n', '\t', 'é', '节', '点', '🇯🇵', '😀', '\u2028', '{', '}', ':', ','];
function text(g: Gen, min = 1): string {
  let out = '';
  const n = min + g.int(8);
  for (let i = 0; i < n; i++) out += g.pick(PIECES);
  return out;
}

// Lines a server or a proxy in between may add: comments, other fields, broken JSON,
// JSON of the wrong shape, and empty data.
function noise(g: Gen): string {
  return g.pick([
    ': keep-alive',
    'event: ping',
    'id: 7',
    'retry: 1000',
    'data:',
    'data: ',
    'data: {',
    'data: {"choices":',
    'data: null',
    'data: []',
    'data: 42',
    'data: "text"',
    'data: {"choices":[]}',
    'data: {"choices":[null]}',
    'data: {"choices":[{"delta":null}]}',
    'data: {"choices":[{"delta":{"content":7,"tool_calls":"x"}}]}',
    'data: {"type":"content_block_delta","delta":null}',
    'data: {"type":"content_block_delta","delta":{"type":"text_delta","text":5}}',
    'data: {"type":"unknown"}',
    'DATA: {"choices":[{"delta":{"content":"never"}}]}',
    'data:{"choices":[{"delta":{"content":"never"}}]}',
    '\u0000\u0001',
    'x'.repeat(1 + g.int(300)),
  ]);
}

function readAll(reader: StreamReader, lines: string[]): StreamEvent[] {
  const events: StreamEvent[] = [];
  for (const line of lines) {
    events.push(...reader.read(line));
  }
  return events;
}

const joined = (events: StreamEvent[], type: 'text' | 'thinking') =>
  events
    .filter((e) => e.type === type)
    .map((e) => (e as any).content)
    .join('');

describe('the line splitter', () => {
  it('reads the same trimmed, non-empty lines however the bytes are cut', async () => {
    const enc = new TextEncoder();
    for (let seed = 1; seed <= RUNS; seed++) {
      const g = generator(seed);
      let whole = '';
      const n = g.int(20);
      for (let i = 0; i < n; i++) whole += g.pick([text(g), '\n', '\r\n', '  \n', '\n\n', ' ']);
      const bytes = enc.encode(whole);
      // Cuts anywhere, also inside a character's bytes.
      const pieces: Uint8Array[] = [];
      for (let at = 0; at < bytes.length; ) {
        const size = 1 + g.int(7);
        pieces.push(bytes.slice(at, at + size));
        at += size;
      }
      async function* source() {
        yield* pieces;
      }
      const lines: string[] = [];
      for await (const line of readLines(source())) lines.push(line);
      const expected = whole
        .split('\n')
        .map((l) => l.trim())
        .filter((l) => l);
      expect(lines, `seed ${seed}`).toEqual(expected);
    }
  });
});

describe('the OpenAI-format reader', () => {
  it('gives back the text, reasoning and tool calls of the stream in order, then one end', () => {
    for (let seed = 1; seed <= RUNS; seed++) {
      const g = generator(seed);
      const lines: string[] = [];
      let content = '';
      let reasoning = '';
      const calls = new Map<number, { id: string; name: string; arguments: string }>();
      const steps = g.int(30);
      for (let i = 0; i < steps; i++) {
        const roll = g.int(5);
        if (roll === 0) {
          lines.push(noise(g));
        } else if (roll === 1) {
          const piece = text(g);
          reasoning += piece;
          lines.push('data: ' + JSON.stringify({ choices: [{ delta: { reasoning_content: piece } }] }));
        } else if (roll === 2) {
          const index = g.int(3);
          const call = calls.get(index) ?? { id: '', name: '', arguments: '' };
          const entry: any = { index, function: {} };
          if (!calls.has(index)) {
            call.id = `call_${index}`;
            call.name = `tool_${index}`;
            entry.id = call.id;
            entry.function.name = call.name;
          }
          const fragment = text(g);
          call.arguments += fragment;
          entry.function.arguments = fragment;
          calls.set(index, call);
          lines.push('data: ' + JSON.stringify({ choices: [{ delta: { tool_calls: [entry] } }] }));
        } else {
          const piece = text(g);
          content += piece;
          lines.push('data: ' + JSON.stringify({ choices: [{ delta: { content: piece } }] }));
        }
      }
      lines.push('data: [DONE]');
      for (let i = g.int(4); i > 0; i--) {
        lines.push('data: ' + JSON.stringify({ choices: [{ delta: { content: 'after the end' } }] }));
      }

      const reader = openAiReader();
      const events = readAll(reader, lines);
      const why = `seed ${seed}`;
      expect(joined(events, 'text'), why).toBe(content);
      expect(joined(events, 'thinking'), why).toBe(reasoning);
      const done = events.filter((e) => e.type === 'tool_call_done').map((e) => (e as any).toolCall);
      const expectedCalls = [...calls.keys()].sort((a, b) => a - b).map((k) => calls.get(k));
      expect(done, why).toEqual(expectedCalls);
      expect(events.filter((e) => e.type === 'done').length, why).toBe(1);
      expect(events[events.length - 1], why).toEqual({ type: 'done' });
      expect(reader.finished, why).toBe(true);
    }
  });
});

describe('the Claude-format reader', () => {
  it('gives back the text, thinking and tool blocks of the stream in order, and stops at its end', () => {
    for (let seed = 1; seed <= RUNS; seed++) {
      const g = generator(seed);
      const lines: string[] = [];
      let content = '';
      let thinking = '';
      const calls: Array<{ id: string; name: string; arguments: string }> = [];
      const steps = g.int(30);
      for (let i = 0; i < steps; i++) {
        const roll = g.int(5);
        if (roll === 0) {
          lines.push(noise(g));
        } else if (roll === 1) {
          const piece = text(g);
          thinking += piece;
          lines.push('event: content_block_delta');
          lines.push(
            'data: ' +
              JSON.stringify({ type: 'content_block_delta', delta: { type: 'thinking_delta', thinking: piece } }),
          );
        } else if (roll === 2) {
          // A whole tool block: start, its input in pieces, stop.
          const call = { id: `toolu_${i}`, name: `tool_${i}`, arguments: '' };
          lines.push('event: content_block_start');
          lines.push(
            'data: ' +
              JSON.stringify({
                type: 'content_block_start',
                content_block: { type: 'tool_use', id: call.id, name: call.name, input: {} },
              }),
          );
          for (let k = g.int(4); k > 0; k--) {
            const fragment = text(g);
            call.arguments += fragment;
            lines.push(
              'data: ' +
                JSON.stringify({
                  type: 'content_block_delta',
                  delta: { type: 'input_json_delta', partial_json: fragment },
                }),
            );
          }
          lines.push('event: content_block_stop');
          calls.push(call);
        } else {
          const piece = text(g);
          content += piece;
          lines.push(
            'data: ' + JSON.stringify({ type: 'content_block_delta', delta: { type: 'text_delta', text: piece } }),
          );
        }
      }
      const input = g.int(1000);
      const output = g.int(1000);
      lines.push('event: message_delta');
      lines.push(
        'data: ' +
          JSON.stringify({
            type: 'message_delta',
            delta: { stop_reason: 'end_turn' },
            usage: { input_tokens: input, output_tokens: output },
          }),
      );
      lines.push('event: message_stop');
      for (let i = g.int(4); i > 0; i--) {
        lines.push('data: ' + JSON.stringify({ type: 'content_block_delta', delta: { type: 'text_delta', text: 'x' } }));
      }

      const reader = claudeReader();
      const events = readAll(reader, lines);
      const why = `seed ${seed}`;
      expect(joined(events, 'text'), why).toBe(content);
      expect(joined(events, 'thinking'), why).toBe(thinking);
      expect(
        events.filter((e) => e.type === 'tool_call_done').map((e) => (e as any).toolCall),
        why,
      ).toEqual(calls);
      expect(
        events.filter((e) => e.type === 'done'),
        why,
      ).toEqual([{ type: 'done', usage: { inputTokens: input, outputTokens: output } }, { type: 'done' }]);
      expect(events[events.length - 1], why).toEqual({ type: 'done' });
      expect(reader.finished, why).toBe(true);
    }
  });
});

describe('both readers over arbitrary lines', () => {
  it('never throw and give only events of the known kinds', () => {
    const kinds = new Set(['text', 'thinking', 'tool_call_done', 'done', 'error']);
    for (let seed = 1; seed <= RUNS; seed++) {
      const g = generator(seed);
      const lines: string[] = [];
      for (let i = g.int(40); i > 0; i--) {
        const prefix = g.pick(['data: ', 'event: ', '', 'data: {"type":"', 'data: {"choices":[{"delta":{"']);
        let body = '';
        for (let k = g.int(12); k > 0; k--) {
          body += g.pick([...PIECES, '[DONE]', 'message_stop', 'content_block_stop', 'tool_use', '"type":', '[', ']']);
        }
        lines.push(prefix + body);
      }
      for (const reader of [openAiReader(), claudeReader()]) {
        const events = readAll(reader, lines);
        for (const event of events) expect(kinds.has(event.type), `seed ${seed}`).toBe(true);
      }
    }
  });
});
