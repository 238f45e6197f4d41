'use client';
// The kernel tab: core builds (versions, download with live progress, switch, delete),
// the runtime and resource status, and the custom core path.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ConfirmDialog } from '../../components/ui/confirm-dialog';
import { bridge, isRecord } from '../../lib/bridge';
import { currentLanguage, translateMessage } from '../../lib/i18n';
import { showNotice } from '../../lib/notice';
import {
  callMember,
  CallFailure,
  CORE_TYPE_LABELS,
  CORE_TYPES,
  coreBytes,
  deleteState,
  errorTextOf,
  isActiveCore,
  isManaged,
  isPinned,
  normalizeCoreVersion,
  phaseLabelKey,
  progressPhase,
  runtimeBadge,
  selectionIsCurrent,
  shownError,
  SlowHint,
  switchOffered,
  type CurrentCore,
  type InstalledCore,
} from './logic';
import { BTN, BTN_PRIMARY, CARD, FIELD, type Notify } from './parts';

const m = translateMessage;

function announce(source: string, change: Record<string, unknown>) {
  window.dispatchEvent(new CustomEvent('core-config-changed', { detail: change }));
  window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source, ...change } }));
}

export default function KernelTab({ notify }: { notify: Notify }) {
  return (
    <div className="flex flex-col gap-4" data-tab-body="kernel">
      <CoreManager />
      <CustomPath notify={notify} />
    </div>
  );
}

interface Banner {
  type: 'success' | 'error' | 'info';
  message: string;
}

function CoreManager() {
  const { t } = useTranslation();
  const [current, setCurrent] = useState<CurrentCore | null>(null);
  const [versionText, setVersionText] = useState('');
  const [installed, setInstalled] = useState<InstalledCore[]>([]);
  const [type, setType] = useState('mihomo');
  const [version, setVersion] = useState('latest');
  const [versions, setVersions] = useState<any[]>([]);
  const [versionsLoaded, setVersionsLoaded] = useState(false);
  const [runtime, setRuntime] = useState<any>(null);
  const [update, setUpdate] = useState<any>(null);
  const [progress, setProgress] = useState<any>(null);
  const [phase, setPhase] = useState('downloading');
  const [slow, setSlow] = useState(false);
  const [banner, setBanner] = useState<Banner | null>(null);
  const [busy, setBusy] = useState({ checking: false, downloading: false, switching: false, versions: false });
  const [confirmPath, setConfirmPath] = useState<string | null>(null);
  const bannerTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const slowHint = useRef<SlowHint | null>(null);
  if (!slowHint.current) slowHint.current = new SlowHint(setSlow);
  const busyRef = useRef(busy);
  busyRef.current = busy;

  const say = useCallback((type: Banner['type'], message: string) => {
    setBanner({ type, message });
    if (bannerTimer.current) clearTimeout(bannerTimer.current);
    bannerTimer.current = setTimeout(() => setBanner(null), 5000);
    showNotice({ message, type });
  }, []);
  const failText = useCallback(
    (prefix: string, error: unknown) => {
      if (error instanceof CallFailure && error.missing) return t('core.apiUnavailable');
      const text = shownError(errorTextOf(error), t('core.apiUnavailable'), t('core.unknownError'));
      return text === t('core.apiUnavailable') ? text : `${t(prefix)}: ${text}`;
    },
    [t],
  );
  const fail = useCallback((prefix: string, error: unknown) => say('error', failText(prefix, error)), [say, failText]);
  const setFlag = (key: keyof typeof busy, value: boolean) => setBusy((b) => ({ ...b, [key]: value }));

  const loadCurrent = useCallback(async () => {
    try {
      const r = await callMember(bridge(), 'coreGetCurrentConfig');
      const config = isRecord(r.config) ? (r.config as CurrentCore) : null;
      setCurrent(config);
      setVersionText(typeof r.version === 'string' && r.version ? r.version : t('core.unknown'));
      if (config) {
        if (config.coreType === 'mihomo-specific') {
          setType('mihomo');
          if (config.specificVersion) setVersion(normalizeCoreVersion(config.specificVersion));
        } else {
          setType(config.coreType);
        }
      }
    } catch (error) {
      fail('core.loadCurrentConfigFailed', error);
    }
  }, [fail, t]);

  const loadInstalled = useCallback(async () => {
    try {
      const r = await callMember(bridge(), 'coreGetInstalledCores');
      setInstalled(Array.isArray(r.cores) ? r.cores : []);
    } catch (error) {
      setInstalled([]);
      fail('core.loadInstalledCoresFailed', error);
    }
  }, [fail]);

  const loadRuntime = useCallback(async () => {
    try {
      const r = await bridge()?.coreGetRuntimeState?.();
      if (isRecord(r) && r.success !== false) setRuntime(r);
    } catch {
      // a failed poll is skipped
    }
  }, []);

  const loadVersions = useCallback(
    async (force: boolean) => {
      setFlag('versions', true);
      try {
        if (force) {
          try {
            await callMember(bridge(), 'coreClearVersionCache', 'mihomo');
          } catch (error) {
            fail('core.loadVersionsFailed', error);
          }
        }
        const r = await callMember(bridge(), 'coreGetAvailableVersions', 'mihomo', 100, force);
        setVersions(Array.isArray(r.versions) ? r.versions : []);
      } catch (error) {
        setVersions([]);
        fail('core.loadVersionsFailed', error);
      } finally {
        setFlag('versions', false);
        setVersionsLoaded(true);
      }
    },
    [fail],
  );

  useEffect(() => {
    void loadCurrent();
    void loadInstalled();
    void loadRuntime();
    const poll = setInterval(() => void loadRuntime(), 5000);
    const release = (() => {
      try {
        const r = bridge()?.onCoreDownloadProgress?.((payload: any) => {
          if (!isRecord(payload)) return;
          const ph = progressPhase(payload);
          setProgress(payload);
          setPhase(ph);
          slowHint.current?.update(ph);
        });
        return typeof r === 'function' ? r : () => {};
      } catch {
        return () => {};
      }
    })();
    const onChanged = () => {
      void loadCurrent();
      void loadInstalled();
      void loadRuntime();
    };
    window.addEventListener('core-config-changed', onChanged);
    return () => {
      clearInterval(poll);
      release();
      window.removeEventListener('core-config-changed', onChanged);
      slowHint.current?.stop();
      if (bannerTimer.current) clearTimeout(bannerTimer.current);
    };
  }, [loadCurrent, loadInstalled, loadRuntime]);

  useEffect(() => {
    if (type === 'mihomo') void loadVersions(false);
  }, [type, loadVersions]);

  const resetProgress = () => {
    setProgress(null);
    setPhase('downloading');
    slowHint.current?.reset();
  };

  const checkUpdate = async () => {
    if (!current) {
      say('info', t('core.noCurrentCore'));
      return;
    }
    setFlag('checking', true);
    try {
      const r = await callMember(bridge(), 'coreCheckUpdate', current.coreType);
      setUpdate(r);
      if (!r.hasUpdate) say('success', t('core.upToDate'));
    } catch (error) {
      fail('core.checkUpdateFailed', error);
    } finally {
      setFlag('checking', false);
    }
  };

  const download = async () => {
    if (busyRef.current.downloading) return;
    setFlag('downloading', true);
    resetProgress();
    const pinned = isPinned(type, version);
    try {
      const r = pinned
        ? await callMember(bridge(), 'coreDownloadSpecificVersion', 'mihomo-specific', normalizeCoreVersion(version))
        : await callMember(bridge(), 'coreDownloadCore', type);
      const got = normalizeCoreVersion(r.version) || normalizeCoreVersion(version);
      if (pinned) setVersion(got);
      say('success', t('core.downloadSuccess'));
      await loadInstalled();
      await loadCurrent();
      announce('core-manager', { action: 'download', coreType: pinned ? 'mihomo-specific' : type, version: got });
    } catch (error) {
      fail('core.downloadFailed', error);
    } finally {
      setFlag('downloading', false);
      resetProgress();
    }
  };

  const switchTo = async (toType: string, toVersion?: string) => {
    let v = normalizeCoreVersion(toVersion ?? '');
    let ty = toType;
    if (ty === 'mihomo' && v && v !== 'latest') ty = 'mihomo-specific';
    if (v === 'latest') v = '';
    if (ty === 'mihomo-specific' && !v) {
      say('info', t('core.selectSpecificVersionFirst'));
      return;
    }
    setFlag('switching', true);
    setProgress({ coreType: ty, version: v, progress: 100, downloaded: 0, total: 0, phase: 'switching' });
    setPhase('switching');
    slowHint.current?.update('switching');
    try {
      await callMember(bridge(), 'coreSwitchCore', ty, ...(v ? [v] : []));
      say('success', t('core.switchSuccess'));
      await loadCurrent();
      announce('core-manager', { action: 'switch', coreType: ty, version: v });
    } catch (error) {
      fail('core.switchFailed', error);
    } finally {
      setFlag('switching', false);
      resetProgress();
    }
  };

  const remove = async (path: string) => {
    setConfirmPath(null);
    try {
      await callMember(bridge(), 'coreDeleteCore', path);
      say('success', t('core.deleteSuccess'));
      await loadInstalled();
      announce('core-manager', { action: 'delete', path });
    } catch (error) {
      fail('core.deleteFailed', error);
    }
  };

  const label = (ty: string | undefined) => (ty && CORE_TYPE_LABELS[ty] ? t(CORE_TYPE_LABELS[ty]) : ty || '-');
  const dateOf = (iso: unknown) => {
    const d = new Date(typeof iso === 'string' ? iso : '');
    return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString(currentLanguage());
  };
  const phaseText = (ph: string) => {
    const key = phaseLabelKey(ph);
    return t(key);
  };
  const badge = runtimeBadge(runtime);
  const badgeColor =
    badge === 'core.controllerReady' ? 'bg-green-500/15 text-green-700 dark:text-green-300' : badge === 'core.modeNotRunning' ? 'bg-black/10 opacity-70' : 'bg-amber-500/15 text-amber-700 dark:text-amber-300';
  const modeKey: Record<string, string> = { service: 'core.modeService', sidecar: 'core.modeSidecar', notRunning: 'core.modeNotRunning' };
  const mode = isRecord(runtime) && typeof runtime.runningMode === 'string' ? runtime.runningMode : 'notRunning';
  const pid = runtime?.pid ?? runtime?.corePid;
  const resources = isRecord(runtime?.resources) ? runtime.resources : null;
  // With no build installed and none found, nothing is "in use" and there is no version
  // to show, whatever the stored choice of build says.
  const noCore = installed.length === 0 && !(isRecord(resources?.core) && resources.core.available === true);
  const isCurrent = !noCore && selectionIsCurrent(type, version, current);
  const canSwitch = switchOffered(type, version, current, installed);

  return (
    <div className={`${CARD} flex flex-col gap-4`} data-core-manager="">
      {banner ? (
        <div
          data-core-banner={banner.type}
          className={`flex items-start justify-between gap-3 rounded-[12px] px-3 py-2 text-sm ${banner.type === 'success' ? 'bg-green-500/15 text-green-800 dark:text-green-200' : banner.type === 'error' ? 'bg-red-500/15 text-red-800 dark:text-red-200' : 'bg-info/15 text-info'}`}
        >
          <span className="whitespace-pre-line break-words">{banner.message}</span>
          <button type="button" onClick={() => setBanner(null)}>
            ✕
          </button>
        </div>
      ) : null}

      <div className="grid gap-3 md:grid-cols-2">
        <div className="rounded-[14px] bg-black/5 p-3 text-sm dark:bg-white/5" data-current-core="">
          <div className="mb-1 font-medium">{t('core.currentCore')}</div>
          {noCore ? (
            <div className="opacity-70" data-no-core="">{t('core.noCurrentCore')}</div>
          ) : (
            <>
              <div>
                {t('core.type')}: {current ? label(current.coreType) : '-'}
              </div>
              <div>
                {t('core.version')}: {versionText || '-'}
              </div>
            </>
          )}
        </div>
        <div className="rounded-[14px] bg-black/5 p-3 text-sm dark:bg-white/5" data-runtime-status="">
          <div className="mb-1 flex items-center justify-between font-medium">
            {t('core.runtimeStatus')}
            <span className={`rounded-full px-2 py-0.5 text-xs ${badgeColor}`} data-runtime-badge={badge}>
              {t(badge)}
            </span>
          </div>
          <div>
            {t('core.runningMode')}: {modeKey[mode] ? t(modeKey[mode]) : t('core.unknown')}
          </div>
          <div>
            {t('core.processId')}: {pid ?? '-'}
          </div>
          <div>
            {t('core.runtimeVersion')}: {runtime?.coreVersion || '-'}
          </div>
          <div>
            {t('core.activeConfig')}: {runtime?.activeConfig || '-'}
          </div>
          <div className="break-all" data-socket-path="">
            {t('core.controllerSocket')}: {runtime?.socketPath || '-'}
          </div>
          {mode !== 'notRunning' && runtime?.controllerError ? <div className="text-amber-600">{String(runtime.controllerError)}</div> : null}
        </div>
      </div>

      {resources ? <ResourceBlock resources={resources} /> : null}

      <div className="flex flex-wrap items-end gap-2">
        <label className="flex flex-col gap-1 text-sm">
          {t('core.coreType')}
          <select
            className={`${FIELD} w-48`}
            value={type}
            data-field="core-type"
            onChange={(e) => {
              setType(e.target.value);
              setVersion('latest');
            }}
          >
            {CORE_TYPES.map((ty) => (
              <option key={ty} value={ty}>
                {t(CORE_TYPE_LABELS[ty])}
              </option>
            ))}
            {!CORE_TYPES.includes(type as any) ? <option value={type}>{type}</option> : null}
          </select>
        </label>
        {type === 'mihomo' ? (
          <label className="flex flex-col gap-1 text-sm">
            {t('core.selectVersion')}
            <div className="flex gap-1">
              <select className={`${FIELD} w-64`} value={version} data-field="core-version" onChange={(e) => setVersion(e.target.value)}>
                <option value="latest">{t('core.latestVersion')}</option>
                {versions.map((v) => {
                  const id = normalizeCoreVersion(v?.version);
                  return (
                    <option key={id} value={id}>
                      {`v${id} (${dateOf(v?.publishedAt)})${v?.prerelease ? ' [Pre-release]' : ''}`}
                    </option>
                  );
                })}
                {version !== 'latest' && !versions.some((v) => normalizeCoreVersion(v?.version) === version) ? <option value={version}>{`v${version}`}</option> : null}
              </select>
              <button
                type="button"
                className={BTN}
                title={busy.versions ? t('core.loadingVersions') : t('core.refreshVersions')}
                disabled={busy.versions}
                data-action="refresh-versions"
                onClick={() => void loadVersions(true)}
              >
                ↻
              </button>
            </div>
            {versionsLoaded && !busy.versions && versions.length === 0 ? <span className="text-xs opacity-60">{t('core.noVersionsFound')}</span> : null}
          </label>
        ) : null}
        <button type="button" className={BTN} disabled={busy.checking || !current} onClick={() => void checkUpdate()} data-action="check-core-update">
          {t('core.checkUpdate')}
        </button>
        <button type="button" className={BTN_PRIMARY} disabled={busy.downloading} onClick={() => void download()} data-action="download-core">
          {busy.downloading ? <Loader2 className="animate-spin" size={16} /> : null}
          {busy.downloading ? t('core.downloading') : t('core.downloadAndInstall')}
        </button>
        {canSwitch ? (
          <button type="button" className={BTN} disabled={busy.switching} onClick={() => void switchTo(type, version)} data-action="switch-selection">
            {busy.switching ? t('core.switching') : t('core.switchToThisCore')}
          </button>
        ) : null}
        {isCurrent ? <span className="text-sm text-green-600">{t('core.currentlyUsing')}</span> : null}
      </div>

      {update?.hasUpdate ? (
        <div className="rounded-[12px] bg-accent-blue/10 p-3 text-sm">
          <div className="font-medium">{t('core.updateAvailable')}</div>
          <div>
            {t('core.currentVersion')}: {update.currentVersion}
          </div>
          <div>
            {t('core.latestVersionLabel')}: {update.latestVersion}
          </div>
        </div>
      ) : null}

      {progress ? (
        <div className="flex flex-col gap-1 text-sm" data-core-progress={phase}>
          <div className="flex justify-between">
            <span>
              {phaseText(phase)} {label(progress.coreType)}
              {progress.version ? ` v${progress.version}` : ''}
            </span>
            <span>{phase === 'downloading' ? `${Number(progress.progress ?? 0).toFixed(1)}%` : t('core.pleaseWait')}</span>
          </div>
          <div className="h-2 overflow-hidden rounded-full bg-black/10 dark:bg-white/10">
            {phase === 'downloading' ? (
              <div className="h-full bg-accent-blue" style={{ width: `${Math.max(0, Math.min(100, Number(progress.progress) || 0))}%` }} />
            ) : (
              <div className="h-full w-1/3 animate-pulse bg-accent-blue" />
            )}
          </div>
          {phase === 'downloading' ? (
            <div className="text-xs opacity-60">
              {coreBytes(progress.downloaded)} / {coreBytes(progress.total)}
            </div>
          ) : null}
          {slow ? <div className="text-xs text-amber-600">{t('core.slowSwitchHint')}</div> : null}
        </div>
      ) : null}

      {installed.length ? (
        <div className="flex flex-col gap-2" data-installed-cores="">
          <div className="text-sm font-medium">{t('core.installedCores')}</div>
          {installed.map((core) => {
            const active = isActiveCore(core, current, versionText);
            const del = deleteState(core, active);
            return (
              <div key={core.path} className="flex items-center justify-between gap-3 rounded-[12px] bg-black/5 px-3 py-2 text-sm dark:bg-white/5" data-core-row={core.path} data-core-type={core.type}>
                <div className="min-w-0">
                  <div className="flex items-center gap-2">
                    <span className="font-medium">{label(core.type)}</span>
                    {active ? <span className="rounded-full bg-green-500/15 px-2 text-xs text-green-700" data-core-active="">{t('core.active')}</span> : null}
                    <span className="text-xs opacity-60">{isManaged(core) ? t('core.managedCore') : t('core.bundledCore')}</span>
                  </div>
                  <div className="text-xs opacity-60">
                    {t('core.version')}: {core.version || t('core.unknown')} • {coreBytes(core.size)}
                  </div>
                </div>
                <div className="flex gap-2">
                  <button
                    type="button"
                    className={BTN}
                    disabled={busy.switching || active}
                    data-action="switch-row"
                    onClick={() => void switchTo(core.type, core.type === 'mihomo-specific' ? normalizeCoreVersion(core.version) : undefined)}
                  >
                    {t('core.switch')}
                  </button>
                  <button type="button" className={BTN} disabled={!del.enabled} title={t(del.title)} data-action="delete-row" onClick={() => setConfirmPath(core.path)}>
                    {t('core.delete')}
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      ) : null}

      <ConfirmDialog
        open={confirmPath !== null}
        title={t('core.confirmDeleteTitle')}
        description={t('core.confirmDelete')}
        confirmText={t('core.delete')}
        cancelText={t('core.cancel')}
        onConfirm={() => confirmPath && void remove(confirmPath)}
        onCancel={() => setConfirmPath(null)}
      />
    </div>
  );
}

function ResourceBlock({ resources }: { resources: any }) {
  const { t } = useTranslation();
  const core = isRecord(resources.core) ? resources.core : {};
  const helper = isRecord(resources.helper) ? resources.helper : {};
  const data = isRecord(resources.data) ? resources.data : {};
  const ready = core.available === true && (helper.available === true || helper.required === false) && data.available === true;
  const rowBadge = (available: boolean, pending = false) =>
    available ? (pending ? ['core.resourcePendingSync', 'text-amber-600'] : ['core.resourceReady', 'text-green-600']) : ['core.resourceMissing', 'text-red-600'];
  const rows: Array<[string, any, string | undefined, boolean]> = [['core.resourceCore', core, core.path, false]];
  if (helper.required !== false) rows.push(['core.resourceHelper', helper, helper.path, false]);
  rows.push(['core.resourceGeodata', data, data.targetDir || data.sourceDir, data.available === true && data.synced === false]);
  return (
    <div className="rounded-[14px] bg-black/5 p-3 text-sm dark:bg-white/5" data-resource-status="">
      <div className="mb-1 flex items-center justify-between font-medium">
        {t('core.resourceStatus')}
        <span className={ready ? 'text-green-600' : 'text-red-600'}>{t(ready ? 'core.resourceReady' : 'core.resourceMissing')}</span>
      </div>
      {rows.map(([key, item, path, pending]) => {
        const [badgeKey, color] = rowBadge(item.available === true, pending);
        return (
          <div key={key} className="flex justify-between gap-2">
            <span className="min-w-0 break-all">
              {t(key)} {path ? <span className="opacity-60">{path}</span> : null}
              {item.error ? <span className="text-red-600"> {String(item.error)}</span> : null}
            </span>
            <span className={color}>{t(badgeKey)}</span>
          </div>
        );
      })}
      {Array.isArray(data.missingFiles) && data.missingFiles.length ? (
        <div className="text-xs text-red-600">{t('core.resourceMissingFiles', { files: data.missingFiles.join(', ') })}</div>
      ) : null}
    </div>
  );
}

function CustomPath({ notify }: { notify: Notify }) {
  const { t } = useTranslation();
  const [info, setInfo] = useState({ path: '', isDefault: true, exists: true });
  const load = useCallback(async () => {
    try {
      const r = await callMember(bridge(), 'getKernelPath');
      setInfo({ path: typeof r.path === 'string' ? r.path : '', isDefault: r.isDefault !== false, exists: r.exists !== false });
    } catch {
      // keeps the last shown path
    }
  }, []);
  useEffect(() => {
    void load();
    const onChanged = () => void load();
    window.addEventListener('core-config-changed', onChanged);
    return () => window.removeEventListener('core-config-changed', onChanged);
  }, [load]);

  const select = async () => {
    let r: any;
    try {
      r = await bridge()?.selectKernelExecutable?.();
    } catch (error) {
      notify(m('错误'), errorTextOf(error) || m('选择内核文件失败'), 'error');
      return;
    }
    if (isRecord(r) && r.canceled === true) return;
    if (!isRecord(r) || r.success !== true) {
      notify(m('错误'), (isRecord(r) && typeof r.error === 'string' && r.error) || m('选择内核文件失败'), 'error');
      return;
    }
    await load();
    const needsRestart = r.needsRestart === true;
    announce('settings', { action: 'select-kernel', needsRestart });
    notify(m('成功'), needsRestart ? m('内核路径已更新，请重新启动内核以生效') : m('内核路径已更新'), 'success');
  };

  const reset = async () => {
    let r: any;
    try {
      r = await callMember(bridge(), 'resetKernelPath');
    } catch (error) {
      notify(m('错误'), (error instanceof CallFailure && !error.missing && error.message) || m('恢复默认内核失败'), 'error');
      return;
    }
    await load();
    const needsRestart = r?.needsRestart === true;
    announce('settings', { action: 'reset-kernel', needsRestart });
    notify(m('成功'), needsRestart ? m('已恢复默认内核，请重新启动内核以生效') : m('已恢复默认内核'), 'success');
  };

  return (
    <div className={`${CARD} flex flex-col gap-2`} data-custom-kernel="">
      <div className="text-sm font-medium">{t('settings.customKernelPath')}</div>
      <div className="text-xs opacity-60">{t('settings.customKernelPathDesc')}</div>
      <div className="flex gap-2">
        <input className={FIELD} readOnly value={info.path} data-field="kernel-path" />
        <button type="button" className={BTN} onClick={() => void select()} data-action="select-kernel">
          {t('settings.selectKernel')}
        </button>
        <button type="button" className={BTN} disabled={info.isDefault && info.exists} onClick={() => void reset()} data-action="reset-kernel">
          {t('settings.resetKernel')}
        </button>
      </div>
      {!info.exists && info.path.trim() ? <div className="text-xs text-red-600" data-kernel-missing="">{t('settings.kernelNotFoundMsg')}</div> : null}
      {info.isDefault && info.exists ? <div className="text-xs opacity-60">{t('settings.usingDefaultKernel')}</div> : null}
    </div>
  );
}
