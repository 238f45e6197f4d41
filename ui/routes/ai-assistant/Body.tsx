'use client';
// The /ai-assistant page: a chat with the configured AI service, which acts on Quorvi
// through the assistant's tools. Every text from the model or a tool is shown as plain
// text.
import {
  Activity,
  AlertCircle,
  BarChart3,
  Bot,
  Check,
  CheckCircle2,
  ChevronDown,
  Copy,
  FileCode,
  Globe,
  Loader2,
  MessageSquare,
  Plus,
  Send,
  Settings,
  Square,
  Trash2,
  Wrench,
} from 'lucide-react';
import { useRouter } from 'next/navigation';
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { FormatBadge } from '../../components/ai/marks';
import { ConfirmDialog } from '../../components/ui/confirm-dialog';
import { Dialog, DialogContent, DialogTitle } from '../../components/ui/dialog';
import { defaultDeps, sendMessage } from '../../lib/ai/conversation';
import { whiteSpaceClass } from '../../lib/ai/message-text';
import { toolLabel } from '../../lib/ai/prompt';
import { useAiStore, type AiConversation, type AiMessage, type AiToolCall } from '../../lib/ai/store';
import { createCoreApi } from '../../lib/core-api';
import { localDate, localHoursMinutes } from '../../lib/format';
import { currentLanguage, translateMessage } from '../../lib/i18n';

const MIN_INPUT_HEIGHT = 42;
const MAX_INPUT_HEIGHT = 128;
const SCROLL_SLACK = 100;

const QUICK_ACTIONS = [
  { label: 'ai.quickStatus', prompt: 'ai.quickStatusPrompt', Icon: Activity },
  { label: 'ai.quickProxies', prompt: 'ai.quickProxiesPrompt', Icon: Globe },
  { label: 'ai.quickTraffic', prompt: 'ai.quickTrafficPrompt', Icon: BarChart3 },
  { label: 'ai.quickConfig', prompt: 'ai.quickConfigPrompt', Icon: FileCode },
] as const;

const deps = defaultDeps(() => createCoreApi());

function StatusMark({ status }: { status: AiToolCall['status'] }) {
  if (status === 'executing') return <Loader2 size={14} className="animate-spin" />;
  if (status === 'completed') return <CheckCircle2 size={14} className="text-green-600" />;
  if (status === 'failed') return <AlertCircle size={14} className="text-red-500" />;
  return <Wrench size={14} className="opacity-70" />;
}

function StatusText({ status }: { status: AiToolCall['status'] }) {
  const { t } = useTranslation();
  if (status === 'pending') return null;
  const key = status === 'completed' ? 'ai.toolCompleted' : status === 'failed' ? 'ai.toolFailed' : 'ai.toolExecuting';
  return (
    <span className="opacity-70" data-tool-status={status}>
      {t(key)}
    </span>
  );
}

function PreviewBlock({ text }: { text: string }) {
  return (
    <pre className="max-h-64 overflow-auto rounded-[10px] bg-black/5 p-2 font-mono text-xs dark:bg-white/5" data-tool-preview="">
      {text.split('\n').map((line, i) => {
        const ground = line.startsWith('+ ')
          ? 'bg-green-500/15'
          : line.startsWith('- ')
            ? 'bg-red-500/15'
            : line.startsWith('@@')
              ? 'bg-accent-blue/15'
              : '';
        return (
          <div key={i} className={`${ground} min-h-[1.25em] whitespace-pre-wrap break-all px-1`}>
            {line}
          </div>
        );
      })}
    </pre>
  );
}

function ToolCalls({ calls }: { calls: AiToolCall[] }) {
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const cards = calls.some((c) => c.preview);
  if (!cards) {
    return (
      <div className="mt-2 flex flex-wrap gap-2">
        {calls.map((call) => (
          <span key={call.id} data-tool-chip={call.name} className="inline-flex items-center gap-1.5 rounded-full bg-black/5 px-2.5 py-1 text-xs dark:bg-white/10">
            <StatusMark status={call.status} />
            <span>{toolLabel(call.name)}</span>
            <StatusText status={call.status} />
          </span>
        ))}
      </div>
    );
  }
  return (
    <div className="mt-2 flex flex-col gap-2">
      {calls.map((call) => (
        <div key={call.id} data-tool-card={call.name} className="rounded-[12px] border border-black/10 bg-white/60 p-2 text-xs dark:border-white/10 dark:bg-white/5">
          <button
            type="button"
            className="flex w-full items-center gap-1.5 text-left"
            onClick={() => setOpen((o) => ({ ...o, [call.id]: !o[call.id] }))}
          >
            <StatusMark status={call.status} />
            <span className="font-medium">{toolLabel(call.name)}</span>
            <StatusText status={call.status} />
            {call.preview && <ChevronDown size={14} className={`ml-auto transition ${open[call.id] ? 'rotate-180' : ''}`} />}
          </button>
          {call.preview && open[call.id] && (
            <div className="mt-2">
              <PreviewBlock text={call.preview} />
            </div>
          )}
        </div>
      ))}
    </div>
  );
}

// A streamed answer only grows: the new end is appended to the text node in place, so
// the engine lays out the last lines again instead of the whole answer on every update.
function GrowingText({ text }: { text: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const node = element.firstChild;
    if (node instanceof Text && element.childNodes.length === 1 && text.startsWith(node.data)) {
      if (text.length > node.data.length) node.appendData(text.slice(node.data.length));
    } else {
      element.textContent = text;
    }
  }, [text]);
  return <span ref={ref} />;
}

function timeText(ms: number) {
  try {
    return localHoursMinutes(ms, currentLanguage());
  } catch {
    return '';
  }
}

// Memoised: while an answer streams only its own message changes.
// The waiting mark belongs to the answer being streamed; an answer that ended empty
// (a stopped or failed turn, also after a reload) draws nothing.
const MessageView = memo(function MessageView({ message, live }: { message: AiMessage; live: boolean }) {
  const { t } = useTranslation();
  const [thinkingOpen, setThinkingOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  if (message.role === 'tool') return null;
  const user = message.role === 'user';
  const waiting = live && !user && !message.content && !(message.toolCalls && message.toolCalls.length);
  return (
    <div className={`flex flex-col ${user ? 'items-end' : 'items-start'}`} data-message-role={message.role} data-message-id={message.id}>
      {!user && message.thinking && (
        <div className="mb-1 max-w-[85%] text-xs">
          <button type="button" className="flex items-center gap-1 opacity-70" onClick={() => setThinkingOpen(!thinkingOpen)}>
            <ChevronDown size={12} className={thinkingOpen ? 'rotate-180' : ''} />
            {t('ai.thinking')}
          </button>
          {thinkingOpen && (
            <div className={`mt-1 ${whiteSpaceClass(message.thinking)} rounded-[10px] bg-black/5 p-2 opacity-80 dark:bg-white/5`}>
              {message.thinking}
            </div>
          )}
        </div>
      )}
      {(user || message.content || waiting) && (
      <div
        data-message-content=""
        className={`max-w-[85%] ${whiteSpaceClass(message.content)} break-words rounded-[16px] px-3.5 py-2.5 text-sm ${
          user ? 'bg-[hsl(var(--primary))] text-white' : 'bg-[hsl(var(--card))] shadow-sm'
        }`}
      >
        {waiting ? (
          <span className="flex gap-1 py-1" data-waiting="">
            {[0, 1, 2].map((i) => (
              <span key={i} className="h-1.5 w-1.5 animate-bounce rounded-full bg-current opacity-60" style={{ animationDelay: `${i * 150}ms` }} />
            ))}
          </span>
        ) : (
          <GrowingText text={message.content} />
        )}
      </div>
      )}
      {!user && message.toolCalls && message.toolCalls.length > 0 && (
        <div className="max-w-[85%]">
          <ToolCalls calls={message.toolCalls} />
        </div>
      )}
      <div className="mt-1 flex items-center gap-2 text-[11px] opacity-60">
        <span>{timeText(message.timestamp)}</span>
        {!user && (
          <button
            type="button"
            aria-label={translateMessage('复制')}
            onClick={() => {
              void navigator.clipboard?.writeText(message.content).then(() => {
                setCopied(true);
                setTimeout(() => setCopied(false), 2000);
              });
            }}
          >
            {copied ? <Check size={12} /> : <Copy size={12} />}
          </button>
        )}
      </div>
    </div>
  );
});

// The rows of the conversation dialog. A component of its own, so they are built only
// while the dialog is open, not on every update of the page (an answer that streams).
function ConversationRows({
  conversations,
  currentId,
  onChoose,
}: {
  conversations: AiConversation[];
  currentId: string | null;
  onChoose: (id: string) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="mt-4 flex max-h-[50vh] flex-col gap-1 overflow-y-auto">
      {conversations.length === 0 ? (
        <div className="py-6 text-center text-sm opacity-70">{t('ai.noConversations')}</div>
      ) : (
        conversations.map((c) => (
          <div
            key={c.id}
            data-conversation={c.id}
            className={`flex cursor-pointer items-center gap-2 rounded-[12px] p-2.5 ${
              c.id === currentId ? 'bg-[hsl(var(--primary))]/10' : 'hover:bg-black/5 dark:hover:bg-white/5'
            }`}
            onClick={() => onChoose(c.id)}
          >
            <div className="min-w-0 flex-1">
              <div className="truncate text-sm font-medium">{c.title || t('ai.untitledConversation')}</div>
              <div className="text-xs opacity-60">
                {c.messages.length} {t('ai.messages')} · {localDate(c.updatedAt, currentLanguage())}
              </div>
            </div>
            <button
              type="button"
              aria-label={t('common.delete')}
              className="rounded-full p-1.5 text-red-500 hover:bg-red-500/10"
              onClick={(e) => {
                e.stopPropagation();
                useAiStore.getState().deleteConversation(c.id);
              }}
            >
              <Trash2 size={14} />
            </button>
          </div>
        ))
      )}
    </div>
  );
}

export default function AiAssistantBody() {
  const { t } = useTranslation();
  const router = useRouter();
  const conversations = useAiStore((s) => s.conversations);
  const currentId = useAiStore((s) => s.currentConversationId);
  const isStreaming = useAiStore((s) => s.isStreaming);
  const active = useAiStore((s) => s.apiConfigs.find((c) => c.active) ?? null);
  const messages = useMemo(() => conversations.find((c) => c.id === currentId)?.messages ?? [], [conversations, currentId]);
  const [input, setInput] = useState('');
  const [listOpen, setListOpen] = useState(false);
  const [missingOpen, setMissingOpen] = useState(false);
  const autoScroll = useRef(true);
  const listRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    // Only the list scrolls: scrolling the end mark into view would move the page too.
    // In the next frame: reading the list's height now would force a layout per update.
    const frame = requestAnimationFrame(() => {
      const list = listRef.current;
      if (autoScroll.current && list) list.scrollTo({ top: list.scrollHeight, behavior: 'smooth' });
    });
    return () => cancelAnimationFrame(frame);
  }, [messages]);

  const resizeInput = () => {
    const area = inputRef.current;
    if (!area) return;
    area.style.height = `${MIN_INPUT_HEIGHT}px`;
    area.style.height = `${Math.min(MAX_INPUT_HEIGHT, Math.max(MIN_INPUT_HEIGHT, area.scrollHeight))}px`;
  };

  const send = (text: string) => {
    if (!text.trim() || useAiStore.getState().isStreaming) return;
    if (!useAiStore.getState().getActiveConfig()) {
      setMissingOpen(true);
      return;
    }
    setInput('');
    if (inputRef.current) inputRef.current.style.height = `${MIN_INPUT_HEIGHT}px`;
    autoScroll.current = true;
    void sendMessage(text, deps).then((outcome) => {
      if (outcome === 'no-config') setMissingOpen(true);
    });
  };

  const newConversation = () => {
    useAiStore.getState().createConversation();
    setInput('');
  };

  const quickRow = (
    <div className="flex flex-wrap gap-2" data-quick-actions="">
      {QUICK_ACTIONS.map(({ label, prompt, Icon }) => (
        <button
          key={label}
          type="button"
          data-quick={label}
          className="flex items-center gap-1.5 rounded-full bg-black/5 px-3 py-1.5 text-xs hover:bg-black/10 dark:bg-white/10 dark:hover:bg-white/15"
          onClick={() => send(t(prompt))}
        >
          <Icon size={14} />
          {t(label)}
        </button>
      ))}
    </div>
  );

  return (
    <div className="flex h-full min-h-0 w-full flex-col gap-3 p-6" data-ai-assistant="">
      <div>
        <h1 className="text-xl font-semibold" data-ai-heading="">
          {t('ai.title')}
        </h1>
        <p className="text-sm opacity-70">{t('ai.subtitle')}</p>
      </div>
      <div
        className="card flex flex-col overflow-hidden rounded-[24px] bg-[hsl(var(--card))] shadow-sm"
        style={{ height: 'calc(100vh - 190px)', minHeight: 420 }}
      >
        <div className="flex items-center gap-2 border-b border-black/5 px-4 py-2.5 dark:border-white/10">
          <button
            type="button"
            data-ai-conversations=""
            className="hidden items-center gap-1.5 rounded-[10px] px-2.5 py-1.5 text-sm hover:bg-black/5 sm:flex dark:hover:bg-white/10"
            onClick={() => setListOpen(true)}
          >
            <MessageSquare size={16} />
            {t('ai.conversations')}
          </button>
          <button type="button" data-ai-new="" aria-label={t('ai.newConversation')} className="rounded-[10px] p-1.5 hover:bg-black/5 dark:hover:bg-white/10" onClick={newConversation}>
            <Plus size={18} />
          </button>
          <div className="ml-auto flex items-center gap-2">
            {active && (
              <span className="flex items-center gap-1.5 text-sm" data-ai-active-config="">
                <FormatBadge format={active.format} size={20} />
                <span className="max-w-[120px] truncate">{active.alias || active.model}</span>
              </span>
            )}
            <button
              type="button"
              data-ai-settings-link=""
              aria-label={t('ai.settingsTitle')}
              className="rounded-[10px] p-1.5 hover:bg-black/5 dark:hover:bg-white/10"
              onClick={() => router.push('/ai-settings/')}
            >
              <Settings size={18} />
            </button>
          </div>
        </div>

        <div
          ref={listRef}
          data-ai-messages=""
          className="min-h-0 flex-1 overflow-y-auto px-4 py-4"
          onScroll={() => {
            const el = listRef.current;
            if (el) autoScroll.current = el.scrollHeight - el.scrollTop - el.clientHeight < SCROLL_SLACK;
          }}
        >
          {messages.length === 0 ? (
            <div className="flex h-full flex-col items-center justify-center gap-4 text-center" data-ai-welcome="">
              <span className="flex h-14 w-14 items-center justify-center rounded-2xl bg-[hsl(var(--primary))] text-white">
                <Bot size={30} />
              </span>
              <div className="text-lg font-semibold">{t('ai.welcome')}</div>
              <div className="max-w-md text-sm opacity-70">{t('ai.welcomeDesc')}</div>
              <div className="grid grid-cols-2 gap-2">
                {QUICK_ACTIONS.map(({ label, prompt, Icon }) => (
                  <button
                    key={label}
                    type="button"
                    data-quick={label}
                    className="flex items-center gap-2 rounded-[14px] bg-black/5 px-4 py-3 text-sm hover:bg-black/10 dark:bg-white/10 dark:hover:bg-white/15"
                    onClick={() => send(t(prompt))}
                  >
                    <Icon size={16} />
                    {t(label)}
                  </button>
                ))}
              </div>
            </div>
          ) : (
            <div className="flex flex-col gap-4">
              {messages.map((message, i) => (
                <MessageView key={message.id} message={message} live={isStreaming && i === messages.length - 1} />
              ))}
            </div>
          )}
        </div>

        {messages.length > 0 && !isStreaming && <div className="px-4 pb-2">{quickRow}</div>}

        <div className="flex items-end gap-2 border-t border-black/5 p-3 dark:border-white/10">
          <textarea
            ref={inputRef}
            data-ai-input=""
            rows={1}
            value={input}
            placeholder={t('ai.inputPlaceholder')}
            style={{ height: MIN_INPUT_HEIGHT }}
            className="flex-1 resize-none rounded-[14px] border border-black/10 bg-white/70 px-3 py-2.5 text-sm outline-none focus:border-[hsl(var(--primary))] dark:border-white/15 dark:bg-white/5"
            onChange={(e) => {
              setInput(e.target.value);
              resizeInput();
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                send(input);
              }
            }}
          />
          {isStreaming ? (
            <button
              type="button"
              data-ai-stop=""
              aria-label={translateMessage('停止')}
              className="flex h-[42px] w-[42px] items-center justify-center rounded-[14px] bg-red-500 text-white"
              onClick={() => useAiStore.getState().stopGeneration()}
            >
              <Square size={16} />
            </button>
          ) : (
            <button
              type="button"
              data-ai-send=""
              aria-label={translateMessage('发送')}
              disabled={!input.trim() || !active}
              className="flex h-[42px] w-[42px] items-center justify-center rounded-[14px] bg-[hsl(var(--primary))] text-white disabled:opacity-50"
              onClick={() => send(input)}
            >
              <Send size={16} />
            </button>
          )}
        </div>
      </div>

      <Dialog open={listOpen} onOpenChange={setListOpen}>
        <DialogContent>
          <DialogTitle>{t('ai.conversations')}</DialogTitle>
          <button
            type="button"
            className="mt-4 flex w-full items-center justify-center gap-2 rounded-[12px] bg-[hsl(var(--primary))] py-2 text-sm text-white"
            onClick={() => {
              newConversation();
              setListOpen(false);
            }}
          >
            <Plus size={16} />
            {t('ai.newConversation')}
          </button>
          <ConversationRows
            conversations={conversations}
            currentId={currentId}
            onChoose={(id) => {
              useAiStore.getState().setCurrentConversation(id);
              setListOpen(false);
            }}
          />
        </DialogContent>
      </Dialog>

      <ConfirmDialog
        open={missingOpen}
        title={t('ai.noApiConfig')}
        description={t('ai.noApiConfigDesc')}
        confirmText={t('ai.goSettings')}
        cancelText={t('common.cancel')}
        onCancel={() => setMissingOpen(false)}
        onConfirm={() => {
          setMissingOpen(false);
          router.push('/ai-settings/');
        }}
      />
    </div>
  );
}
