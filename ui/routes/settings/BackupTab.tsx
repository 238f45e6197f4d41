'use client';
// The backup tab: local archives, WebDAV, and the device-to-device transfer with a
// six-digit pairing code. The AI settings are flushed before every backup and reloaded
// after every restore, so they travel with the archive.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { Check, Laptop, Loader2, RefreshCw, Smartphone, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ConfirmDialog } from '../../components/ui/confirm-dialog';
import { bridge, isRecord } from '../../lib/bridge';
import { currentLanguage } from '../../lib/i18n';
import { showNotice } from '../../lib/notice';
import { restoreAiSettings, syncAiSettings } from '../../lib/ai/store';
import {
  backupKind,
  backupMegabytes,
  callMember,
  CallFailure,
  codeGroups,
  errorTextOf,
  isCancelled,
  isPhone,
  pressKey,
  receiverCode,
  restoreTextKey,
  shownError,
  webdavComplete,
} from './logic';
import { BTN, BTN_PRIMARY, CARD, FIELD, Row, Switch } from './parts';

interface WebdavForm {
  uri: string;
  username: string;
  password: string;
  backupDirectory: string;
  fileName: string;
}

type View = 'closed' | 'role' | 'sender' | 'pairing' | 'receiver';

interface Confirmation {
  title: string;
  description: string;
  onConfirm: () => void;
}

const EMPTY_FORM: WebdavForm = { uri: '', username: '', password: '', backupDirectory: 'Quorvi', fileName: 'quorvi_backup.zip' };

export default function BackupTab() {
  const { t } = useTranslation();
  const [full, setFull] = useState(false);
  const [busy, setBusy] = useState(false);
  const [form, setForm] = useState<WebdavForm>(EMPTY_FORM);
  const [formOpen, setFormOpen] = useState(false);
  const [test, setTest] = useState<'idle' | 'testing' | 'success' | 'error'>('idle');
  const [progress, setProgress] = useState(0);
  const [list, setList] = useState<any[]>([]);
  const [listShown, setListShown] = useState(false);
  const [listLoading, setListLoading] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const alive = useRef(true);
  const testTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (testTimer.current) clearTimeout(testTimer.current);
    };
  }, []);

  const failure = useCallback(
    (prefix: string, error: unknown) => {
      if (error instanceof CallFailure && error.missing) return t('backup.apiUnavailable');
      return `${t(prefix)}: ${shownError(errorTextOf(error), t('backup.apiUnavailable'), t('backup.unknownError'))}`;
    },
    [t],
  );
  const notifyFailure = useCallback((prefix: string, error: unknown) => showNotice({ message: failure(prefix, error), type: 'error' }), [failure]);

  const ask = (title: string, description: string, onConfirm: () => void) => setConfirmation({ title, description, onConfirm });
  const askRestore = (onConfirm: () => void) => ask(t('backup.restoreConfirm'), t('backup.restoreConfirmDesc'), onConfirm);

  // A restore reply: cancelled (silent), failed (throws), or done (after-restore steps).
  const afterRestore = async (reply: any) => {
    await restoreAiSettings(true);
    const r = isRecord(reply) ? reply : {};
    window.dispatchEvent(
      new CustomEvent('profile-updated', { detail: { source: 'backup-restore', activeConfig: r.activeConfig ?? null, runtimeReload: r.runtimeReload } }),
    );
    window.dispatchEvent(new CustomEvent('backup-restored', { detail: isRecord(reply) ? reply : {} }));
  };

  const runRestore = async (method: string, args: unknown[], onDone?: () => void, successKey?: string) => {
    try {
      const reply = await callMember(bridge(), method, ...args);
      if (isCancelled(reply)) return;
      await afterRestore(reply);
      showNotice({ message: t(successKey ?? restoreTextKey(reply)), type: 'success' });
      onDone?.();
    } catch (error) {
      if (error instanceof CallFailure && isCancelled(null, error.message)) return;
      notifyFailure('backup.restoreFailed', error);
    }
  };

  // ---------- WebDAV
  useEffect(() => {
    void (async () => {
      try {
        const r = await callMember(bridge(), 'backupWebDAVGetConfig');
        if (isRecord(r.config) && alive.current) setForm({ ...EMPTY_FORM, ...r.config });
      } catch (error) {
        notifyFailure('backup.loadConfigFailed', error);
      }
    })();
  }, [notifyFailure]);

  const loadList = useCallback(async () => {
    if (!webdavComplete(form)) {
      const text = t('backup.missingWebDAVConfig');
      showNotice({ message: text, type: 'error' });
      setListError(text);
      setList([]);
      return;
    }
    setListLoading(true);
    setListError(null);
    try {
      const r = await callMember(bridge(), 'backupWebDAVList');
      setList(Array.isArray(r.backups) ? r.backups : []);
    } catch (error) {
      const text = failure('backup.loadListFailed', error);
      setList([]);
      setListError(text);
      showNotice({ message: text, type: 'error' });
    } finally {
      setListLoading(false);
    }
  }, [form, failure, t]);

  const testConnection = async () => {
    setTest('testing');
    let outcome: 'success' | 'error' = 'error';
    try {
      await callMember(bridge(), 'backupWebDAVTest', form);
      outcome = 'success';
      showNotice({ message: t('backup.connectionSuccess'), type: 'success' });
    } catch (error) {
      notifyFailure('backup.connectionFailed', error);
    }
    setTest(outcome);
    if (testTimer.current) clearTimeout(testTimer.current);
    testTimer.current = setTimeout(() => setTest('idle'), 3000);
  };

  const saveForm = async () => {
    try {
      await callMember(bridge(), 'backupWebDAVSaveConfig', form);
      showNotice({ message: t('backup.configSaved'), type: 'success' });
    } catch (error) {
      notifyFailure('backup.configSaveFailed', error);
    }
  };

  const withProgress = async (member: string, work: () => Promise<void>) => {
    setBusy(true);
    setProgress(0);
    let release: () => void = () => {};
    try {
      const r = bridge()?.[member]?.((payload: any) => {
        const p = isRecord(payload) ? Number(payload.percentage) : Number(payload);
        if (Number.isFinite(p)) setProgress(p);
      });
      if (typeof r === 'function') release = r;
    } catch {
      // no progress shown
    }
    try {
      await work();
    } finally {
      release();
      setBusy(false);
      setProgress(0);
    }
  };

  const upload = () =>
    withProgress('onBackupUploadProgress', async () => {
      await syncAiSettings(true);
      try {
        await callMember(bridge(), 'backupWebDAVUpload', backupKind(full));
        showNotice({ message: t('backup.webdavUploadSuccess'), type: 'success' });
        if (listShown) void loadList();
      } catch (error) {
        notifyFailure('backup.webdavUploadFailed', error);
      }
    });

  const download = (name?: string) =>
    askRestore(() => {
      setConfirmation(null);
      void withProgress('onBackupDownloadProgress', () => runRestore('backupWebDAVDownload', name ? [name] : []));
    });

  const removeBackup = (name: string) =>
    ask(t('backup.deleteConfirm'), t('backup.deleteConfirmDesc', { fileName: name }), () => {
      setConfirmation(null);
      void (async () => {
        try {
          await callMember(bridge(), 'backupWebDAVDelete', name);
          showNotice({ message: t('backup.deleteSuccess'), type: 'success' });
          void loadList();
        } catch (error) {
          notifyFailure('backup.deleteFailed', error);
        }
      })();
    });

  // ---------- local
  const createLocal = async () => {
    setBusy(true);
    try {
      await syncAiSettings(true);
      const r = await callMember(bridge(), 'backupCreateLocal', backupKind(full));
      if (isCancelled(r)) return;
      showNotice({ message: `${t('backup.localBackupSuccess')}${typeof r.filePath === 'string' && r.filePath ? `\n${r.filePath}` : ''}`, type: 'success' });
    } catch (error) {
      if (error instanceof CallFailure && isCancelled(null, error.message)) return;
      notifyFailure('backup.localBackupFailed', error);
    } finally {
      setBusy(false);
    }
  };

  const restoreLocal = () =>
    askRestore(() => {
      setConfirmation(null);
      setBusy(true);
      void runRestore('backupRestoreLocal', []).finally(() => setBusy(false));
    });

  const testIcon = test === 'testing' ? <Loader2 className="animate-spin" size={14} /> : test === 'success' ? <Check size={14} /> : test === 'error' ? <X size={14} /> : null;

  return (
    <div className="flex flex-col gap-4" data-tab-body="backup">
      <div className={CARD}>
        <Row title={t('backup.fullBackup')} desc={t('backup.fullBackupDesc')} name="fullBackup">
          <Switch checked={full} label={t('backup.fullBackup')} onChange={setFull} />
        </Row>
      </div>

      <div className={`${CARD} flex flex-col gap-3`} data-local-backup="">
        <div className="text-sm font-medium">{t('backup.localBackup')}</div>
        <div className="flex gap-2">
          <button type="button" className={BTN_PRIMARY} disabled={busy} data-action="create-backup" onClick={() => void createLocal()}>
            {t('backup.createBackup')}
          </button>
          <button type="button" className={BTN} disabled={busy} data-action="restore-backup" onClick={restoreLocal}>
            {t('backup.restoreBackup')}
          </button>
        </div>
      </div>

      <div className={`${CARD} flex flex-col gap-3`} data-webdav="">
        <div className="flex items-center justify-between">
          <div className="text-sm font-medium">{t('backup.webdavBackup')}</div>
          <button type="button" className={BTN} data-action="webdav-settings" onClick={() => setFormOpen((o) => !o)}>
            {t('backup.settings')}
          </button>
        </div>
        {formOpen ? (
          <div className="grid gap-2 md:grid-cols-2" data-webdav-form="">
            {(
              [
                ['uri', 'backup.webdavUri', 'https://dav.example.com/remote.php/webdav', 'text'],
                ['username', 'backup.username', '', 'text'],
                ['password', 'backup.password', '', 'password'],
                ['backupDirectory', 'backup.backupDirectory', 'Quorvi', 'text'],
                ['fileName', 'backup.backupFileName', 'quorvi_backup.zip', 'text'],
              ] as const
            ).map(([key, label, placeholder, type]) => (
              <label key={key} className="flex flex-col gap-1 text-sm">
                {t(label)}
                <input
                  className={FIELD}
                  type={type}
                  value={form[key]}
                  placeholder={placeholder}
                  autoComplete={type === 'password' ? 'new-password' : 'off'}
                  spellCheck={false}
                  data-field={`webdav-${key}`}
                  onChange={(e) => setForm((f) => ({ ...f, [key]: e.target.value }))}
                />
              </label>
            ))}
            <div className="flex gap-2 md:col-span-2">
              <button type="button" className={BTN} disabled={test === 'testing'} data-action="webdav-test" data-test-state={test} onClick={() => void testConnection()}>
                {testIcon}
                {t('backup.testConnection')}
              </button>
              <button type="button" className={BTN_PRIMARY} data-action="webdav-save" onClick={() => void saveForm()}>
                {t('backup.saveConfig')}
              </button>
            </div>
          </div>
        ) : null}
        <div className="flex flex-wrap gap-2">
          <button type="button" className={BTN_PRIMARY} disabled={busy} data-action="webdav-upload" onClick={() => void upload()}>
            {t('backup.uploadToCloud')}
          </button>
          <button type="button" className={BTN} disabled={busy} data-action="webdav-download" onClick={() => download()}>
            {t('backup.downloadFromCloud')}
          </button>
          <button
            type="button"
            className={BTN}
            data-action="webdav-list"
            onClick={() => {
              const next = !listShown;
              setListShown(next);
              if (next) void loadList();
            }}
          >
            {listShown ? t('backup.hideBackupList') : t('backup.viewBackupList')}
          </button>
        </div>
        {progress > 0 ? (
          <div className="flex items-center gap-2 text-sm" data-transfer-progress="">
            <div className="h-2 flex-1 overflow-hidden rounded-full bg-black/10 dark:bg-white/10">
              <div className="h-full bg-accent-blue" style={{ width: `${Math.min(100, progress)}%` }} />
            </div>
            <span>{Math.round(progress)}%</span>
          </div>
        ) : null}
        {listShown ? (
          <div className="flex flex-col gap-2" data-backup-list="">
            <div className="flex items-center justify-between text-sm font-medium">
              {t('backup.backupList')}
              <button type="button" className={BTN} title={t('common.refresh')} onClick={() => void loadList()}>
                <RefreshCw size={14} className={listLoading ? 'animate-spin' : ''} />
              </button>
            </div>
            {listError ? (
              <div className="flex items-center justify-between gap-2 text-sm text-red-600" data-list-error="">
                {listError}
                <button type="button" className={BTN} onClick={() => void loadList()}>
                  {t('common.refresh')}
                </button>
              </div>
            ) : list.length === 0 ? (
              <div className="text-sm opacity-60">{t('backup.noBackups')}</div>
            ) : (
              list.map((b) => (
                <div key={String(b.name)} className="flex items-center justify-between gap-2 rounded-[12px] bg-black/5 px-3 py-2 text-sm dark:bg-white/5" data-backup-row={String(b.name)}>
                  <div className="min-w-0">
                    <div className="truncate font-medium">{String(b.name)}</div>
                    <div className="text-xs opacity-60">
                      {backupMegabytes(b.size)} · {b.lastModified ? new Date(b.lastModified).toLocaleString(currentLanguage()) : ''}
                    </div>
                  </div>
                  <div className="flex gap-2">
                    <button type="button" className={BTN} disabled={busy} onClick={() => download(String(b.name))}>
                      {t('backup.restore')}
                    </button>
                    <button type="button" className={BTN} onClick={() => removeBackup(String(b.name))}>
                      {t('common.delete')}
                    </button>
                  </div>
                </div>
              ))
            )}
          </div>
        ) : null}
      </div>

      <LanTransfer full={full} ask={ask} afterRestore={afterRestore} failure={failure} />

      <div className="text-xs opacity-60">
        <span className="font-medium">{t('backup.compatibilityTitle')}</span> {t('backup.compatibilityDesc')}
      </div>

      <ConfirmDialog
        open={confirmation !== null}
        title={confirmation?.title ?? ''}
        description={confirmation?.description}
        confirmText={t('common.confirm')}
        cancelText={t('common.cancel')}
        onConfirm={() => {
          const chosen = confirmation;
          setConfirmation(null);
          chosen?.onConfirm();
        }}
        onCancel={() => setConfirmation(null)}
      />
    </div>
  );
}

function LanTransfer({
  full,
  ask,
  afterRestore,
  failure,
}: {
  full: boolean;
  ask: (title: string, description: string, onConfirm: () => void) => void;
  afterRestore: (reply: any) => Promise<void>;
  failure: (prefix: string, error: unknown) => string;
}) {
  const { t } = useTranslation();
  const [view, setView] = useState<View>('closed');
  const [tbusy, setTbusy] = useState(false);
  const [devices, setDevices] = useState<any[]>([]);
  const [device, setDevice] = useState<any>(null);
  const [code, setCode] = useState('');
  const [pairError, setPairError] = useState('');
  const [receiver, setReceiver] = useState<{ port: number; pairingCode: string } | null>(null);
  const [status, setStatus] = useState<any>({ state: 'idle' });

  const lanFail = (error: unknown) => showNotice({ message: failure('backup.lanFailed', error), type: 'error' });

  const discover = async () => {
    setView('sender');
    setTbusy(true);
    setDevices([]);
    try {
      const r = await callMember(bridge(), 'backupLanDiscover');
      setDevices(Array.isArray(r.devices) ? r.devices : []);
    } catch (error) {
      lanFail(error);
    } finally {
      setTbusy(false);
    }
  };

  const startReceiver = async () => {
    setTbusy(true);
    try {
      const r = await callMember(bridge(), 'backupLanStartReceiver');
      if (!isRecord(r) || r.success !== true || !r.port || !r.pairingCode) throw new CallFailure(isRecord(r) && typeof r.error === 'string' ? r.error : '');
      setReceiver({ port: Number(r.port), pairingCode: String(r.pairingCode) });
      setStatus({ state: 'waiting' });
      setView('receiver');
    } catch (error) {
      lanFail(error);
    } finally {
      setTbusy(false);
    }
  };

  // The receiver status is polled while its view is open.
  useEffect(() => {
    if (view !== 'receiver') return;
    let stopped = false;
    const poll = async () => {
      try {
        const r = await bridge()?.backupLanStatus?.();
        if (!stopped && isRecord(r) && r.success !== false && isRecord(r.status)) setStatus(r.status);
      } catch {
        // a failed poll is skipped
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), 700);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [view]);

  const closePanel = async () => {
    if (view === 'receiver') {
      try {
        await bridge()?.backupLanStopReceiver?.();
      } catch {
        // a failed stop is ignored
      }
    }
    setView('closed');
    setReceiver(null);
    setStatus({ state: 'idle' });
    setDevice(null);
    setCode('');
    setPairError('');
  };

  const send = () =>
    ask(t('backup.lanSendConfirmTitle'), t('backup.lanSendConfirmMessage', { name: device?.name ?? '' }), () => {
      void (async () => {
        setTbusy(true);
        try {
          await syncAiSettings(true);
          await callMember(bridge(), 'backupLanSend', device, backupKind(full), code);
          showNotice({ message: t('backup.lanSendSuccess'), type: 'success' });
          await closePanel();
        } catch (error) {
          const text = error instanceof CallFailure && error.missing ? t('backup.apiUnavailable') : errorTextOf(error);
          setPairError(text);
          setCode('');
          lanFail(error);
        } finally {
          setTbusy(false);
        }
      })();
    });

  const importNow = () =>
    ask(t('backup.restoreConfirm'), t('backup.restoreConfirmDesc'), () => {
      void (async () => {
        setTbusy(true);
        try {
          const r = await callMember(bridge(), 'backupLanRestoreReceived');
          await afterRestore(r);
          showNotice({ message: t('backup.lanImportSuccess'), type: 'success' });
          await closePanel();
        } catch (error) {
          showNotice({ message: failure('backup.restoreFailed', error), type: 'error' });
        } finally {
          setTbusy(false);
        }
      })();
    });

  const press = (key: string) => {
    setPairError('');
    setCode((c) => pressKey(c, key));
  };

  const shownCode = receiverCode(receiver, status);
  const [g1, g2] = codeGroups(shownCode);
  const cells = Array.from({ length: 6 }, (_, i) => code[i] ?? '·');
  const DeviceIcon = ({ d }: { d: any }) => (isPhone(d) ? <Smartphone size={18} /> : <Laptop size={18} />);

  return (
    <div className={`${CARD} flex items-center justify-between gap-3`} data-lan="">
      <div>
        <div className="text-sm font-medium">{t('backup.lanTitle')}</div>
        <div className="text-xs opacity-60">{t('backup.lanDesc')}</div>
      </div>
      <button type="button" className={BTN} data-action="lan-open" onClick={() => setView('role')}>
        {t('backup.lanChooseRole')}
      </button>
      {view !== 'closed' ? (
        <div className="fixed inset-0 z-[1200] flex items-center justify-center bg-black/40" data-lan-panel={view}>
          <div className="relative flex w-[min(460px,calc(100vw-32px))] flex-col gap-3 rounded-[24px] bg-[hsl(var(--popover))] p-6 shadow-2xl">
            <div className="flex items-start justify-between">
              <div>
                <div className="font-semibold">{t('backup.lanTitle')}</div>
                <div className="text-xs opacity-60">{t('backup.lanSameNetwork')}</div>
              </div>
              <button type="button" aria-label={t('backup.lanClose')} title={t('backup.lanClose')} data-action="lan-close" onClick={() => void closePanel()}>
                <X size={18} />
              </button>
            </div>
            {view === 'role' ? (
              <div className="grid grid-cols-2 gap-2">
                <button type="button" className="rounded-[14px] border border-black/10 p-3 text-left dark:border-white/15" data-action="lan-sender" onClick={() => void discover()}>
                  <div className="font-medium">{t('backup.lanSender')}</div>
                  <div className="text-xs opacity-60">{t('backup.lanSenderDesc')}</div>
                </button>
                <button type="button" className="rounded-[14px] border border-black/10 p-3 text-left dark:border-white/15" data-action="lan-receiver" disabled={tbusy} onClick={() => void startReceiver()}>
                  <div className="font-medium">{t('backup.lanReceiver')}</div>
                  <div className="text-xs opacity-60">{t('backup.lanReceiverDesc')}</div>
                </button>
              </div>
            ) : null}
            {view === 'sender' ? (
              <div className="flex flex-col gap-2">
                {tbusy ? (
                  <div className="flex items-center gap-2 text-sm">
                    <Loader2 className="animate-spin" size={16} />
                    {t('backup.lanSearching')}
                  </div>
                ) : devices.length === 0 ? (
                  <div className="flex flex-col gap-2 text-sm">
                    {t('backup.lanNoDevices')}
                    <button type="button" className={`${BTN} self-start`} onClick={() => void discover()}>
                      {t('backup.lanRefresh')}
                    </button>
                  </div>
                ) : (
                  devices.map((d, i) => (
                    <button
                      key={`${d.address}:${d.port}:${i}`}
                      type="button"
                      disabled={tbusy}
                      data-device={`${d.address}:${d.port}`}
                      className="flex items-center gap-3 rounded-[14px] border border-black/10 p-3 text-left dark:border-white/15"
                      onClick={() => {
                        setDevice(d);
                        setCode('');
                        setPairError('');
                        setView('pairing');
                      }}
                    >
                      <DeviceIcon d={d} />
                      <div>
                        <div className="font-medium">{String(d.name ?? '')}</div>
                        <div className="text-xs opacity-60">
                          {String(d.address ?? '')}:{String(d.port ?? '')}
                        </div>
                      </div>
                    </button>
                  ))
                )}
              </div>
            ) : null}
            {view === 'pairing' && device ? (
              <div className="flex flex-col items-center gap-3">
                <div className="flex items-center gap-2 font-medium">
                  <DeviceIcon d={device} />
                  {String(device.name ?? '')}
                </div>
                <div className="text-xs opacity-60">{t('backup.lanPairingHint')}</div>
                <div className="text-xs">{t('backup.lanPairingCodeLabel')}</div>
                <div className="flex gap-3 font-mono text-xl" data-pairing-cells={code}>
                  <span className="tracking-[0.4em]">{cells.slice(0, 3).join('')}</span>
                  <span className="tracking-[0.4em]">{cells.slice(3).join('')}</span>
                </div>
                <div className="grid grid-cols-3 gap-2">
                  {['1', '2', '3', '4', '5', '6', '7', '8', '9', 'clear', '0', 'delete'].map((key) => (
                    <button key={key} type="button" className={`${BTN} h-11 w-16`} data-key={key} onClick={() => press(key)}>
                      {key === 'clear' ? t('backup.lanPairingClear') : key === 'delete' ? t('backup.lanPairingDelete') : key}
                    </button>
                  ))}
                </div>
                {pairError ? (
                  <div className="text-sm text-red-600" data-pairing-error="">
                    {pairError}
                  </div>
                ) : null}
                <div className="flex gap-2">
                  <button
                    type="button"
                    className={BTN}
                    onClick={() => {
                      setDevice(null);
                      setCode('');
                      setPairError('');
                      setView('sender');
                    }}
                  >
                    {t('backup.lanPairingBack')}
                  </button>
                  <button type="button" className={BTN_PRIMARY} disabled={code.length !== 6 || tbusy} data-action="lan-pair" onClick={send}>
                    {tbusy ? <Loader2 className="animate-spin" size={16} /> : null}
                    {t('backup.lanPairingContinue')}
                  </button>
                </div>
              </div>
            ) : null}
            {view === 'receiver' ? (
              <div className="flex flex-col items-center gap-2 text-center" data-receiver-state={String(status?.state ?? '')}>
                <div className="font-medium">
                  {status?.state === 'received'
                    ? t('backup.lanReceived', { name: status.senderName ?? '' })
                    : status?.state === 'receiving'
                      ? t('backup.lanReceiving', { name: status.senderName ?? '' })
                      : t('backup.lanWaiting')}
                </div>
                {status?.state === 'waiting' || status?.state === 'idle' ? (
                  <>
                    <div className="text-xs opacity-60">{t('backup.lanWaitingDesc')}</div>
                    <div className="text-xs">{t('backup.lanPairingCodeLabel')}</div>
                    <div className="flex gap-3 font-mono text-3xl" data-receiver-code={shownCode}>
                      <span className="tracking-[0.3em]">{g1}</span>
                      <span className="tracking-[0.3em]">{g2}</span>
                    </div>
                    <div className="text-xs opacity-60">
                      {t('backup.lanSameNetwork')} · TCP {receiver?.port}
                    </div>
                  </>
                ) : null}
                {status?.state === 'receiving' ? (
                  <div className="h-2 w-full overflow-hidden rounded-full bg-black/10 dark:bg-white/10">
                    <div className="h-full bg-accent-blue" style={{ width: `${Math.min(100, Number(status.progress) || 0)}%` }} />
                  </div>
                ) : null}
                {status?.state === 'received' ? (
                  <button type="button" className={BTN_PRIMARY} disabled={tbusy} data-action="lan-import" onClick={importNow}>
                    {t('backup.lanImport')}
                  </button>
                ) : null}
                {status?.state === 'error' ? <div className="text-sm text-red-600">{String(status.error ?? '')}</div> : null}
              </div>
            ) : null}
          </div>
        </div>
      ) : null}
    </div>
  );
}
