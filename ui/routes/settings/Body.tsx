'use client';
// The settings page: the frame with its six tabs and toast, the general and about tabs.
// The other tabs mount only while shown, so their loads, timers and subscriptions live
// exactly as long as the tab is open.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { Check, Loader2, Monitor, Moon, Sun } from 'lucide-react';
import { useSearchParams } from 'next/navigation';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { bridge, isRecord } from '../../lib/bridge';
import { endpoint } from '../../lib/endpoints';
import { changeLanguage, currentLanguage, translateMessage, type Language } from '../../lib/i18n';
import { applyTheme, clearBackground, resolveTheme, systemTheme } from '../../lib/theme';
import { themeColorState } from '../../lib/theme-color-state';
import { announceUpdate, compareVersions, fetchLatestRelease } from '../../lib/update-check';
import BackupTab from './BackupTab';
import KernelTab from './KernelTab';
import OverrideTab, { type OverrideHandle } from './OverrideTab';
import TunTab from './TunTab';
import {
  ACCENT_PRESETS,
  accentTriplet,
  autoUpdateValue,
  backgroundFrom,
  callMember,
  CallFailure,
  clampDelay,
  COLOR_FIELD,
  errorTextOf,
  fileNameOf,
  lightweightDelay,
  repositoryAddress,
  shownAppearance,
  shownError,
  UA_OPTIONS,
} from './logic';
import { BTN, BTN_PRIMARY, CARD, FIELD, Row, Switch, ToastView, useToast, type Notify } from './parts';

const TABS = [
  ['general', 'settings.general'],
  ['kernel', 'settings.proxy'],
  ['override', 'settings.override'],
  ['tun', 'settings.tun'],
  ['backup', 'settings.backup'],
  ['about', 'settings.about'],
] as const;
type Tab = (typeof TABS)[number][0];

const m = translateMessage;

export default function SettingsBody() {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('general');
  // Another page may send the user to one tab ("/settings?tab=kernel").
  const asked = useSearchParams().get('tab');
  useEffect(() => {
    if (TABS.some(([id]) => id === asked)) setTab(asked as Tab);
  }, [asked]);
  const { toast, show, close } = useToast();
  const overrideRef = useRef<OverrideHandle | null>(null);
  const [savingAll, setSavingAll] = useState(false);

  const saveAll = async () => {
    if (!overrideRef.current || savingAll) return;
    setSavingAll(true);
    try {
      await overrideRef.current.saveAll();
    } finally {
      setSavingAll(false);
    }
  };

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-4 p-6" data-page="settings">
      <div className="flex items-end justify-between gap-4">
        <div>
          <h1 className="text-2xl font-semibold">{t('settings.title')}</h1>
          <p className="text-sm opacity-60">{t('settings.subtitle')}</p>
        </div>
        {tab === 'override' ? (
          <button type="button" className={BTN_PRIMARY} disabled={savingAll} onClick={() => void saveAll()} data-action="save-all">
            {savingAll ? <Loader2 className="animate-spin" size={16} /> : null}
            {savingAll ? t('settings.saving') : t('settings.saveAllConfigs')}
          </button>
        ) : null}
      </div>
      <div role="tablist" className="flex flex-wrap gap-1 rounded-[14px] bg-black/5 p-1 dark:bg-white/10">
        {TABS.map(([id, key]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            data-tab={id}
            onClick={() => setTab(id)}
            className={`flex-1 rounded-[10px] px-3 py-1.5 text-sm transition ${tab === id ? 'bg-accent-blue font-medium text-white shadow-sm' : 'opacity-70 hover:opacity-100'}`}
          >
            {t(key)}
          </button>
        ))}
      </div>
      <GeneralTab notify={show} hidden={tab !== 'general'} />
      {tab === 'kernel' ? <KernelTab notify={show} /> : null}
      {tab === 'override' ? <OverrideTab ref={overrideRef} notify={show} /> : null}
      {tab === 'tun' ? <TunTab /> : null}
      {tab === 'backup' ? <BackupTab /> : null}
      {tab === 'about' ? <AboutTab notify={show} /> : null}
      <ToastView toast={toast} onClose={close} />
    </div>
  );
}

// ---------------------------------------------------------------- general tab

interface GeneralState {
  autoLaunch: boolean;
  silentStart: boolean;
  minimizeToTray: boolean;
  autoCheckUpdate: boolean;
  autoCheckReady: boolean;
  lightAuto: boolean;
  lightDelay: number;
  theme: string;
  appearance: string;
  advanced: boolean;
  imagePath: string;
  imageName: string;
  opacity: number;
  blur: number;
  color: string;
  colorField: string;
  ua: string;
}

const INITIAL: GeneralState = {
  autoLaunch: false,
  silentStart: false,
  minimizeToTray: true,
  autoCheckUpdate: true,
  autoCheckReady: false,
  lightAuto: false,
  lightDelay: 60,
  theme: 'system',
  appearance: 'dynamic',
  advanced: true,
  imagePath: '',
  imageName: '',
  opacity: 80,
  blur: 10,
  color: '#3b82f6',
  colorField: '#3b82f6',
  ua: 'MihomoParty',
};

function setRootTheme(theme: string) {
  applyTheme(theme === 'dark' || theme === 'light' ? theme : systemTheme());
}

function applyAccent(color: string) {
  const triplet = accentTriplet(color);
  if (!triplet) return;
  const root = document.documentElement;
  root.style.setProperty('--primary', triplet);
  root.style.setProperty('--ring', triplet);
}

function GeneralTab({ notify, hidden }: { notify: Notify; hidden: boolean }) {
  const { t } = useTranslation();
  const [s, setS] = useState<GeneralState>({ ...INITIAL, imageName: '' });
  const [language, setLanguage] = useState<Language>(currentLanguage());
  const state = useRef(s);
  state.current = s;
  const loaded = useRef(false);
  const confirmed = useRef<GeneralState>({ ...INITIAL });
  const saved = useRef({ opacity: 80, blur: 10 });
  const sliderTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const sliderCount = useRef(0);
  const patch = useCallback((p: Partial<GeneralState>) => setS((old) => ({ ...old, ...p })), []);
  const confirm = (p: Partial<GeneralState>) => {
    confirmed.current = { ...confirmed.current, ...p };
  };

  const errorOf = (error: unknown) =>
    shownError(error instanceof CallFailure && error.missing ? 'Brask runtime is not available' : errorTextOf(error), t('settings.apiUnavailable'), t('settings.unknownError'));
  const fail = (text: string) => notify(m('错误'), text, 'error');

  // ---------- loading
  useEffect(() => {
    let alive = true;
    const api = bridge();
    const get = async (name: string, ...args: unknown[]) => {
      const member = api?.[name];
      if (typeof member !== 'function') throw new Error(`${name} unavailable`);
      return await member.apply(api, args);
    };
    (async () => {
      try {
        const theme = await get('getTheme');
        if (isRecord(theme) && theme.success && typeof theme.theme === 'string') {
          patch({ theme: theme.theme });
          confirm({ theme: theme.theme });
        }
        const adv = await get('supportsAdvancedBackdrop');
        const advanced = !(isRecord(adv) && adv.success && adv.supported === false);
        patch({ advanced });
        const mode = await get('getAppearanceMode');
        const shown = shownAppearance(isRecord(mode) && mode.success ? mode.mode : undefined, advanced);
        patch({ appearance: shown.mode });
        confirm({ appearance: shown.mode });
        if (shown.store) void get('setAppearanceMode', 'solid').catch(() => {});
        const version = await get('getAppVersion');
        void version;
        const launch = await get('getAutoLaunchState');
        patch({ autoLaunch: launch === true });
        confirm({ autoLaunch: launch === true });
        const silent = await get('getSilentStart');
        const silentStart = isRecord(silent) && silent.silentStart === true;
        patch({ silentStart });
        confirm({ silentStart });
        const tray = await get('getSetting', 'minimizeToTray', true);
        const minimizeToTray = !(isRecord(tray) && tray.value === false);
        patch({ minimizeToTray });
        confirm({ minimizeToTray });
        const light = await get('getLightweightModeSettings');
        const settings = isRecord(light) && isRecord(light.settings) ? light.settings : {};
        const lp = { lightAuto: settings.autoEnter === true, lightDelay: lightweightDelay(settings.delay) };
        patch(lp);
        confirm(lp);
        const proxy = await get('getProxySettings');
        if (isRecord(proxy) && isRecord(proxy.settings) && typeof proxy.settings['subscription-ua'] === 'string') {
          patch({ ua: proxy.settings['subscription-ua'] });
          confirm({ ua: proxy.settings['subscription-ua'] });
        }
      } catch (error) {
        console.warn('[Settings] load failed:', error);
      }
      setTimeout(() => {
        if (alive) loaded.current = true;
      }, 100);
    })();
    void (async () => {
      try {
        const bg = await get('getCustomBackground');
        if (isRecord(bg) && bg.success) {
          const b = backgroundFrom(bg.config);
          patch({ imagePath: b.imagePath, imageName: b.imagePath ? fileNameOf(b.imagePath) : '', opacity: b.opacity, blur: b.blur });
          confirm({ imagePath: b.imagePath, opacity: b.opacity, blur: b.blur });
          saved.current = { opacity: b.opacity, blur: b.blur };
        }
      } catch {
        // initial values stay
      }
    })();
    void (async () => {
      try {
        const c = await get('getThemeColor');
        if (isRecord(c) && c.success && typeof c.color === 'string' && COLOR_FIELD.test(c.color)) {
          patch({ color: c.color, colorField: c.color });
          confirm({ color: c.color });
          applyAccent(c.color);
        }
      } catch {
        // initial colour stays
      }
    })();
    void (async () => {
      try {
        const r = await get('getSetting', 'autoCheckUpdate', true);
        patch({ autoCheckUpdate: autoUpdateValue(r) });
        confirm({ autoCheckUpdate: autoUpdateValue(r) });
      } catch {
        // stays on
      }
      if (alive) patch({ autoCheckReady: true });
    })();
    return () => {
      alive = false;
    };
  }, [patch]);

  // ---------- events
  useEffect(() => {
    const api = bridge();
    const releases: Array<() => void> = [];
    const sub = (member: string, handler: (p: any) => void) => {
      try {
        const r = api?.[member]?.(handler);
        if (typeof r === 'function') releases.push(r);
      } catch {
        // no subscription
      }
    };
    sub('onThemeChanged', (payload) => {
      void (async () => {
        try {
          const r = await api?.getTheme?.();
          if (isRecord(r) && typeof r.theme === 'string') patch({ theme: r.theme });
        } catch {
          // keeps the shown theme
        }
      })();
      applyTheme(resolveTheme(payload));
    });
    sub('onAppearanceModeChanged', (payload) => {
      if (typeof payload === 'string') {
        patch({ appearance: payload });
        confirm({ appearance: payload });
      }
    });
    sub('onServiceRestarted', (payload) => {
      if (isRecord(payload) && payload.success === false) {
        notify(m('服务重启失败'), typeof payload.error === 'string' && payload.error ? payload.error : m('未知错误'), 'error');
      } else {
        notify(m('服务已重启'), m('新设置已应用'), 'success');
      }
    });
    return () => {
      for (const r of releases) r();
      if (sliderTimer.current) clearTimeout(sliderTimer.current);
    };
  }, [patch, notify]);

  // ---------- writes
  const api = () => bridge();

  const setAutoLaunch = async (want: boolean) => {
    patch({ autoLaunch: want });
    if (!loaded.current) return;
    let failure: string | null = null;
    try {
      const reply = await callMember(api(), 'setAutoLaunch', want);
      void reply;
    } catch (error) {
      failure = error instanceof CallFailure && !error.missing && !error.message ? m('更新开机启动设置失败') : errorOf(error);
    }
    let actual = confirmed.current.autoLaunch;
    try {
      const r = await callMember(api(), 'getAutoLaunchState');
      actual = r === true;
      if (failure === null && actual !== want) failure = want ? m('开机启动未能启用') : m('开机启动未能禁用');
    } catch (error) {
      if (failure === null) failure = errorOf(error);
    }
    patch({ autoLaunch: actual });
    confirm({ autoLaunch: actual });
    if (failure === null) notify(m('成功'), m('开机启动设置已更新'), 'success');
    else fail(m('更新开机启动设置失败: {{p0}}', { p0: failure }));
  };

  const setSilent = async (want: boolean) => {
    patch({ silentStart: want });
    if (!loaded.current) return;
    try {
      await callMember(api(), 'setSilentStart', want);
      confirm({ silentStart: want });
      notify(m('成功'), m('静默启动设置已更新'), 'success');
    } catch (error) {
      fail(m('更新静默启动设置失败: {{p0}}', { p0: errorOf(error) }));
      let back = confirmed.current.silentStart;
      try {
        const r = await callMember(api(), 'getSilentStart');
        back = isRecord(r) && r.silentStart === true;
      } catch {
        // last confirmed value
      }
      patch({ silentStart: back });
    }
  };

  const setBoolSetting = async (key: 'minimizeToTray' | 'autoCheckUpdate', want: boolean, failText: string) => {
    patch({ [key]: want } as Partial<GeneralState>);
    if (!loaded.current) return;
    try {
      await callMember(api(), 'setSetting', key, want);
      confirm({ [key]: want } as Partial<GeneralState>);
    } catch (error) {
      fail(m(failText, { p0: errorOf(error) }));
      let back = confirmed.current[key];
      try {
        const r = await callMember(api(), 'getSetting', key, true);
        back = !(isRecord(r) && r.value === false);
      } catch {
        // last confirmed value
      }
      patch({ [key]: back } as Partial<GeneralState>);
    }
  };

  const setLight = async (autoEnter: boolean, delay: number) => {
    patch({ lightAuto: autoEnter, lightDelay: delay });
    if (!loaded.current) return;
    try {
      await callMember(api(), 'setLightweightModeSettings', { autoEnter, delay });
      confirm({ lightAuto: autoEnter, lightDelay: delay });
    } catch (error) {
      fail(m('保存轻量模式设置失败: {{p0}}', { p0: errorOf(error) }));
      let back = { lightAuto: confirmed.current.lightAuto, lightDelay: confirmed.current.lightDelay };
      try {
        const r = await callMember(api(), 'getLightweightModeSettings');
        const st = isRecord(r) && isRecord(r.settings) ? r.settings : {};
        back = { lightAuto: st.autoEnter === true, lightDelay: lightweightDelay(st.delay) };
      } catch {
        // last confirmed values
      }
      patch(back);
    }
  };

  const enterLightweight = async () => {
    try {
      await callMember(api(), 'enterLightweightMode');
      notify(t('settings.lightweightMode'), t('settings.lightweightModeEntered'), 'success');
    } catch (error) {
      notify(t('settings.lightweightMode'), t('settings.lightweightModeFailed', { error: errorOf(error) }), 'error');
    }
  };

  const chooseLanguage = async (lang: Language) => {
    try {
      await changeLanguage(lang);
      setLanguage(lang);
      notify(m('成功'), m('语言设置已保存'), 'success');
    } catch (error) {
      fail(m('设置语言失败: {{p0}}', { p0: errorOf(error) }));
    }
  };

  const chooseUa = async (value: string) => {
    const previous = confirmed.current.ua;
    patch({ ua: value });
    try {
      await callMember(api(), 'saveUASettings', value);
      confirm({ ua: value });
      notify(t('common.success'), t('toast.settingsSaved'), 'success');
    } catch (error) {
      patch({ ua: previous });
      notify(t('common.error'), `${t('toast.settingsSaveFailed')}: ${errorOf(error)}`, 'error');
    }
  };

  const chooseTheme = async (theme: string) => {
    try {
      await callMember(api(), 'setTheme', theme);
      patch({ theme });
      confirm({ theme });
      setRootTheme(theme);
    } catch (error) {
      const text = errorOf(error);
      fail(text ? m('设置主题失败: {{p0}}', { p0: text }) : m('设置主题失败'));
    }
  };

  const applyBackground = async (imagePath: string, opacity: number, blur: number, switching: boolean) => {
    if (!imagePath) throw new CallFailure(m('请先选择背景图片'));
    try {
      await callMember(api(), 'setCustomBackground', { imagePath, opacity, blur });
    } catch (error) {
      throw new CallFailure(error instanceof CallFailure && error.message ? error.message : m('保存自定义背景失败'));
    }
    if (switching) {
      try {
        await callMember(api(), 'setAppearanceMode', 'custom');
      } catch (error) {
        throw new CallFailure(error instanceof CallFailure && error.message ? error.message : m('应用自定义背景失败'));
      }
      patch({ appearance: 'custom' });
      confirm({ appearance: 'custom', imagePath, opacity, blur });
      saved.current = { opacity, blur };
      notify(m('成功'), m('自定义背景已应用'), 'success');
      return;
    }
    if (state.current.appearance === 'custom') {
      try {
        await callMember(api(), 'setAppearanceMode', 'custom');
      } catch (error) {
        throw new CallFailure(error instanceof CallFailure && error.message ? error.message : m('应用自定义背景失败'));
      }
    }
    confirm({ imagePath, opacity, blur });
    saved.current = { opacity, blur };
  };

  const chooseMode = async (mode: string) => {
    const current = state.current;
    if (mode === current.appearance) return;
    if (mode === 'custom' && !current.imagePath) {
      patch({ appearance: 'custom' });
      notify(m('提示'), m('请选择背景图片并调整效果'), 'info');
      return;
    }
    try {
      await callMember(api(), 'setAppearanceMode', mode);
      if (current.appearance === 'custom' && mode !== 'custom') {
        document.getElementById('custom-background-style')?.remove();
        clearBackground();
      }
      patch({ appearance: mode });
      confirm({ appearance: mode });
      notify(m('成功'), m('窗口背景效果已更新'), 'success');
    } catch (error) {
      const text = error instanceof CallFailure && !error.missing ? error.message : errorOf(error);
      fail(text ? m('设置窗口背景失败: {{p0}}', { p0: text }) : m('更新窗口背景失败'));
    }
  };

  const chooseImage = async () => {
    let reply: any;
    try {
      reply = await callMember(api(), 'selectBackgroundImage');
    } catch (error) {
      const text = error instanceof CallFailure && !error.missing ? error.message : errorOf(error);
      fail(text || m('选择背景图片失败'));
      return;
    }
    if (!isRecord(reply) || reply.canceled === true || typeof reply.path !== 'string' || !reply.path) return;
    const before = { ...state.current };
    const path = reply.path;
    patch({ imagePath: path, imageName: fileNameOf(path) || m('未知文件') });
    try {
      await applyBackground(path, before.opacity, before.blur, true);
    } catch (error) {
      fail(error instanceof Error && error.message ? error.message : m('保存自定义背景失败'));
      patch({ imagePath: before.imagePath, imageName: before.imageName, opacity: before.opacity, blur: before.blur, appearance: before.appearance });
      try {
        if (before.imagePath) await callMember(api(), 'setCustomBackground', { imagePath: before.imagePath, opacity: before.opacity, blur: before.blur });
        else await api()?.clearCustomBackground?.();
      } catch (rollback) {
        fail(m('恢复原背景设置失败: {{p0}}', { p0: errorOf(rollback) }));
      }
    }
  };

  const moveSlider = (key: 'opacity' | 'blur', value: number) => {
    patch({ [key]: value } as Partial<GeneralState>);
    const count = ++sliderCount.current;
    if (sliderTimer.current) clearTimeout(sliderTimer.current);
    sliderTimer.current = setTimeout(() => {
      sliderTimer.current = null;
      const now = state.current;
      if (!now.imagePath) return;
      void applyBackground(now.imagePath, now.opacity, now.blur, false).catch((error) => {
        fail(m('保存自定义背景失败: {{p0}}', { p0: errorTextOf(error) }));
        if (count === sliderCount.current) patch({ opacity: saved.current.opacity, blur: saved.current.blur });
      });
    }, 300);
  };

  const chooseColor = async (color: string) => {
    patch({ color, colorField: color });
    applyAccent(color);
    try {
      await callMember(api(), 'setThemeColor', color);
      confirm({ color });
      themeColorState.set(color);
      window.dispatchEvent(new CustomEvent('theme-color-updated', { detail: { color } }));
      notify(m('成功'), m('主题色已更新'), 'success');
    } catch (error) {
      const back = confirmed.current.color;
      patch({ color: back, colorField: back });
      applyAccent(back);
      const text = error instanceof CallFailure && !error.missing ? error.message : errorOf(error);
      fail(text ? m('设置主题色失败: {{p0}}', { p0: text }) : m('设置主题色失败'));
    }
  };

  if (hidden) return null;
  const modes = s.advanced
    ? [
        ['dynamic', 'settings.defaultMode'],
        ['acrylic', 'settings.dynamicBlur'],
        ['solid', 'settings.solidBackground'],
        ['custom', 'settings.customBackground'],
      ]
    : [
        ['solid', 'settings.solidBackground'],
        ['custom', 'settings.customBackground'],
      ];
  const pill = (active: boolean) =>
    `inline-flex h-9 items-center gap-2 rounded-[12px] border px-3 text-sm ${active ? 'border-accent-blue bg-accent-blue/10 font-medium text-accent-blue' : 'border-black/10 dark:border-white/15'}`;

  return (
    <div className="flex flex-col gap-4" data-tab-body="general">
      <div className={`${CARD} divide-y divide-black/5 dark:divide-white/10`}>
        <Row title={t('settings.startWithSystem')} desc={t('settings.startWithSystemDesc')} name="autoLaunch">
          <Switch checked={s.autoLaunch} label={t('settings.startWithSystem')} onChange={(v) => void setAutoLaunch(v)} />
        </Row>
        <Row title={t('settings.silentStart')} desc={t('settings.silentStartDesc')} name="silentStart">
          <Switch checked={s.silentStart} label={t('settings.silentStart')} onChange={(v) => void setSilent(v)} />
        </Row>
        <Row title={t('settings.minimizeToTray')} desc={t('settings.minimizeToTrayDesc')} name="minimizeToTray">
          <Switch
            checked={s.minimizeToTray}
            label={t('settings.minimizeToTray')}
            onChange={(v) => void setBoolSetting('minimizeToTray', v, '保存最小化到托盘设置失败: {{p0}}')}
          />
        </Row>
        <Row title={t('settings.autoCheckUpdate')} desc={t('settings.autoCheckUpdateDesc')} name="autoCheckUpdate">
          <Switch
            checked={s.autoCheckUpdate}
            disabled={!s.autoCheckReady}
            label={t('settings.autoCheckUpdate')}
            onChange={(v) => void setBoolSetting('autoCheckUpdate', v, '保存自动检查更新设置失败: {{p0}}')}
          />
        </Row>
        <Row title={t('settings.autoEnterLightweightMode')} desc={t('settings.autoEnterLightweightModeDesc')} name="lightweight">
          <button type="button" className={BTN} onClick={() => void enterLightweight()}>
            {t('settings.enterNow')}
          </button>
          <Switch checked={s.lightAuto} label={t('settings.autoEnterLightweightMode')} onChange={(v) => void setLight(v, s.lightDelay)} />
        </Row>
        {s.lightAuto ? (
          <Row title={t('settings.lightweightModeDelay')} desc={t('settings.lightweightModeDelayDesc')} name="lightweightDelay">
            <DelayField value={s.lightDelay} onCommit={(v) => void setLight(true, v)} />
            <span className="text-sm opacity-60">{t('settings.seconds')}</span>
          </Row>
        ) : null}
        <Row title={t('settings.language')} desc={t('settings.languageDesc')} name="language">
          <select className={FIELD} value={language} onChange={(e) => void chooseLanguage(e.target.value as Language)} aria-label={t('settings.language')}>
            <option value="zh-CN">{t('settings.simplifiedChinese')}</option>
            <option value="en-US">{t('settings.english')}</option>
          </select>
        </Row>
        <Row title={t('settings.subscriptionUA')} desc={t('settings.subscriptionUADesc')} name="subscriptionUA">
          <select className={FIELD} value={s.ua} onChange={(e) => void chooseUa(e.target.value)} aria-label={t('settings.subscriptionUA')}>
            {UA_OPTIONS.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label.startsWith('settings.') ? t(o.label) : o.label}
              </option>
            ))}
          </select>
        </Row>
      </div>

      <div className={`${CARD} flex flex-col gap-4`}>
        <div data-setting="theme">
          <div className="mb-2 text-sm font-medium">{t('settings.theme')}</div>
          <div className="flex flex-wrap gap-2">
            {(
              [
                ['light', 'settings.light', Sun],
                ['dark', 'settings.dark', Moon],
                ['system', 'settings.system', Monitor],
              ] as const
            ).map(([value, key, Icon]) => (
              <button key={value} type="button" data-theme-choice={value} className={pill(s.theme === value)} onClick={() => void chooseTheme(value)}>
                <Icon size={16} />
                {t(key)}
              </button>
            ))}
          </div>
        </div>
        <div data-setting="appearanceMode">
          <div className="text-sm font-medium">{t('settings.appearanceMode')}</div>
          <div className="mb-2 text-xs opacity-60">{t('settings.appearanceModeDesc')}</div>
          <div className="flex flex-wrap gap-2">
            {modes.map(([value, key]) => (
              <button key={value} type="button" data-mode={value} aria-pressed={s.appearance === value} className={pill(s.appearance === value)} onClick={() => void chooseMode(value)}>
                {t(key)}
              </button>
            ))}
          </div>
          {s.appearance === 'custom' ? (
            <div className="mt-3 flex flex-col gap-3 rounded-[14px] bg-black/5 p-3 dark:bg-white/5" data-custom-background="">
              <Row title={t('settings.backgroundImage')} desc={t('settings.backgroundImageDesc')}>
                <span className="max-w-[220px] truncate text-sm" data-image-name="">
                  {s.imageName || t('settings.notSelected')}
                </span>
                <button type="button" className={BTN} onClick={() => void chooseImage()} data-action="select-image">
                  {t('settings.selectImage')}
                </button>
              </Row>
              <Row title={t('settings.opacity')} desc={t('settings.opacityDesc')}>
                <input type="range" min={0} max={100} value={s.opacity} data-slider="opacity" onChange={(e) => moveSlider('opacity', Number(e.target.value))} />
                <span className="w-12 text-right text-sm">{s.opacity}%</span>
              </Row>
              <Row title={t('settings.blur')} desc={t('settings.blurDesc')}>
                <input type="range" min={0} max={50} value={s.blur} data-slider="blur" onChange={(e) => moveSlider('blur', Number(e.target.value))} />
                <span className="w-12 text-right text-sm">{s.blur}px</span>
              </Row>
            </div>
          ) : null}
        </div>
        <div data-setting="themeColor">
          <div className="text-sm font-medium">{t('settings.themeColor')}</div>
          <div className="mb-2 text-xs opacity-60">{t('settings.themeColorDesc')}</div>
          <div className="flex flex-wrap gap-2">
            {ACCENT_PRESETS.map((p) => (
              <button
                key={p.color}
                type="button"
                title={m(p.name)}
                aria-label={m(p.name)}
                data-color={p.color}
                onClick={() => void chooseColor(p.color)}
                className="flex h-8 w-8 items-center justify-center rounded-full text-white shadow"
                style={{ background: p.color }}
              >
                {s.color.toLowerCase() === p.color ? <Check size={16} /> : null}
              </button>
            ))}
          </div>
          <Row title={t('settings.customColor')} desc={t('settings.customColorDesc')}>
            <input type="color" value={COLOR_FIELD.test(s.colorField) ? s.colorField : s.color} onChange={(e) => void chooseColor(e.target.value)} aria-label={t('settings.customColor')} />
            <input
              className={`${FIELD} w-32`}
              value={s.colorField}
              data-field="custom-color"
              spellCheck={false}
              onChange={(e) => {
                const text = e.target.value;
                patch({ colorField: text });
                if (COLOR_FIELD.test(text)) void chooseColor(text);
              }}
            />
          </Row>
        </div>
      </div>
    </div>
  );
}

// The delay field keeps what is typed until it is committed (blur or Enter).
function DelayField({ value, onCommit }: { value: number; onCommit: (v: number) => void }) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  const commit = () => {
    const v = clampDelay(text);
    setText(String(v));
    onCommit(v);
  };
  return (
    <input
      className={`${FIELD} w-24`}
      type="number"
      min={10}
      max={600}
      step={10}
      value={text}
      data-field="lightweight-delay"
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
      }}
    />
  );
}

// ---------------------------------------------------------------- about tab

export async function openLink(address: string) {
  const api = bridge();
  try {
    if (typeof api?.openExternal === 'function') {
      const reply = await api.openExternal(address);
      if (!isRecord(reply) || reply.success !== false) return;
    }
  } catch {
    // falls back below
  }
  try {
    window.open(address, '_blank', 'noopener,noreferrer');
  } catch {
    // nothing more to try
  }
}

function AboutTab({ notify }: { notify: Notify }) {
  const { t } = useTranslation();
  const [version, setVersion] = useState('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  useEffect(() => {
    void (async () => {
      try {
        const v = await bridge()?.getAppVersion?.();
        if (typeof v === 'string') setVersion(v);
      } catch {
        // stays unknown
      }
    })();
  }, []);

  const check = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    const title = t('settings.checkUpdate');
    try {
      let current = '';
      try {
        const v = await bridge()?.getAppVersion?.();
        current = typeof v === 'string' ? v : '';
      } catch {
        current = '';
      }
      if (!current) {
        notify(title, t('settings.updateCheckFailed', { error: t('common.unknown') }), 'error');
        return;
      }
      const result = await fetchLatestRelease();
      if (!result.release) {
        notify(title, t('settings.updateCheckNetworkErrorDetailed', { error: ('error' in result && result.error) || t('common.unknown') }), 'error');
        return;
      }
      if (compareVersions(result.release.version, current) === 1) announceUpdate(result.release, current);
      else notify(title, t('settings.updateUpToDate'), 'info');
    } catch (error) {
      notify(title, t('settings.updateCheckFailed', { error: errorTextOf(error) }), 'error');
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return (
    <div className={`${CARD} flex flex-col items-center gap-3 py-8 text-center`} data-tab-body="about">
      {/* eslint-disable-next-line @next/next/no-img-element */}
      <img src="/logo.png" alt="Quorvi Logo" className="h-20 w-20" />
      <h2 className="text-xl font-semibold">Quorvi</h2>
      <div className="text-sm opacity-70" data-version="">
        {version ? `${t('settings.versionLabel')}: v${version}` : t('settings.loading')}
      </div>
      <p className="max-w-lg text-sm opacity-80">{t('settings.aboutDescription')}</p>
      <p className="max-w-lg text-sm opacity-60">{t('settings.aboutFeatures')}</p>
      <div className="flex gap-2">
        <button type="button" className={BTN} data-action="project" onClick={() => void openLink(repositoryAddress(endpoint('appReleaseWeb')))}>
          {t('settings.quorviProject')}
        </button>
        <button type="button" className={BTN_PRIMARY} disabled={busy} data-action="check-update" onClick={() => void check()}>
          {busy ? <Loader2 className="animate-spin" size={16} /> : null}
          {busy ? t('settings.updateChecking') : t('settings.checkUpdate')}
        </button>
      </div>
    </div>
  );
}
