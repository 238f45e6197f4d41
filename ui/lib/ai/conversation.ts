// The conversation loop: one user message leads to model turns, each possibly followed by
// tool calls whose results go back to the model, until it answers without tools.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { bridge } from '../bridge';
import { t, translateMessage as tm } from '../i18n';
import { ASSISTANT_SYSTEM_PROMPT } from './prompt';
import { newMessageId, useAiStore, type AiMessage, type AiToolCall } from './store';
import { ASSISTANT_TOOLS, executeAssistantTool, type CoreApiLike, type ToolResult } from './tools';
import { streamChat, type RequestMessage, type StreamEvent, type ToolDefinition } from './wire';

export const MAX_DEPTH = 10;
export const TITLE_LENGTH = 30;
export const LIMIT_MESSAGE = '⚠️ 工具调用轮次已达上限，已停止继续执行。';
export const SKIPPED_RESULT = '已跳过';
export const SKIPPED_MESSAGE = '已跳过：该资源已在本轮被修改，请重新读取后再次编辑';
export const ABORTED_RESULT = '已中止';
const FLUSH_MS = 100;

function debugLog(line: string) {
  try {
    const log = bridge()?.debugLog;
    if (typeof log === 'function') log(line);
  } catch {
    // diagnostics never change the loop
  }
}

const ms = (since: number) => (performance.now() - since).toFixed(1);

export function toApiMessages(messages: AiMessage[]): RequestMessage[] {
  const answered = new Set(messages.filter((m) => m.role === 'tool' && m.toolCallId).map((m) => m.toolCallId));
  const out: RequestMessage[] = [{ role: 'system', content: ASSISTANT_SYSTEM_PROMPT }];
  for (const m of messages) {
    if (m.role === 'tool') {
      out.push({ role: 'tool', content: m.content, tool_call_id: m.toolCallId });
    } else if (m.role === 'assistant') {
      const calls = (m.toolCalls ?? [])
        .filter((c) => answered.has(c.id))
        .map((c) => ({ id: c.id, name: c.name, arguments: c.arguments }));
      const entry: RequestMessage = { role: 'assistant', content: m.content };
      if (calls.length > 0) entry.tool_calls = calls;
      if (m.thinking !== undefined) entry.thinking = m.thinking;
      out.push(entry);
    } else {
      out.push({ role: m.role, content: m.content });
    }
  }
  return out;
}

export function mutationKey(name: string, args: any): string | null {
  if (name === 'edit_config') return 'config';
  if (name === 'edit_override') {
    const id = typeof args?.id === 'string' && args.id ? args.id : typeof args?.name === 'string' ? args.name : '';
    return `override:${id}`;
  }
  return null;
}

export function parseArguments(text: string): Record<string, any> {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// The diff-like preview of an editing call, or undefined.
export function buildPreview(name: string, argumentsText: string): string | undefined {
  if (name !== 'edit_config' && name !== 'edit_override') return undefined;
  let args: any;
  try {
    args = JSON.parse(argumentsText);
  } catch {
    return undefined;
  }
  if (!args || typeof args !== 'object') return undefined;
  const mode = typeof args.mode === 'string' && args.mode ? args.mode : 'replace';
  const old = typeof args.old_string === 'string' && args.old_string ? args.old_string : typeof args.anchor === 'string' ? args.anchor : '';
  const lines = (text: string, prefix: string) => text.split('\n').map((line) => prefix + line);
  if (mode === 'insert_before' && old && typeof args.insert === 'string') {
    return [`@@ ${name} mode=insert_before`, ...lines(args.insert, '+ '), ...lines(old, '  ')].join('\n');
  }
  if (mode === 'insert_after' && old && typeof args.insert === 'string') {
    return [`@@ ${name} mode=insert_after`, ...lines(old, '  '), ...lines(args.insert, '+ ')].join('\n');
  }
  if (old && typeof args.new_string === 'string') {
    const added = args.new_string === '' ? ['+ (deleted)'] : lines(args.new_string, '+ ');
    return [`@@ ${name} mode=replace`, ...lines(old, '- '), ...added].join('\n');
  }
  return undefined;
}

export function titleFor(text: string): string {
  const chars = Array.from(text);
  return chars.length > TITLE_LENGTH ? `${chars.slice(0, TITLE_LENGTH).join('')}...` : text;
}

export interface LoopDeps {
  stream: (config: any, messages: RequestMessage[], tools: ToolDefinition[], signal?: AbortSignal) => AsyncIterable<StreamEvent>;
  execute: (name: string, args: unknown, core: CoreApiLike) => Promise<ToolResult>;
  core: () => CoreApiLike;
  yieldTurn: () => Promise<void>;
}

export const defaultDeps = (core: () => CoreApiLike): LoopDeps => ({
  stream: streamChat,
  execute: executeAssistantTool,
  core,
  yieldTurn: () => new Promise((resolve) => setTimeout(resolve, 0)),
});

const store = () => useAiStore.getState();

function updateCall(messageId: string, callId: string, fields: Partial<AiToolCall>) {
  const message = store()
    .getCurrentMessages()
    .find((m) => m.id === messageId);
  if (!message?.toolCalls) return;
  store().updateMessage(messageId, {
    toolCalls: message.toolCalls.map((c) => (c.id === callId ? { ...c, ...fields } : c)),
  });
}

export async function processStream(controller: AbortController, depth: number, deps: LoopDeps): Promise<void> {
  const started = performance.now();
  debugLog(`>>> processStream depth=${depth} START`);
  const config = store().getActiveConfig();
  if (!config) return;
  if (depth >= MAX_DEPTH) {
    store().addMessage({ id: newMessageId(), role: 'assistant', content: tm(LIMIT_MESSAGE), timestamp: Date.now() });
    return;
  }
  const t0 = performance.now();
  const history = store().getCurrentMessages();
  const request = toApiMessages(history);
  debugLog(
    `toApiMessages: ${ms(t0)}ms, msgs=${history.length}, apiMsgs=${request.length}, chars=${JSON.stringify(request).length}`,
  );
  const answerId = newMessageId();
  store().addMessage({ id: answerId, role: 'assistant', content: '', timestamp: Date.now() });
  let text = '';
  let thinking = '';
  let deltas = 0;
  const calls: Array<{ id: string; name: string; arguments: string }> = [];
  // Deltas arrive far faster than a page can draw: the message is updated at most once
  // per flush period, and once more when the stream ends.
  const shown: Partial<AiMessage> = {};
  let flushTimer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    if (flushTimer !== null) clearTimeout(flushTimer);
    flushTimer = null;
    if (Object.keys(shown).length > 0) store().updateMessage(answerId, { ...shown });
  };
  const show = (fields: Partial<AiMessage>) => {
    Object.assign(shown, fields);
    if (flushTimer === null) flushTimer = setTimeout(flush, FLUSH_MS);
  };
  const t1 = performance.now();
  try {
    for await (const event of deps.stream(config, request, ASSISTANT_TOOLS, controller.signal)) {
      if (event.type === 'text') {
        text += event.content;
        deltas += 1;
        show({ content: text });
      } else if (event.type === 'thinking') {
        thinking += event.content;
        show({ thinking });
      } else if (event.type === 'tool_call_done') {
        calls.push(event.toolCall);
      } else if (event.type === 'error') {
        show({ content: `${text}\n\n⚠️ ${event.error}` });
      }
    }
  } finally {
    flush();
  }
  debugLog(`streamChat: ${ms(t1)}ms, ${deltas} text deltas, ${calls.length} tool calls`);
  if (calls.length === 0) {
    debugLog(`>>> processStream depth=${depth} DONE (no tools), total=${ms(started)}ms`);
    return;
  }
  store().updateMessage(answerId, {
    toolCalls: calls.map((c) => {
      const call: AiToolCall = { id: c.id, name: c.name, arguments: c.arguments, status: 'pending' };
      const preview = buildPreview(c.name, c.arguments);
      if (preview !== undefined) call.preview = preview;
      return call;
    }),
  });
  const mutated = new Set<string>();
  for (const call of calls) {
    if (controller.signal.aborted) {
      debugLog(`tool loop aborted before ${call.name}`);
      updateCall(answerId, call.id, { status: 'failed', result: tm(ABORTED_RESULT) });
      continue;
    }
    const args = parseArguments(call.arguments);
    const key = mutationKey(call.name, args);
    if (key !== null && mutated.has(key)) {
      debugLog(`tool ${call.name}: skipped (resource "${key}" already mutated this batch)`);
      updateCall(answerId, call.id, { status: 'completed', result: tm(SKIPPED_RESULT) });
      store().addMessage({ id: newMessageId(), role: 'tool', toolCallId: call.id, content: tm(SKIPPED_MESSAGE), timestamp: Date.now() });
      continue;
    }
    updateCall(answerId, call.id, { status: 'executing' });
    debugLog(`tool ${call.name}: start executing`);
    const t2 = performance.now();
    try {
      const result = await deps.execute(call.name, args, deps.core());
      if (result.success && key !== null) mutated.add(key);
      debugLog(`tool ${call.name}: ${result.success ? 'ok' : 'fail'}, ${ms(t2)}ms, resultLen=${result.content.length}`);
      updateCall(answerId, call.id, { status: result.success ? 'completed' : 'failed', result: result.content });
      store().addMessage({ id: newMessageId(), role: 'tool', toolCallId: call.id, content: result.content, timestamp: Date.now() });
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      debugLog(`tool ${call.name}: ERROR ${ms(t2)}ms ${message}`);
      updateCall(answerId, call.id, { status: 'failed', result: message });
      store().addMessage({
        id: newMessageId(),
        role: 'tool',
        toolCallId: call.id,
        content: JSON.stringify({ error: message }),
        timestamp: Date.now(),
      });
    }
  }
  if (controller.signal.aborted) {
    debugLog(`processStream depth=${depth} aborted, skip recursion`);
    return;
  }
  debugLog(`>>> processStream depth=${depth} DONE tools, total=${ms(started)}ms, yielding...`);
  await deps.yieldTurn();
  await processStream(controller, depth + 1, deps);
}

// Sends one user message and runs the loop to its end. Answers false when nothing was
// sent ("no-config" when a configuration is missing).
export async function sendMessage(input: string, deps: LoopDeps): Promise<'sent' | 'ignored' | 'no-config'> {
  const text = input.trim();
  if (!text || store().isStreaming) return 'ignored';
  if (!store().getActiveConfig()) return 'no-config';
  if (!store().currentConversationId || !store().conversations.some((c) => c.id === store().currentConversationId)) {
    store().createConversation();
  }
  store().addMessage({ id: newMessageId(), role: 'user', content: text, timestamp: Date.now() });
  const conversation = store().conversations.find((c) => c.id === store().currentConversationId);
  if (conversation && !conversation.title) store().updateConversationTitle(conversation.id, titleFor(text));
  const controller = new AbortController();
  store().setAbortController(controller);
  store().setStreaming(true);
  try {
    await processStream(controller, 0, deps);
  } catch (error) {
    const named = error instanceof Error ? error.name : '';
    if (named !== 'AbortError') {
      const message = error instanceof Error ? error.message : String(error);
      const content = `${t('ai.error')}: ${message}`;
      // An answer that received nothing before the failure becomes the error itself,
      // so no empty answer stays above it.
      const last = store().getCurrentMessages().at(-1);
      if (last && last.role === 'assistant' && !last.content && !last.thinking && !last.toolCalls?.length) {
        store().updateMessage(last.id, { content });
      } else {
        store().addMessage({ id: newMessageId(), role: 'assistant', content, timestamp: Date.now() });
      }
    }
  } finally {
    // A stopped request may end after a newer one started: that one keeps its state.
    const current = store().abortController;
    if (current === controller || current === null) {
      store().setStreaming(false);
      store().setAbortController(null);
    }
  }
  return 'sent';
}
