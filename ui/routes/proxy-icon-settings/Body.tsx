'use client';
// The proxy-group icon rules: a master switch, rules ordered by priority, and the cache.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { Edit3, Loader2, Plus, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from '../../components/ui/dialog';
import { bridge, isRecord } from '../../lib/bridge';
import { showNotice } from '../../lib/notice';
import { useThemeColorState } from '../../lib/theme-color-state';
import { Switch } from '../../components/profile-form/fields';
import { BTN_GHOST, CARD, FIELD } from '../../components/profile-form/styles';
import { NEW_RULE, alpha, cleanIconError, normalizeHex, normalizeIconConfig, previewSource, priorityOf, sortedRules, type IconConfig, type IconRule } from '../../lib/icon-rules';

const SOURCE = 'proxy-icon-settings';

function icons(): Record<string, any> | null {
  const api = bridge();
  return isRecord(api?.proxyIcon) ? api!.proxyIcon : null;
}

export default function ProxyIconSettingsBody() {
  const { t, i18n } = useTranslation();
  const [config, setConfig] = useState<IconConfig | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<null | { rule: IconRule; priorityText: string; saving: boolean }>(null);
  const [hover, setHover] = useState(false);
  const color = normalizeHex(useThemeColorState((s) => s.color));
  const text = (value: string) => (value === 'proxyIcon.apiUnavailable' ? t(value) : value);
  const errorOf = (reply: unknown) => text(cleanIconError(isRecord(reply) && reply.error ? reply.error : reply instanceof Error ? reply : t('proxyIcon.unknownError')));
  const fallback = (key: string, zh: string) => (i18n.exists(key) ? t(key) : zh);

  const load = useCallback(async () => {
    setConfig(null);
    setLoadError(null);
    const api = icons();
    if (!api) {
      setLoadError(t('proxyIcon.apiUnavailable'));
      return;
    }
    try {
      const reply = await api.getConfig();
      if (isRecord(reply) && reply.success && reply.config) {
        setConfig(normalizeIconConfig(reply.config));
        return;
      }
      throw reply;
    } catch (error) {
      const message = t('proxyIcon.loadFailed', { error: errorOf(error) });
      setLoadError(message);
      showNotice({ type: 'error', message });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [t]);

  const quietReload = useCallback(async () => {
    try {
      const reply = await icons()?.getConfig();
      if (isRecord(reply) && reply.success && reply.config) setConfig(normalizeIconConfig(reply.config));
    } catch {
      // the shown configuration stays
    }
  }, []);

  useEffect(() => {
    void load();
    const onChanged = (event: Event) => {
      if ((event as CustomEvent).detail?.source === SOURCE) return;
      void quietReload();
    };
    window.addEventListener('proxy-icon-changed', onChanged);
    window.addEventListener('backup-restored', onChanged);
    return () => {
      window.removeEventListener('proxy-icon-changed', onChanged);
      window.removeEventListener('backup-restored', onChanged);
    };
  }, [load, quietReload]);

  const announce = () => window.dispatchEvent(new CustomEvent('proxy-icon-changed', { detail: { source: SOURCE } }));

  const saveConfig = async (next: IconConfig) => {
    try {
      const reply = await icons()!.saveConfig(next);
      if (!isRecord(reply) || !reply.success) throw reply;
      setConfig(next);
      setLoadError(null);
      announce();
      showNotice({ type: 'success', message: t('proxyIcon.configSaved') });
    } catch (error) {
      showNotice({ type: 'error', message: t('proxyIcon.configSaveFailed', { error: errorOf(error) }) });
    }
  };

  const ruleAction = async (run: () => Promise<any>, okKey: string, failKey: string): Promise<boolean> => {
    try {
      const reply = await run();
      if (!isRecord(reply) || !reply.success) throw reply;
      await quietReload();
      announce();
      showNotice({ type: 'success', message: t(okKey) });
      return true;
    } catch (error) {
      showNotice({ type: 'error', message: t(failKey, { error: errorOf(error) }) });
      return false;
    }
  };

  const saveRule = async () => {
    if (!dialog) return;
    const rule = { ...dialog.rule, priority: priorityOf(dialog.priorityText) };
    setDialog({ ...dialog, saving: true });
    const done = rule.id
      ? await ruleAction(() => icons()!.updateRule(rule.id, rule), 'proxyIcon.ruleUpdatedSuccess', 'proxyIcon.ruleSaveFailed')
      : await ruleAction(() => icons()!.addRule(rule), 'proxyIcon.ruleAddedSuccess', 'proxyIcon.ruleSaveFailed');
    if (done) setDialog(null);
    else setDialog((d) => (d ? { ...d, saving: false } : d));
  };

  if (loadError) {
    return (
      <div className="flex h-full items-center justify-center p-6" data-page="proxy-icon-settings">
        <div className={`${CARD} flex flex-col items-center gap-3 text-center`} data-load-error="">
          <h1 className="text-xl font-bold" data-page-heading="">{t('proxyIcon.title')}</h1>
          <p className="text-sm opacity-70">{loadError}</p>
          <button type="button" className={BTN_GHOST} onClick={() => void load()}>{t('proxyIcon.retry')}</button>
        </div>
      </div>
    );
  }
  if (!config) {
    return (
      <div className="flex h-full items-center justify-center gap-2 p-6 text-sm opacity-70" data-page="proxy-icon-settings">
        <Loader2 className="animate-spin" size={16} />
        {t('common.loading')}
      </div>
    );
  }
  const rules = sortedRules(config.rules);
  const allEnabled = rules.length > 0 && rules.every((r) => r.enabled);
  return (
    <div className="flex h-full flex-col gap-4 overflow-auto p-6" data-page="proxy-icon-settings">
      <header>
        <h1 className="text-2xl font-bold" data-page-heading="">{t('proxyIcon.title')}</h1>
        <p className="mt-1 text-sm opacity-70">{t('proxyIcon.enableIconsDesc')}</p>
      </header>
      <section className={`${CARD} flex items-center justify-between`}>
        <div>
          <div className="font-medium">{t('proxyIcon.enableIcons')}</div>
          <div className="text-xs opacity-60">{t('proxyIcon.enableIconsDesc')}</div>
        </div>
        <span data-master="">
          <Switch checked={config.enabled} onChange={() => void saveConfig({ ...config, enabled: !config.enabled })} label={t('proxyIcon.enableIcons')} />
        </span>
      </section>
      <section className={CARD}>
        <div className="mb-3 flex flex-wrap items-center gap-2">
          <h3 className="font-semibold">{t('proxyIcon.rules')}</h3>
          <button
            type="button"
            disabled={!rules.length}
            data-action="select-all"
            className="ml-auto h-9 rounded-[12px] px-3 text-sm font-medium disabled:opacity-50"
            style={{ background: alpha(color, 0.16), color, boxShadow: `inset 0 0 0 1px ${color}33` }}
            onClick={() => void saveConfig({ ...config, rules: config.rules.map((r) => ({ ...r, enabled: !allEnabled })) })}
          >
            {allEnabled ? fallback('proxyIcon.selectNone', '反选') : fallback('proxyIcon.selectAll', '全选')}
          </button>
          <button
            type="button"
            data-action="add-rule"
            className="inline-flex h-9 items-center gap-1 rounded-[12px] px-3 text-sm font-medium text-white"
            style={{ background: color, boxShadow: hover ? `0 24px 52px -20px ${color}90` : `0 20px 42px -22px ${color}70` }}
            onMouseEnter={() => setHover(true)}
            onMouseLeave={() => setHover(false)}
            onClick={() => setDialog({ rule: { ...NEW_RULE }, priorityText: '0', saving: false })}
          >
            <Plus size={16} />
            {t('proxyIcon.addRule')}
          </button>
        </div>
        {rules.length === 0 ? <div className="py-6 text-center text-sm opacity-60">{t('proxyIcon.noRules')}</div> : null}
        <div className="flex flex-col gap-2" data-rule-list="">
          {rules.map((rule) => {
            const src = previewSource(rule);
            return (
              <div key={rule.id} className="flex items-center gap-3 rounded-[16px] bg-black/[0.03] p-3" data-rule-id={rule.id} data-rule-name={rule.name}>
                <input
                  type="checkbox"
                  checked={!!rule.enabled}
                  style={{ accentColor: color }}
                  onChange={() => void ruleAction(() => icons()!.toggleRule(rule.id, !rule.enabled), 'proxyIcon.ruleToggleSuccess', 'proxyIcon.ruleToggleFailed')}
                />
                {src ? (
                  <img src={src} alt="" className="h-10 w-10 rounded-lg object-contain" onError={(e) => ((e.target as HTMLElement).style.visibility = 'hidden')} />
                ) : (
                  <div className="flex h-10 w-10 items-center justify-center rounded-lg bg-black/5 text-sm opacity-60">?</div>
                )}
                <div className="min-w-0 flex-1">
                  <div className="truncate font-medium">{rule.name}</div>
                  <div className="truncate text-xs opacity-60">
                    {t('proxyIcon.regex')}: {rule.regex}; {t('proxyIcon.priority')}: {Number(rule.priority) || 0}; {t('proxyIcon.type')}: {rule.iconType}
                  </div>
                </div>
                <button type="button" className="rounded-full p-1 hover:bg-black/5" onClick={() => setDialog({ rule: { ...rule }, priorityText: String(rule.priority ?? 0), saving: false })} aria-label={t('proxyIcon.editRule')}>
                  <Edit3 size={15} />
                </button>
                <button type="button" className="rounded-full p-1 hover:bg-black/5" onClick={() => void ruleAction(() => icons()!.deleteRule(rule.id), 'proxyIcon.ruleDeletedSuccess', 'proxyIcon.ruleDeleteFailed')} aria-label={t('common.delete')}>
                  <Trash2 size={15} />
                </button>
              </div>
            );
          })}
        </div>
      </section>
      <section className={`${CARD} flex items-center justify-between`}>
        <div>
          <div className="font-medium">{t('proxyIcon.clearCache')}</div>
          <div className="text-xs opacity-60">{t('proxyIcon.clearCacheDesc')}</div>
        </div>
        <button
          type="button"
          className={BTN_GHOST}
          onClick={async () => {
            try {
              const reply = await icons()!.clearCache();
              if (!isRecord(reply) || !reply.success) throw reply;
              announce();
              showNotice({ type: 'success', message: t('proxyIcon.cacheClearedSuccess') });
            } catch (error) {
              showNotice({ type: 'error', message: t('proxyIcon.cacheClearFailed', { error: errorOf(error) }) });
            }
          }}
        >
          {t('proxyIcon.clearCache')}
        </button>
      </section>

      <Dialog open={!!dialog} onOpenChange={(o) => !o && setDialog(null)}>
        <DialogContent aria-describedby={undefined} data-dialog="rule">
          <DialogHeader>
            <DialogTitle>{t(dialog?.rule.id ? 'proxyIcon.editRule' : 'proxyIcon.addRule')}</DialogTitle>
          </DialogHeader>
          {dialog ? (
            <div className="flex flex-col gap-3 text-sm">
              <label className="flex flex-col gap-1">
                {t('proxyIcon.ruleName')}
                <input className={FIELD} data-field="name" placeholder={t('proxyIcon.ruleNamePlaceholder')} value={dialog.rule.name} onChange={(e) => setDialog({ ...dialog, rule: { ...dialog.rule, name: e.target.value } })} />
              </label>
              <label className="flex flex-col gap-1">
                {t('proxyIcon.regex')}
                <input className={`${FIELD} font-mono`} data-field="regex" placeholder={t('proxyIcon.regexPlaceholder')} value={dialog.rule.regex} onChange={(e) => setDialog({ ...dialog, rule: { ...dialog.rule, regex: e.target.value } })} />
              </label>
              <div className="flex items-center gap-4">
                {t('proxyIcon.iconType')}
                {(['URL', 'BASE64'] as const).map((kind) => (
                  <label key={kind} className="flex items-center gap-1">
                    <input type="radio" name="icon-type" value={kind} data-field={`type-${kind}`} checked={dialog.rule.iconType === kind} onChange={() => setDialog({ ...dialog, rule: { ...dialog.rule, iconType: kind } })} />
                    {kind === 'URL' ? 'URL' : 'Base64'}
                  </label>
                ))}
              </div>
              <label className="flex flex-col gap-1">
                {t(dialog.rule.iconType === 'BASE64' ? 'proxyIcon.iconBase64' : 'proxyIcon.iconUrl')}
                <textarea
                  className={`${FIELD} font-mono`}
                  data-field="data"
                  rows={dialog.rule.iconType === 'BASE64' ? 6 : 2}
                  placeholder={dialog.rule.iconType === 'BASE64' ? 'iVBORw0KGgoAAAANSUhEUgAA...' : 'https://example.com/icon.png'}
                  value={dialog.rule.iconData}
                  onChange={(e) => setDialog({ ...dialog, rule: { ...dialog.rule, iconData: e.target.value } })}
                />
              </label>
              <label className="flex flex-col gap-1">
                {t('proxyIcon.priority')}
                <input className={FIELD} data-field="priority" inputMode="numeric" value={dialog.priorityText} onChange={(e) => setDialog({ ...dialog, priorityText: e.target.value })} />
                <span className="text-xs opacity-60">{t('proxyIcon.priorityDesc')}</span>
              </label>
              <DialogFooter>
                <button type="button" className={BTN_GHOST} onClick={() => setDialog(null)}>{t('common.cancel')}</button>
                <button
                  type="button"
                  data-action="save-rule"
                  disabled={dialog.saving}
                  className="inline-flex h-10 items-center rounded-[12px] px-4 text-sm font-medium text-white disabled:opacity-50"
                  style={{ background: color, boxShadow: `0 20px 42px -22px ${color}70` }}
                  onClick={() => void saveRule()}
                >
                  {t('common.save')}
                </button>
              </DialogFooter>
            </div>
          ) : null}
        </DialogContent>
      </Dialog>
    </div>
  );
}
