'use client';
// The converter page: share links or subscriptions in, a client configuration out,
// published on the loopback server and optionally added as a profile.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { Copy, Download, Loader2, Play, Plus, Settings, Square } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../components/ui/dialog';
import { bridge, isRecord } from '../../lib/bridge';
import { downloadLink } from '../../lib/download-link';
import { translateMessage } from '../../lib/i18n';
import { showNotice } from '../../lib/notice';
import { Switch } from '../../components/profile-form/fields';
import { listOf, otherProfileActive } from '../../lib/profiles';
import { BTN_GHOST, BTN_PRIMARY, CARD, FIELD } from '../../components/profile-form/styles';
import {
  PROFILE_TARGETS,
  TARGET_FORMATS,
  TEMPLATE_TARGETS,
  cleanConverterError,
  errorOf,
  exportName,
  readPort,
  loopbackLink,
  planAddresses,
  profileName,
  publishName,
  readAddReply,
} from './logic';

interface Options {
  enableUdp: boolean;
  enableTcpFastOpen: boolean;
  skipCertificateVerify: boolean;
  autoAddEmoji: boolean;
}
interface ConverterSettings {
  port: number;
  autoStart: boolean;
  userAgent: string;
}
const DEFAULT_SETTINGS: ConverterSettings = { port: 59999, autoStart: false, userAgent: 'Quorvi-Converter/1.0' };
const AGENTS: Array<[string, string]> = [
  ['默认 (Quorvi)', 'Quorvi-Converter/1.0'],
  ['Clash Meta', 'ClashMeta'],
  ['Dovav Evuve', 'Dovav-Evuve'],
];

class Failure extends Error {}

async function conv(name: string, ...args: unknown[]): Promise<any> {
  const member = bridge()?.converter?.[name];
  if (typeof member !== 'function') throw new Failure('converter.errors.apiUnavailable');
  return await member(...args);
}
const succeeded = (reply: unknown) => (isRecord(reply) ? reply.success === true : !!reply);

export default function ConverterBody() {
  const { t } = useTranslation();
  const [mode, setMode] = useState<'url' | 'content'>('url');
  const [urls, setUrls] = useState('');
  const [content, setContent] = useState('');
  const [format, setFormat] = useState('clash-meta');
  const [filter, setFilter] = useState('');
  const [options, setOptions] = useState<Options>({ enableUdp: true, enableTcpFastOpen: false, skipCertificateVerify: false, autoAddEmoji: false });
  const [useTemplate, setUseTemplate] = useState(true);
  const [templates, setTemplates] = useState<Array<{ id: string; name: string; description?: string }>>([]);
  const [templateId, setTemplateId] = useState<string | null>(null);
  const [preview, setPreview] = useState<any[]>([]);
  const [converting, setConverting] = useState(false);
  const [result, setResult] = useState<any>(null);
  const [link, setLink] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [settings, setSettings] = useState<ConverterSettings>(DEFAULT_SETTINGS);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [draft, setDraft] = useState<ConverterSettings>(DEFAULT_SETTINGS);
  const [portText, setPortText] = useState(String(DEFAULT_SETTINGS.port));
  const [portRefused, setPortRefused] = useState(false);
  // The port the running server listens on, as its status tells (the chip shows it, not
  // the stored setting, which the server may not have been able to use).
  const [listening, setListening] = useState<number | null>(null);
  const [banner, setBanner] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [added, setAdded] = useState<null | { activated: boolean }>(null);
  const resultFormat = useRef(format);

  const clean = (error: unknown, fallback = 'converter.errors.unknownError') => {
    const text = cleanConverterError(error, t(fallback));
    return text.startsWith('converter.') ? t(text) : text;
  };
  const fail = (key: string, error: unknown, fallback?: string) => {
    const message = t(key, { error: clean(error, fallback) });
    setBanner(message);
    showNotice({ type: 'error', message });
  };

  const readStatus = async () => {
    try {
      const status = await conv('serverStatus');
      if (!succeeded(status)) throw new Failure(errorOf(status));
      setRunning(status.isRunning === true);
      const port = Number(status.port);
      setListening(status.isRunning === true && Number.isInteger(port) && port > 0 ? port : null);
    } catch (error) {
      setBanner(clean(error));
    }
  };

  useEffect(() => {
    void readStatus();
    void (async () => {
      try {
        const reply = await conv('getTemplates');
        if (!succeeded(reply)) throw new Failure(errorOf(reply));
        const list = Array.isArray(reply.templates) ? reply.templates : [];
        setTemplates(list);
        if (list.length) setTemplateId((id) => id ?? list[0].id);
      } catch (error) {
        setBanner(clean(error));
      }
    })();
    void (async () => {
      try {
        const reply = await conv('getSettings');
        if (!succeeded(reply)) throw new Failure(errorOf(reply));
        const s = isRecord(reply.settings) ? reply.settings : {};
        setSettings({
          port: Number(s.port) || DEFAULT_SETTINGS.port,
          autoStart: typeof s.autoStart === 'boolean' ? s.autoStart : DEFAULT_SETTINGS.autoStart,
          userAgent: typeof s.userAgent === 'string' && s.userAgent ? s.userAgent : DEFAULT_SETTINGS.userAgent,
        });
      } catch (error) {
        setBanner(clean(error));
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!content.trim()) {
      setPreview([]);
      return;
    }
    let current = true;
    void conv('parseProxies', content)
      .then((reply) => current && setPreview(isRecord(reply) && reply.success && Array.isArray(reply.proxies) ? reply.proxies : []))
      .catch(() => current && setPreview([]));
    return () => {
      current = false;
    };
  }, [content]);

  const chooseFormat = (value: string) => {
    setFormat(value);
    if (TEMPLATE_TARGETS.includes(value)) {
      setUseTemplate(true);
      if (!templateId && templates.length) setTemplateId(templates[0].id);
    }
  };

  const convert = async () => {
    let input = '';
    let sourceUrl: string | null = null;
    if (mode === 'url') {
      const plan = planAddresses(urls);
      if (plan.kind === 'empty') return showNotice({ type: 'error', message: t('converter.errors.emptyUrl') });
      if (plan.kind === 'content') {
        input = plan.content;
        setContent(plan.content);
      } else {
        setConverting(true);
        setResult(null);
        setLink(null);
        try {
          if (plan.addresses.length === 1) {
            const reply = await conv('fetchUrl', plan.addresses[0]);
            if (!succeeded(reply) || typeof reply.content !== 'string') throw new Failure(errorOf(reply) || t('converter.errors.fetchError'));
            input = reply.content;
          } else {
            const parts: string[] = [];
            for (const address of plan.addresses) {
              try {
                const reply = await conv('fetchUrl', address);
                if (succeeded(reply) && typeof reply.content === 'string') parts.push(reply.content);
                else console.warn('[Converter] fetch failed', errorOf(reply));
              } catch (error) {
                console.warn('[Converter] fetch failed', error);
              }
            }
            if (!parts.length) throw new Failure('converter.errors.fetchError');
            input = parts.join('\n');
          }
          sourceUrl = urls;
          setContent(input);
        } catch (error) {
          fail('converter.errors.fetchFailed', error);
          setConverting(false);
          return;
        }
      }
    } else {
      input = content;
      if (!input.trim()) return showNotice({ type: 'error', message: t('converter.errors.emptyInput') });
    }
    setConverting(true);
    try {
      await new Promise((r) => setTimeout(r, 300));
      const templated = useTemplate && !!templateId;
      const reply = templated
        ? await conv('convertWithTemplate', { input, targetFormat: format, templateId, filterRegex: filter, options })
        : await conv('convert', { input, targetFormat: format, filterRegex: filter.trim() || null, options, processors: null });
      if (!succeeded(reply)) throw new Failure(errorOf(reply) || t('converter.errors.convertError'));
      setResult(reply);
      resultFormat.current = format;
      showNotice({ type: 'success', message: t('converter.success.converted', { input: reply.inputProxyCount, output: reply.outputProxyCount }) });
      await publish(input, sourceUrl, templated);
    } catch (error) {
      const message = clean(error, 'converter.errors.convertError');
      setBanner(message);
      setFailure(message);
    } finally {
      setConverting(false);
    }
  };

  const publish = async (input: string, sourceUrl: string | null, templated: boolean) => {
    try {
      const started = await conv('startServer');
      if (!succeeded(started)) throw new Failure(errorOf(started));
      const reply = await conv('createSubscription', {
        name: publishName(format, Math.floor(Date.now() / 1000)),
        sourceUrl: mode === 'url' ? sourceUrl : null,
        sourceContent: input,
        targetFormat: format,
        filterRegex: filter.trim() || null,
        templateId: templated ? templateId : null,
        options,
      });
      if (!succeeded(reply)) throw new Failure(errorOf(reply));
      setLink(typeof reply.url === 'string' ? reply.url : null);
      setRunning(true);
      void readStatus();
      showNotice({ type: 'success', message: t('converter.success.subscriptionCreated') });
    } catch (error) {
      fail('converter.errors.subscriptionFailed', error);
    }
  };

  const exportResult = () => {
    const output = result?.output;
    if (typeof output !== 'string' || !output) return showNotice({ type: 'error', message: t('converter.errors.noResult') });
    const name = exportName(resultFormat.current, Date.now());
    const blobUrl = URL.createObjectURL(new Blob([output], { type: 'text/plain;charset=utf-8' }));
    downloadLink(blobUrl, name);
    setTimeout(() => URL.revokeObjectURL(blobUrl), 10_000);
    showNotice({ type: 'success', message: t('converter.success.exported') });
  };

  const addToConfig = async () => {
    if (!link) return showNotice({ type: 'error', message: t('converter.errors.noSubscriptionUrl') });
    if (!PROFILE_TARGETS.includes(format)) return showNotice({ type: 'error', message: t('converter.errors.formatNotSupported') });
    try {
      const reply = await conv('addToConfig', { name: profileName(format, Math.floor(Date.now() / 1000)), url: loopbackLink(link) });
      const reading = readAddReply(reply);
      if (!reading.ok) throw new Failure(reading.error ? translateMessage(reading.error) : '');
      let activated = false;
      let preferredFailed = false;
      const api = bridge();
      if (typeof api?.getActiveConfig === 'function') {
        let active: unknown = undefined;
        try {
          active = await api.getActiveConfig();
        } catch {
          active = undefined;
        }
        let others: unknown[] = [];
        try {
          others = listOf(await api.getSubscriptions?.());
        } catch {
          others = [];
        }
        const none = active !== undefined && !otherProfileActive(others as Array<{ path?: unknown }>, typeof active === 'string' ? active : null, reading.path);
        if (none && typeof api.setPreferredConfig === 'function') {
          const set = await api.setPreferredConfig(reading.path).catch((e: unknown) => ({ success: false, error: String(e) }));
          if (isRecord(set) && set.success === false) {
            preferredFailed = true;
            fail('converter.errors.addedButActivateFailed', errorOf(set), 'converter.errors.setPreferredFailed');
          } else activated = true;
        }
      }
      setAdded({ activated });
      const detail = { filePath: reading.path, activated, source: 'converter' };
      window.dispatchEvent(new CustomEvent('profile-updated', { detail }));
      window.dispatchEvent(new CustomEvent('subscription-added', { detail }));
      if (!preferredFailed) setBanner(null);
      showNotice({ type: 'success', message: t(activated ? 'converter.success.addedToConfigActivated' : 'converter.success.addedToConfig') });
    } catch (error) {
      fail('converter.errors.addToConfigFailed', error instanceof Error && !error.message ? t('converter.errors.addToConfigError') : error, 'converter.errors.addToConfigError');
    }
  };

  const toggleServer = async () => {
    const stopping = running;
    try {
      const reply = await conv(stopping ? 'stopServer' : 'startServer');
      if (!succeeded(reply)) throw new Failure(errorOf(reply));
      setBanner(null);
      showNotice({ type: 'success', message: t(stopping ? 'converter.success.serverStopped' : 'converter.success.serverStarted') });
      await readStatus();
    } catch (error) {
      fail(stopping ? 'converter.errors.stopServerFailed' : 'converter.errors.startServerFailed', error);
    }
  };

  const saveSettings = async () => {
    const port = readPort(portText);
    if (port === null) {
      setPortRefused(true);
      showNotice({ type: 'error', message: t('converter.errors.invalidPort') });
      return;
    }
    const wanted = { ...draft, port };
    try {
      const reply = await conv('saveSettings', wanted);
      if (!succeeded(reply)) throw new Failure(errorOf(reply));
      setBanner(null);
      setSettings(wanted);
      if (running) {
        const stopped = await conv('stopServer');
        if (!succeeded(stopped)) throw new Failure(errorOf(stopped));
        const started = await conv('startServer');
        if (!succeeded(started)) throw new Failure(errorOf(started));
        await readStatus();
      }
      showNotice({ type: 'success', message: t('converter.success.settingsSaved') });
      setSettingsOpen(false);
    } catch (error) {
      fail('converter.errors.saveSettingsFailed', error);
    }
  };

  const field = mode === 'url' ? urls : content;
  const option = (key: keyof Options, label: string) => (
    <label className="flex items-center gap-2 text-sm">
      <Switch checked={options[key]} onChange={(v) => setOptions({ ...options, [key]: v })} label={t(label)} />
      {t(label)}
    </label>
  );

  return (
    <div className="flex h-full flex-col gap-4 overflow-auto p-6" data-page="converter">
      <header className="flex items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold" data-page-heading="">{t('converter.title')}</h1>
          <p className="mt-1 text-sm opacity-70">{t('converter.subtitle')}</p>
        </div>
        <div className="flex items-center gap-2">
          <span className={`rounded-full px-3 py-1 text-xs ${running ? 'bg-green-500/15 text-green-700' : 'bg-black/5'}`} data-server-chip="">
            {running ? `${t('converter.server.running')} · ${listening ?? settings.port}` : t('converter.server.stopped')}
          </span>
          <button type="button" className={BTN_GHOST} onClick={() => void toggleServer()} data-action="server">
            {running ? <Square size={14} /> : <Play size={14} />}
            {t(running ? 'converter.server.stop' : 'converter.server.start')}
          </button>
          <button type="button" className={BTN_GHOST} onClick={() => { setDraft(settings); setPortText(String(settings.port)); setPortRefused(false); setSettingsOpen(true); }} data-action="settings">
            <Settings size={16} />
          </button>
        </div>
      </header>
      {banner ? <div className="rounded-xl bg-amber-400/20 px-4 py-2 text-sm text-amber-700 dark:text-amber-300" data-banner="">{banner}</div> : null}
      <div className="grid gap-4 lg:grid-cols-2">
        <section className={CARD}>
          <div className="mb-3 flex gap-2">
            {(['url', 'content'] as const).map((m) => (
              <button key={m} type="button" data-mode={m} onClick={() => setMode(m)} className={`rounded-full px-4 py-1.5 text-sm ${mode === m ? 'bg-accent-blue text-white' : 'bg-black/5'}`}>
                {t(m === 'url' ? 'converter.input.url' : 'converter.input.content')}
              </button>
            ))}
          </div>
          <textarea
            className={`${FIELD} font-mono`}
            rows={8}
            data-field={mode}
            placeholder={t(mode === 'url' ? 'converter.input.urlPlaceholder' : 'converter.input.contentPlaceholder')}
            value={field}
            onChange={(e) => (mode === 'url' ? setUrls(e.target.value) : setContent(e.target.value))}
          />
          <div className="mt-3 grid gap-3 sm:grid-cols-2">
            <label className="flex flex-col gap-1 text-sm">
              {t('converter.settings.targetFormat')}
              <select className={FIELD} value={format} onChange={(e) => chooseFormat(e.target.value)} data-field="format">
                {TARGET_FORMATS.map(([value, label]) => (
                  <option key={value} value={value}>{label}</option>
                ))}
              </select>
            </label>
            <label className="flex flex-col gap-1 text-sm">
              {t('converter.settings.filterRegex')}
              <input className={FIELD} placeholder={t('converter.settings.filterPlaceholder')} value={filter} onChange={(e) => setFilter(e.target.value)} />
            </label>
          </div>
          <div className="mt-3 flex flex-wrap items-center gap-3 text-sm">
            {!TEMPLATE_TARGETS.includes(format) ? (
              <label className="flex items-center gap-2">
                <input type="checkbox" checked={useTemplate} onChange={(e) => setUseTemplate(e.target.checked)} />
                {t('converter.settings.useTemplate')}
              </label>
            ) : null}
            {useTemplate && templates.length ? (
              <label className="flex items-center gap-2">
                {t('converter.settings.template')}
                <select className={FIELD} value={templateId ?? ''} onChange={(e) => setTemplateId(e.target.value)}>
                  {templates.map((tpl) => (
                    <option key={tpl.id} value={tpl.id} title={tpl.description ? translateMessage(tpl.description) : undefined}>{translateMessage(tpl.name)}</option>
                  ))}
                </select>
              </label>
            ) : null}
          </div>
          <div className="mt-3">
            <div className="mb-2 text-sm font-medium">{t('converter.settings.options')}</div>
            <div className="grid gap-2 sm:grid-cols-2">
              {option('enableUdp', 'converter.options.enableUdp')}
              {option('enableTcpFastOpen', 'converter.options.enableTcpFastOpen')}
              {option('skipCertificateVerify', 'converter.options.skipCertVerify')}
              {option('autoAddEmoji', 'converter.options.autoAddEmoji')}
            </div>
          </div>
          <button type="button" className={`${BTN_PRIMARY} mt-4 w-full`} disabled={converting || !field.trim()} onClick={() => void convert()} data-action="convert">
            {converting ? <Loader2 size={16} className="animate-spin" /> : null}
            {t(converting ? 'converter.actions.converting' : 'converter.actions.convert')}
          </button>
        </section>
        <div className="flex flex-col gap-4">
          {preview.length ? (
            <section className={CARD} data-preview="">
              <h3 className="mb-2 font-semibold">{t('converter.proxies.title', { count: preview.length })}</h3>
              <ul className="flex flex-col gap-1 text-xs">
                {preview.slice(0, 50).map((p, i) => (
                  <li key={i} className="truncate">
                    <span className="font-medium">{p.name}</span> <span className="opacity-60">{String(p.type ?? '').toUpperCase()} • {p.server}:{p.port}</span>
                  </li>
                ))}
              </ul>
              {preview.length > 50 ? <div className="mt-1 text-xs opacity-60">{t('converter.proxies.more', { count: preview.length - 50 })}</div> : null}
            </section>
          ) : null}
          {result ? (
            <section className={CARD} data-result="">
              <div className="mb-2 flex items-center justify-between">
                <div>
                  <h3 className="font-semibold">{t('converter.result.title')}</h3>
                  <div className="text-xs opacity-70">{t('converter.result.success', { input: result.inputProxyCount, output: result.outputProxyCount })}</div>
                </div>
                <button type="button" className={BTN_GHOST} onClick={exportResult} data-action="export"><Download size={16} />{t('converter.actions.export')}</button>
              </div>
              <label className="text-xs opacity-70">{t('converter.result.output')}</label>
              <textarea readOnly className={`${FIELD} font-mono`} rows={10} value={typeof result.output === 'string' ? result.output : ''} data-field="output" />
            </section>
          ) : null}
          {link ? (
            <section className={CARD} data-served="">
              <h3 className="font-semibold">{t('converter.subscription.title')}</h3>
              <div className="text-xs opacity-70">{t('converter.subscription.description')}</div>
              <div className="mt-2 flex gap-2">
                <input readOnly className={`${FIELD} font-mono`} value={link} data-field="link" />
                <button
                  type="button"
                  className={BTN_GHOST}
                  onClick={async () => {
                    try {
                      await navigator.clipboard.writeText(link);
                      showNotice({ type: 'success', message: t('converter.success.urlCopied') });
                    } catch (error) {
                      showNotice({ type: 'error', message: `${t('toast.copyFailed')}: ${error instanceof Error ? error.message : String(error)}` });
                    }
                  }}
                >
                  <Copy size={16} />
                </button>
              </div>
              <div className="mt-1 text-xs opacity-60">{t('converter.subscription.hint')}</div>
              {PROFILE_TARGETS.includes(format) ? (
                <button type="button" className={`${BTN_PRIMARY} mt-3`} onClick={() => void addToConfig()} data-action="add-to-config">
                  <Plus size={16} />
                  {t('converter.actions.addToConfig')}
                </button>
              ) : null}
            </section>
          ) : null}
        </div>
      </div>

      <Dialog open={settingsOpen} onOpenChange={setSettingsOpen}>
        <DialogContent aria-describedby={undefined} data-dialog="settings">
          <DialogHeader>
            <DialogTitle>{t('converter.settings.converterSettings')}</DialogTitle>
          </DialogHeader>
          <div className="flex flex-col gap-3 text-sm">
            <label className="flex flex-col gap-1">
              {t('converter.settings.serverPort')}
              <input
                className={FIELD}
                inputMode="numeric"
                data-field="port"
                aria-invalid={portRefused}
                value={portText}
                onChange={(e) => {
                  setPortText(e.target.value);
                  setPortRefused(false);
                }}
              />
              {portRefused ? (
                <span className="text-xs text-red-600" data-port-error="">{t('converter.errors.invalidPort')}</span>
              ) : (
                <span className="text-xs opacity-60">{t('converter.settings.serverPortHint')}</span>
              )}
            </label>
            <div className="flex items-center justify-between">
              <div>
                {t('converter.settings.autoStart')}
                <div className="text-xs opacity-60">{t('converter.settings.autoStartHint')}</div>
              </div>
              <Switch checked={draft.autoStart} onChange={(autoStart) => setDraft({ ...draft, autoStart })} />
            </div>
            <label className="flex flex-col gap-1">
              {t('converter.settings.fetchUserAgent')}
              <input className={FIELD} placeholder="Quorvi-Converter/1.0" value={draft.userAgent} onChange={(e) => setDraft({ ...draft, userAgent: e.target.value })} />
              <div className="flex gap-2">
                {AGENTS.map(([label, value]) => (
                  <button key={value} type="button" className="rounded-full bg-black/5 px-3 py-1 text-xs" onClick={() => setDraft({ ...draft, userAgent: value })}>
                    {translateMessage(label)}
                  </button>
                ))}
              </div>
              <span className="text-xs opacity-60">{t('converter.settings.fetchUserAgentHint')}</span>
            </label>
          </div>
          <DialogFooter>
            <button type="button" className={BTN_GHOST} onClick={() => setSettingsOpen(false)}>{t('common.cancel')}</button>
            <button type="button" className={BTN_PRIMARY} onClick={() => void saveSettings()} data-action="save-settings">{t('common.save')}</button>
          </DialogFooter>
        </DialogContent>
      </Dialog>

      <Dialog open={!!added} onOpenChange={(o) => !o && setAdded(null)}>
        <DialogContent aria-describedby="added-hint">
          <DialogHeader>
            <DialogTitle>{t(added?.activated ? 'converter.success.addedToConfigActivated' : 'converter.success.addedToConfig')}</DialogTitle>
            <DialogDescription id="added-hint">{t(added?.activated ? 'converter.success.addedToConfigActivatedHint' : 'converter.success.addedToConfigHint')}</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <button type="button" className={BTN_PRIMARY} onClick={() => setAdded(null)}>{t('common.ok')}</button>
          </DialogFooter>
        </DialogContent>
      </Dialog>

      <Dialog open={failure !== null} onOpenChange={(o) => !o && setFailure(null)}>
        <DialogContent aria-describedby="failure-text" data-dialog="failure">
          <DialogHeader>
            <DialogTitle>{t('converter.errors.convertFailed', { error: '' })}</DialogTitle>
            <DialogDescription id="failure-text" className="whitespace-pre-wrap">{failure}</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <button type="button" className={BTN_PRIMARY} onClick={() => setFailure(null)}>{t('common.ok')}</button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}
