'use client';
// The /ai-settings page: the AI service configurations (list, add, edit, test, delete,
// pick the active one) and the chat settings.
import { ArrowLeft, Bot, ChevronRight, Loader2, MessageSquare, Plus, Trash2 } from 'lucide-react';
import { useRouter } from 'next/navigation';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { FormatBadge, FormatGlyph, FORMAT_COLORS, FORMAT_NAMES } from '../../components/ai/marks';
import { ConfirmDialog } from '../../components/ui/confirm-dialog';
import { newConfigId, useAiStore, type AiApiConfig, type AiFormat } from '../../lib/ai/store';
import { testAiConnection, trimBase } from '../../lib/ai/wire';
import { endpoint } from '../../lib/endpoints';
import { showNotice } from '../../lib/notice';

type View = 'main' | 'add' | 'edit' | 'conversation';

export const FORMAT_DEFAULTS: Record<AiFormat, () => { baseUrl: string; model: string }> = {
  openai: () => ({ baseUrl: endpoint('aiOpenAiBase'), model: 'gpt-4o' }),
  claude: () => ({ baseUrl: endpoint('aiClaudeBase'), model: 'claude-sonnet-4-5-20250514' }),
};

interface Form {
  id: string | null;
  format: AiFormat;
  alias: string;
  apiKey: string;
  baseUrl: string;
  model: string;
  compatMode: boolean;
}

const freshForm = (): Form => ({ id: null, format: 'openai', alias: '', apiKey: '', compatMode: false, ...FORMAT_DEFAULTS.openai() });

const RETRY_CHOICES = [1, 2, 3, 5, 10];

function Section({ title, children, action }: { title: string; children: React.ReactNode; action?: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h2 className="text-sm font-semibold opacity-70">{title}</h2>
        {action}
      </div>
      <div className="card flex flex-col gap-3 rounded-[20px] bg-[hsl(var(--card))] p-4 shadow-sm">{children}</div>
    </section>
  );
}

function Switch({ checked, onChange, label }: { checked: boolean; onChange: (v: boolean) => void; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={() => onChange(!checked)}
      className={`relative h-6 w-11 shrink-0 rounded-full transition ${checked ? 'bg-[hsl(var(--primary))]' : 'bg-black/20 dark:bg-white/20'}`}
    >
      <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all ${checked ? 'left-[22px]' : 'left-0.5'}`} />
    </button>
  );
}

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <label className="flex flex-col gap-1.5 text-sm">
      <span className="font-medium">{label}</span>
      {children}
    </label>
  );
}

const inputClass =
  'h-10 rounded-[12px] border border-black/10 bg-white/70 px-3 text-sm outline-none focus:border-[hsl(var(--primary))] dark:border-white/15 dark:bg-white/5';

export default function AiSettingsBody() {
  const { t } = useTranslation();
  const router = useRouter();
  const apiConfigs = useAiStore((s) => s.apiConfigs);
  const settings = useAiStore((s) => s.settings);
  const [view, setView] = useState<View>('main');
  const [form, setForm] = useState<Form>(freshForm);
  const [testing, setTesting] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);

  const heading = {
    main: t('ai.settingsTitle'),
    add: t('ai.addConfig'),
    edit: t('ai.editConfig'),
    conversation: t('ai.chatSettings'),
  }[view];

  const openAdd = () => {
    setForm(freshForm());
    setView('add');
  };
  const openEdit = (config: AiApiConfig) => {
    setForm({
      id: config.id,
      format: config.format,
      alias: config.alias,
      apiKey: config.apiKey,
      baseUrl: config.baseUrl,
      model: config.model,
      compatMode: config.compatMode,
    });
    setView('edit');
  };
  const chooseFormat = (format: AiFormat) => setForm((f) => ({ ...f, format, ...FORMAT_DEFAULTS[format]() }));

  const runTest = async () => {
    setTesting(true);
    try {
      const result = await testAiConnection({
        format: form.format,
        apiKey: form.apiKey.trim(),
        baseUrl: trimBase(form.baseUrl.trim()),
        model: form.model.trim(),
        compatMode: form.compatMode,
      });
      if (result.success) showNotice({ message: t('ai.testSuccess'), type: 'success' });
      else showNotice({ message: `${t('ai.testFailed')}: ${result.error}`, type: 'error' });
    } finally {
      setTesting(false);
    }
  };

  const save = () => {
    const apiKey = form.apiKey.trim();
    const baseUrl = trimBase(form.baseUrl.trim());
    const model = form.model.trim();
    if (!apiKey || !baseUrl || !model) {
      showNotice({ message: t('ai.fillRequired'), type: 'error' });
      return;
    }
    const fields = {
      alias: form.alias.trim() || model,
      format: form.format,
      apiKey,
      baseUrl,
      model,
      compatMode: form.compatMode,
    };
    const store = useAiStore.getState();
    if (form.id && store.apiConfigs.some((c) => c.id === form.id)) {
      store.updateApiConfig(form.id, fields);
    } else {
      store.addApiConfig({ id: newConfigId(), ...fields, active: store.apiConfigs.length === 0 });
    }
    showNotice({ message: t('common.success'), type: 'success' });
    setView('main');
  };

  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-6 p-6" data-ai-settings={view}>
      <header className="flex items-center gap-3">
        <button
          type="button"
          data-ai-back=""
          aria-label={t('common.close')}
          className="rounded-full p-2 hover:bg-black/5 dark:hover:bg-white/10"
          onClick={() => (view === 'main' ? router.push('/ai-assistant/') : setView('main'))}
        >
          <ArrowLeft size={20} />
        </button>
        <h1 className="text-xl font-semibold" data-ai-heading="">
          {heading}
        </h1>
      </header>

      {view === 'main' && (
        <>
          <div className="card flex items-center gap-4 rounded-[20px] bg-[hsl(var(--card))] p-5 shadow-sm">
            <span className="flex h-12 w-12 items-center justify-center rounded-2xl bg-[hsl(var(--primary))] text-white">
              <Bot size={26} />
            </span>
            <div>
              <div className="font-semibold">{t('ai.title')}</div>
              <div className="text-sm opacity-70">{t('ai.settingsDesc')}</div>
            </div>
          </div>
          <Section
            title={t('ai.apiConfigs')}
            action={
              <button type="button" data-ai-add="" className="flex items-center gap-1 rounded-[10px] px-3 py-1.5 text-sm hover:bg-black/5 dark:hover:bg-white/10" onClick={openAdd}>
                <Plus size={16} />
                {t('common.add')}
              </button>
            }
          >
            {apiConfigs.length === 0 ? (
              <div className="flex flex-col items-center gap-3 py-6 text-sm opacity-80">
                <span>{t('ai.noConfigs')}</span>
                <button type="button" className="rounded-[12px] bg-[hsl(var(--primary))] px-4 py-2 text-white" onClick={openAdd}>
                  {t('ai.addConfig')}
                </button>
              </div>
            ) : (
              apiConfigs.map((config) => (
                <div
                  key={config.id}
                  data-ai-config={config.id}
                  className="flex cursor-pointer items-center gap-3 rounded-[14px] p-2 hover:bg-black/5 dark:hover:bg-white/5"
                  onClick={() => openEdit(config)}
                >
                  <button
                    type="button"
                    data-ai-select=""
                    aria-pressed={config.active}
                    className="flex h-5 w-5 shrink-0 items-center justify-center rounded-full border-2 border-[hsl(var(--primary))]"
                    onClick={(event) => {
                      event.stopPropagation();
                      useAiStore.getState().setActiveConfig(config.id);
                    }}
                  >
                    {config.active && <span className="h-2.5 w-2.5 rounded-full bg-[hsl(var(--primary))]" />}
                  </button>
                  <FormatBadge format={config.format} size={32} />
                  <div className="min-w-0 flex-1">
                    <div className="truncate font-medium">{config.alias || config.model}</div>
                    <div className="flex items-center gap-2 text-xs opacity-70">
                      <span>{FORMAT_NAMES[config.format]}</span>
                      {config.active && (
                        <span className="flex items-center gap-1 text-green-600">
                          <span className="h-1.5 w-1.5 rounded-full bg-green-500" />
                          {t('ai.enabled')}
                        </span>
                      )}
                    </div>
                  </div>
                  <button
                    type="button"
                    data-ai-delete=""
                    aria-label={t('common.delete')}
                    className="rounded-full p-2 text-red-500 hover:bg-red-500/10"
                    onClick={(event) => {
                      event.stopPropagation();
                      setDeleting(config.id);
                    }}
                  >
                    <Trash2 size={16} />
                  </button>
                </div>
              ))
            )}
          </Section>
          <Section title={t('ai.chatSettings')}>
            <button type="button" data-ai-chat-settings="" className="flex items-center gap-3 text-left" onClick={() => setView('conversation')}>
              <MessageSquare size={20} className="opacity-70" />
              <div className="flex-1">
                <div className="font-medium">{t('ai.chatSettings')}</div>
                <div className="text-xs opacity-70">{t('ai.chatSettingsDesc')}</div>
              </div>
              <ChevronRight size={18} className="opacity-50" />
            </button>
          </Section>
        </>
      )}

      {(view === 'add' || view === 'edit') && (
        <>
          <Section title={t('ai.apiFormat')}>
            <div className="grid grid-cols-2 gap-3">
              {(['claude', 'openai'] as const).map((format) => (
                <button
                  key={format}
                  type="button"
                  data-ai-format={format}
                  aria-pressed={form.format === format}
                  onClick={() => chooseFormat(format)}
                  className={`flex items-center gap-3 rounded-[16px] border-2 p-4 text-left transition ${
                    form.format === format ? 'border-[hsl(var(--primary))]' : 'border-transparent bg-black/5 dark:bg-white/5'
                  }`}
                >
                  <span style={{ color: FORMAT_COLORS[format] }}>
                    <FormatGlyph format={format} size={28} />
                  </span>
                  <span>
                    <span className="block font-semibold">{FORMAT_NAMES[format]}</span>
                    <span className="block text-xs opacity-70">{format === 'claude' ? 'Anthropic' : 'OpenAI'}</span>
                  </span>
                </button>
              ))}
            </div>
          </Section>
          <Section title={t('ai.endpointSettings')}>
            <Field label={t('ai.alias')}>
              <input className={inputClass} data-ai-field="alias" placeholder={t('ai.aliasPlaceholder')} value={form.alias} onChange={(e) => setForm({ ...form, alias: e.target.value })} />
            </Field>
            <Field label="API Key">
              <input
                className={inputClass}
                data-ai-field="apiKey"
                type="password"
                autoComplete="off"
                placeholder="sk-..."
                value={form.apiKey}
                onChange={(e) => setForm({ ...form, apiKey: e.target.value })}
              />
            </Field>
            <Field label="Base URL">
              <input className={inputClass} data-ai-field="baseUrl" value={form.baseUrl} onChange={(e) => setForm({ ...form, baseUrl: e.target.value })} />
            </Field>
            <Field label={t('ai.model')}>
              <input className={inputClass} data-ai-field="model" value={form.model} onChange={(e) => setForm({ ...form, model: e.target.value })} />
            </Field>
            <div className="flex items-center justify-between gap-3">
              <div>
                <div className="text-sm font-medium">{t('ai.compatMode')}</div>
                <div className="text-xs opacity-70">{t('ai.compatModeDesc')}</div>
              </div>
              <Switch checked={form.compatMode} label={t('ai.compatMode')} onChange={(compatMode) => setForm({ ...form, compatMode })} />
            </div>
          </Section>
          <div className="flex justify-end gap-3">
            <button
              type="button"
              data-ai-test=""
              disabled={testing || !form.apiKey.trim() || !form.baseUrl.trim()}
              onClick={() => void runTest()}
              className="flex h-10 items-center gap-2 rounded-[12px] border border-black/10 px-4 text-sm disabled:opacity-50 dark:border-white/15"
            >
              {testing && <Loader2 size={16} className="animate-spin" />}
              {t('ai.testConnection')}
            </button>
            <button type="button" data-ai-save="" onClick={save} className="h-10 rounded-[12px] bg-[hsl(var(--primary))] px-5 text-sm text-white">
              {t('common.save')}
            </button>
          </div>
        </>
      )}

      {view === 'conversation' && (
        <>
          <Section title={t('ai.retrySettings')}>
            <div className="flex items-center justify-between gap-3">
              <div>
                <div className="text-sm font-medium">{t('ai.autoRetry')}</div>
                <div className="text-xs opacity-70">{t('ai.autoRetryDesc')}</div>
              </div>
              <Switch checked={settings.autoRetry} label={t('ai.autoRetry')} onChange={(autoRetry) => useAiStore.getState().updateSettings({ autoRetry })} />
            </div>
            <div className={`flex items-center justify-between gap-3 ${settings.autoRetry ? '' : 'opacity-50'}`}>
              <div className="text-sm font-medium">{t('ai.maxRetries')}</div>
              <select
                data-ai-max-retries=""
                className={inputClass}
                disabled={!settings.autoRetry}
                value={settings.maxRetries}
                onChange={(e) => useAiStore.getState().updateSettings({ maxRetries: Number(e.target.value) })}
              >
                {RETRY_CHOICES.map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
            </div>
          </Section>
          <Section title={t('ai.dataManagement')}>
            <button type="button" data-ai-clear="" className="flex items-center gap-3 text-left text-red-500" onClick={() => setClearing(true)}>
              <Trash2 size={18} />
              <div>
                <div className="font-medium">{t('ai.deleteAllConversations')}</div>
                <div className="text-xs opacity-80">{t('ai.deleteAllConversationsDesc')}</div>
              </div>
            </button>
          </Section>
        </>
      )}

      <ConfirmDialog
        open={deleting !== null}
        title={t('ai.deleteConfig')}
        description={t('ai.deleteConfigDesc')}
        confirmText={t('common.confirm')}
        cancelText={t('common.cancel')}
        onCancel={() => setDeleting(null)}
        onConfirm={() => {
          if (deleting) useAiStore.getState().deleteApiConfig(deleting);
          setDeleting(null);
          showNotice({ message: t('common.success'), type: 'success' });
        }}
      />
      <ConfirmDialog
        open={clearing}
        title={t('ai.deleteAllConversations')}
        description={t('ai.deleteAllConversationsDesc')}
        confirmText={t('common.confirm')}
        cancelText={t('common.cancel')}
        onCancel={() => setClearing(false)}
        onConfirm={() => {
          useAiStore.getState().clearAllConversations();
          setClearing(false);
          showNotice({ message: t('common.success'), type: 'success' });
        }}
      />
    </div>
  );
}
