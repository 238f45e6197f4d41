// The assistant's client-side state: conversations, service configurations, chat
// settings and the request in flight. The browser copy never holds an API key; keys live
// only in the settings record, which the settings store keeps encrypted.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { create } from 'zustand';
import { bridge, isRecord } from '../bridge';

export const STORE_KEY = 'quorvi-ai-store';
export const MARKER_KEY = 'quorvi-ai-backup-updated-at';
export const SETTINGS_KEY = 'ai_assistant_settings';
const SAVE_DELAY_MS = 500;

export type AiFormat = 'openai' | 'claude';
export type ToolCallStatus = 'pending' | 'executing' | 'completed' | 'failed';

export interface AiToolCall {
  id: string;
  name: string;
  arguments: string;
  status: ToolCallStatus;
  preview?: string;
  result?: string;
}

export interface AiMessage {
  id: string;
  role: 'user' | 'assistant' | 'tool';
  content: string;
  timestamp: number;
  thinking?: string;
  toolCalls?: AiToolCall[];
  toolCallId?: string;
}

export interface AiConversation {
  id: string;
  title: string;
  messages: AiMessage[];
  createdAt: number;
  updatedAt: number;
}

export interface AiApiConfig {
  id: string;
  alias: string;
  format: AiFormat;
  apiKey: string;
  baseUrl: string;
  model: string;
  compatMode: boolean;
  active: boolean;
}

export interface AiChatSettings {
  autoRetry: boolean;
  maxRetries: number;
}

export interface AiState {
  conversations: AiConversation[];
  currentConversationId: string | null;
  apiConfigs: AiApiConfig[];
  settings: AiChatSettings;
  isStreaming: boolean;
  abortController: AbortController | null;
}

export const DEFAULT_SETTINGS: AiChatSettings = { autoRetry: true, maxRetries: 2 };

export function randomBase36(length = 6): string {
  let out = '';
  while (out.length < length) out += Math.random().toString(36).slice(2);
  return out.slice(0, length);
}
export const newConversationId = () => `conv_${Date.now()}_${randomBase36()}`;
export const newMessageId = () => `msg_${Date.now()}_${randomBase36()}`;
export const newConfigId = () => `cfg_${Date.now()}`;

function debugLog(line: string) {
  try {
    const log = bridge()?.debugLog;
    if (typeof log === 'function') log(line);
  } catch {
    // diagnostics never break the store
  }
}

function storage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

const text = (value: unknown, fallback = '') => (typeof value === 'string' ? value : fallback);

function readConfig(value: unknown): AiApiConfig | null {
  if (!isRecord(value)) return null;
  return {
    id: text(value.id) || newConfigId(),
    alias: text(value.alias),
    format: value.format === 'claude' ? 'claude' : 'openai',
    apiKey: text(value.apiKey),
    baseUrl: text(value.baseUrl),
    model: text(value.model),
    compatMode: value.compatMode === true,
    active: value.active === true,
  };
}

function readMessage(value: unknown): AiMessage | null {
  if (!isRecord(value)) return null;
  const role = value.role === 'assistant' || value.role === 'tool' ? value.role : 'user';
  const message: AiMessage = {
    id: text(value.id) || newMessageId(),
    role,
    content: text(value.content),
    timestamp: typeof value.timestamp === 'number' ? value.timestamp : 0,
  };
  if (typeof value.thinking === 'string') message.thinking = value.thinking;
  if (typeof value.toolCallId === 'string') message.toolCallId = value.toolCallId;
  if (Array.isArray(value.toolCalls)) {
    message.toolCalls = value.toolCalls.filter(isRecord).map((call: any) => ({
      id: text(call.id),
      name: text(call.name),
      arguments: text(call.arguments),
      status: ['pending', 'executing', 'completed', 'failed'].includes(call.status) ? call.status : 'failed',
      ...(typeof call.preview === 'string' ? { preview: call.preview } : {}),
      ...(typeof call.result === 'string' ? { result: call.result } : {}),
    }));
  }
  return message;
}

function readConversation(value: unknown): AiConversation | null {
  if (!isRecord(value)) return null;
  return {
    id: text(value.id) || newConversationId(),
    title: text(value.title),
    messages: Array.isArray(value.messages) ? (value.messages.map(readMessage).filter(Boolean) as AiMessage[]) : [],
    createdAt: typeof value.createdAt === 'number' ? value.createdAt : 0,
    updatedAt: typeof value.updatedAt === 'number' ? value.updatedAt : 0,
  };
}

// Configurations keep unique ids: a repeated one (two entries read in the same
// millisecond) is given a fresh one.
function distinctIds(configs: AiApiConfig[]): AiApiConfig[] {
  const used = new Set<string>();
  return configs.map((c) => {
    let id = c.id;
    while (used.has(id)) id = `${newConfigId()}_${randomBase36()}`;
    used.add(id);
    return id === c.id ? c : { ...c, id };
  });
}

// The persisted fields of a browser copy, read field by field; anything unreadable is empty.
export function parseBrowserCopy(raw: string | null): Pick<
  AiState,
  'conversations' | 'currentConversationId' | 'apiConfigs' | 'settings'
> {
  let value: any = null;
  try {
    value = raw ? JSON.parse(raw) : null;
  } catch {
    value = null;
  }
  if (!isRecord(value)) value = {};
  const settings = isRecord(value.settings) ? value.settings : {};
  return {
    conversations: Array.isArray(value.conversations)
      ? (value.conversations.map(readConversation).filter(Boolean) as AiConversation[])
      : [],
    currentConversationId: typeof value.currentConversationId === 'string' ? value.currentConversationId : null,
    apiConfigs: Array.isArray(value.apiConfigs)
      ? distinctIds(value.apiConfigs.map(readConfig).filter(Boolean) as AiApiConfig[])
      : [],
    settings: {
      autoRetry: typeof settings.autoRetry === 'boolean' ? settings.autoRetry : DEFAULT_SETTINGS.autoRetry,
      maxRetries: typeof settings.maxRetries === 'number' ? settings.maxRetries : DEFAULT_SETTINGS.maxRetries,
    },
  };
}

// The browser copy: every configuration without its key.
export function browserCopy(state: AiState): string {
  return JSON.stringify({
    conversations: state.conversations,
    apiConfigs: state.apiConfigs.map(({ apiKey: _key, ...rest }) => rest),
    settings: state.settings,
    currentConversationId: state.currentConversationId,
  });
}

export function buildRecord(state: Pick<AiState, 'apiConfigs' | 'settings'>, now: number) {
  const chosen = state.apiConfigs.find((c) => c.active) ?? state.apiConfigs[0] ?? null;
  return {
    updatedAt: now,
    apiProvider: chosen?.format === 'claude' ? 'claude' : 'openai',
    activeConfigId: chosen ? chosen.id : null,
    configs: state.apiConfigs.map((c) => ({
      id: c.id,
      alias: c.alias,
      provider: c.format,
      apiKey: c.apiKey,
      baseUrl: c.baseUrl,
      model: c.model,
      toolCallCompatMode: c.compatMode,
      active: c.active,
    })),
    autoRetryEnabled: state.settings.autoRetry,
    retryCount: Math.max(1, state.settings.maxRetries),
    autoScrollEnabled: true,
  };
}

// What a stored record says, read field by field with defaults.
export function configsFromRecord(record: any, now: number): { apiConfigs: AiApiConfig[]; settings: AiChatSettings } {
  const entries: any[] = Array.isArray(record?.configs) ? record.configs : [];
  const activeId = record?.activeConfigId;
  // Ids are unique within the record: selecting or deleting one configuration must never
  // act on another. An entry without an id, or with one taken, gets a fresh one.
  const used = new Set<string>();
  const apiConfigs = entries.map((raw): AiApiConfig => {
    const entry = isRecord(raw) ? raw : {};
    let id = entry.id === undefined || entry.id === null || entry.id === '' ? `cfg_${now}` : String(entry.id);
    while (used.has(id)) id = `cfg_${now}_${randomBase36()}`;
    used.add(id);
    const model = text(entry.model);
    return {
      id,
      alias: text(entry.alias) || model || '',
      format: entry.provider === 'claude' ? 'claude' : 'openai',
      apiKey: text(entry.apiKey),
      baseUrl: text(entry.baseUrl),
      model,
      compatMode: Boolean(entry.toolCallCompatMode),
      active: entry.active === true || (activeId !== undefined && activeId !== null && id === String(activeId)),
    };
  });
  if (apiConfigs.length > 0 && !apiConfigs.some((c) => c.active)) apiConfigs[0].active = true;
  const retry = Number(record?.retryCount);
  return {
    apiConfigs,
    settings: {
      autoRetry: record?.autoRetryEnabled === null || record?.autoRetryEnabled === undefined ? true : Boolean(record.autoRetryEnabled),
      maxRetries: Number.isFinite(retry) && retry !== 0 ? Math.max(1, retry) : 2,
    },
  };
}

export const fingerprint = (state: Pick<AiState, 'apiConfigs' | 'settings'>) =>
  JSON.stringify({ apiConfigs: state.apiConfigs, settings: state.settings });

interface AiActions {
  createConversation: () => string;
  deleteConversation: (id: string) => void;
  setCurrentConversation: (id: string) => void;
  updateConversationTitle: (id: string, title: string) => void;
  clearAllConversations: () => void;
  addMessage: (message: AiMessage) => void;
  updateMessage: (id: string, fields: Partial<AiMessage>) => void;
  getCurrentMessages: () => AiMessage[];
  addApiConfig: (config: AiApiConfig) => void;
  updateApiConfig: (id: string, fields: Partial<AiApiConfig>) => void;
  deleteApiConfig: (id: string) => void;
  setActiveConfig: (id: string) => void;
  getActiveConfig: () => AiApiConfig | null;
  setStreaming: (flag: boolean) => void;
  setAbortController: (controller: AbortController | null) => void;
  stopGeneration: () => void;
  updateSettings: (fields: Partial<AiChatSettings>) => void;
  loadFromStorage: () => void;
  saveToStorage: () => void;
}

export type AiStore = AiState & AiActions;

let saveTimer: ReturnType<typeof setTimeout> | null = null;
let lastFingerprint = '';
let keysReady: Promise<void> = Promise.resolve();

function cancelPendingSave() {
  if (saveTimer !== null) {
    clearTimeout(saveTimer);
    saveTimer = null;
  }
}

// Writes the browser copy, then syncs the record in the background. Failures are ignored:
// the next save tries again.
export function saveState() {
  cancelPendingSave();
  const state = useAiStore.getState();
  try {
    const t0 = performance.now();
    const json = browserCopy(state);
    const t1 = performance.now();
    storage()?.setItem(STORE_KEY, json);
    const t2 = performance.now();
    debugLog(
      `saveState: stringify=${(t1 - t0).toFixed(1)}ms, setItem=${(t2 - t1).toFixed(1)}ms, size=${(json.length / 1024).toFixed(1)}KB`,
    );
  } catch {
    // a full or unwritable storage: the record below still carries the configurations
  }
  void syncAiSettings(false);
}

function scheduleSave() {
  cancelPendingSave();
  saveTimer = setTimeout(() => {
    saveTimer = null;
    saveState();
  }, SAVE_DELAY_MS);
}

function touch(conversations: AiConversation[], id: string | null, change: (c: AiConversation) => AiConversation) {
  return conversations.map((c) => (c.id === id ? change(c) : c));
}

// What the store holds before anything is loaded.
function emptyData(): AiState {
  return {
    conversations: [],
    currentConversationId: null,
    apiConfigs: [],
    settings: { ...DEFAULT_SETTINGS },
    isStreaming: false,
    abortController: null,
  };
}

export const useAiStore = create<AiStore>()((set, get) => ({
  ...emptyData(),

  createConversation: () => {
    const now = Date.now();
    const conversation: AiConversation = { id: newConversationId(), title: '', messages: [], createdAt: now, updatedAt: now };
    set((s) => ({ conversations: [conversation, ...s.conversations], currentConversationId: conversation.id }));
    saveState();
    return conversation.id;
  },
  deleteConversation: (id) => {
    set((s) => {
      const conversations = s.conversations.filter((c) => c.id !== id);
      const currentConversationId =
        s.currentConversationId === id ? (conversations[0]?.id ?? null) : s.currentConversationId;
      return { conversations, currentConversationId };
    });
    saveState();
  },
  setCurrentConversation: (id) => {
    set({ currentConversationId: id });
    saveState();
  },
  updateConversationTitle: (id, title) => {
    set((s) => ({ conversations: touch(s.conversations, id, (c) => ({ ...c, title, updatedAt: Date.now() })) }));
    saveState();
  },
  clearAllConversations: () => {
    set({ conversations: [], currentConversationId: null });
    saveState();
  },
  addMessage: (message) => {
    set((s) => {
      const now = Date.now();
      if (!s.currentConversationId || !s.conversations.some((c) => c.id === s.currentConversationId)) {
        const conversation: AiConversation = {
          id: newConversationId(),
          title: '',
          messages: [message],
          createdAt: now,
          updatedAt: now,
        };
        return { conversations: [conversation, ...s.conversations], currentConversationId: conversation.id };
      }
      return {
        conversations: touch(s.conversations, s.currentConversationId, (c) => ({
          ...c,
          messages: [...c.messages, message],
          updatedAt: now,
        })),
      };
    });
    scheduleSave();
  },
  updateMessage: (id, fields) => {
    set((s) => ({
      conversations: touch(s.conversations, s.currentConversationId, (c) => ({
        ...c,
        messages: c.messages.map((m) => (m.id === id ? { ...m, ...fields } : m)),
        updatedAt: Date.now(),
      })),
    }));
    scheduleSave();
  },
  getCurrentMessages: () => {
    const s = get();
    return s.conversations.find((c) => c.id === s.currentConversationId)?.messages ?? [];
  },
  addApiConfig: (config) => {
    set((s) => ({ apiConfigs: [...s.apiConfigs, config] }));
    saveState();
  },
  updateApiConfig: (id, fields) => {
    set((s) => ({ apiConfigs: s.apiConfigs.map((c) => (c.id === id ? { ...c, ...fields } : c)) }));
    saveState();
  },
  deleteApiConfig: (id) => {
    set((s) => ({ apiConfigs: s.apiConfigs.filter((c) => c.id !== id) }));
    saveState();
  },
  setActiveConfig: (id) => {
    set((s) => ({ apiConfigs: s.apiConfigs.map((c) => ({ ...c, active: c.id === id })) }));
    saveState();
  },
  getActiveConfig: () => get().apiConfigs.find((c) => c.active) ?? null,
  setStreaming: (flag) => {
    set({ isStreaming: flag });
    if (!flag) saveState();
  },
  setAbortController: (controller) => set({ abortController: controller }),
  stopGeneration: () => {
    get().abortController?.abort();
    set({ isStreaming: false, abortController: null });
  },
  updateSettings: (fields) => {
    set((s) => ({ settings: { ...s.settings, ...fields } }));
    saveState();
  },
  loadFromStorage: () => {
    let raw: string | null = null;
    try {
      raw = storage()?.getItem(STORE_KEY) ?? null;
    } catch {
      raw = null;
    }
    set(parseBrowserCopy(raw));
  },
  saveToStorage: () => saveState(),
}));

async function readRecord(): Promise<any> {
  const api = bridge();
  if (typeof api?.getSetting !== 'function') return undefined;
  const reply = await api.getSetting(SETTINGS_KEY, null);
  return isRecord(reply) ? reply.value : undefined;
}

// Each configuration takes its key from the record's entry with the same id; a key of an
// older browser copy stays where the record has none.
export function mergeKeys(configs: AiApiConfig[], record: any): AiApiConfig[] {
  const entries: any[] = Array.isArray(record?.configs) ? record.configs : [];
  return configs.map((c) => {
    const entry = entries.find((e) => isRecord(e) && String(e.id) === c.id);
    const key = entry && typeof entry.apiKey === 'string' && entry.apiKey ? entry.apiKey : c.apiKey;
    return key === c.apiKey ? c : { ...c, apiKey: key };
  });
}

async function loadKeys() {
  try {
    const record = await readRecord();
    useAiStore.setState((s) => ({ apiConfigs: mergeKeys(s.apiConfigs, record) }));
  } catch {
    // without the record the configurations keep what the browser copy had
  }
}

export async function syncAiSettings(force: boolean): Promise<void> {
  await keysReady;
  const api = bridge();
  if (typeof api?.setSetting !== 'function') return;
  const state = useAiStore.getState();
  const print = fingerprint(state);
  if (!force && print === lastFingerprint) return;
  const record = buildRecord(state, Date.now());
  try {
    const reply = await api.setSetting(SETTINGS_KEY, record);
    if (isRecord(reply) && reply.success === false) return;
    lastFingerprint = print;
    storage()?.setItem(MARKER_KEY, String(record.updatedAt));
  } catch {
    // refused or failed: fingerprint and marker stay, so the next save tries again
  }
}

export async function restoreAiSettings(force: boolean): Promise<boolean> {
  await keysReady;
  const api = bridge();
  if (typeof api?.getSetting !== 'function') return false;
  let record: any;
  try {
    record = await readRecord();
  } catch {
    return false;
  }
  if (!isRecord(record) || !Array.isArray(record.configs)) return false;
  const remote = Number(record.updatedAt) || 0;
  let marker = 0;
  try {
    marker = Number(storage()?.getItem(MARKER_KEY)) || 0;
  } catch {
    marker = 0;
  }
  if (!force && !(remote > marker)) return false;
  const now = Date.now();
  useAiStore.setState(configsFromRecord(record, now));
  saveState();
  try {
    storage()?.setItem(MARKER_KEY, String(remote || now));
  } catch {
    // the marker is advisory
  }
  return true;
}

// Reads the browser copy, fills in the keys from the record, then lets the newer side win.
export function startAiStore() {
  useAiStore.getState().loadFromStorage();
  keysReady = loadKeys();
  setTimeout(() => {
    void restoreAiSettings(false).then((adopted) => {
      if (!adopted) return syncAiSettings(true);
    });
  }, 0);
}

// Test support: forget the in-memory sync state.
export function resetAiStoreForTests() {
  cancelPendingSave();
  lastFingerprint = '';
  keysReady = Promise.resolve();
  useAiStore.setState(emptyData());
}

if (typeof window !== 'undefined' && !(window as any).__quorviAiStoreStarted) {
  (window as any).__quorviAiStoreStarted = true;
  startAiStore();
}
