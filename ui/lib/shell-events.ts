// What the page shell makes of back-end events: tray results, compat warnings, the
// window state and the application version.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRecord } from './bridge';
import { loadPageTexts, t } from './i18n';
import { showNotice } from './notice';

export const DEFAULT_VERSION = '0.3.7';

export function trayActionSucceeded(result: unknown): boolean {
  if (typeof result === 'boolean') return result;
  if (result === undefined || result === null) return true;
  if (!isRecord(result)) return true;
  if (typeof result.success === 'boolean') return result.success;
  if (typeof result.ok === 'boolean') return result.ok;
  const status = result.status;
  const code =
    typeof status === 'number' ? status : typeof status === 'string' && status.trim() !== '' ? Number(status) : NaN;
  if (Number.isFinite(code)) return code >= 200 && code <= 299;
  return !result.error;
}

const TRAY_LABELS: Record<string, string> = {
  'restart-core': 'layout.tray.restartCore',
  'stop-core': 'layout.tray.stopCore',
  'toggle-system-proxy': 'layout.tray.systemProxy',
  'toggle-tun': 'layout.tray.tunMode',
  'switch-config': 'layout.tray.switchConfig',
  'close-all-connections': 'layout.tray.closeConnections',
};
const TRAY_SUCCESS: Record<string, string> = {
  'restart-core': 'layout.tray.restartCoreSuccess',
  'stop-core': 'layout.tray.stopCoreSuccess',
  'close-all-connections': 'layout.tray.connectionsClosed',
};
const REFRESHING = new Set(Object.keys(TRAY_LABELS));
const SILENT = new Set(['toggle-system-proxy', 'toggle-tun']);

function firstText(...values: unknown[]): string | undefined {
  return values.find((v): v is string => typeof v === 'string');
}

// A payload that is not a tray result ({action, result}) is no action at all: it shows
// nothing and refreshes nothing.
export function handleTrayAction(payload: unknown) {
  if (!isRecord(payload) || typeof payload.action !== 'string' || !payload.action.trim()) return;
  const p = payload;
  const action = p.action;
  const result = p.result;
  const r = isRecord(result) ? result : {};
  if (trayActionSucceeded(result)) {
    if (!SILENT.has(action)) {
      const message = r.message;
      const text =
        typeof message === 'string' || typeof message === 'number' || typeof message === 'boolean'
          ? String(message)
          : t(TRAY_SUCCESS[action] ?? 'layout.tray.actionCompleted');
      showNotice({ message: text, type: 'success', duration: 3200 });
    }
    if (REFRESHING.has(action)) {
      const detail: Record<string, unknown> = { source: 'tray', action };
      if (action === 'switch-config') {
        detail.activeConfig = firstText(r.activeConfig, r.filePath, r.configPath, r.path);
      }
      window.dispatchEvent(new CustomEvent('profile-updated', { detail }));
    }
    return;
  }
  showNotice({
    message: t('layout.tray.actionFailed', {
      action: t(TRAY_LABELS[action] ?? 'layout.tray.unknownAction'),
      error: firstText(r.error, r.message, r.statusText) ?? t('layout.tray.unknownError'),
    }),
    type: 'error',
    duration: 5200,
  });
}

export function createCompatWarningHandler(now: () => number = () => Date.now()) {
  const shown = new Map<string, number>();
  return (record: unknown) => {
    if (!isRecord(record) || !record.method) return;
    const method = String(record.method);
    const error = record.error !== undefined && record.error !== null && record.error !== '' ? String(record.error) : t('layout.tray.unknownError');
    const key = `${method}:${String(record.reason ?? '')}:${error}`;
    const at = now();
    const previous = shown.get(key);
    if (previous !== undefined && at - previous < 15000) return;
    shown.set(key, at);
    const fallback = !!record.fallbackUsed;
    showNotice({
      message: t(fallback ? 'layout.compatFallbackUsed' : 'layout.compatApiFailed', { method, error }),
      type: fallback ? 'warning' : 'error',
      duration: 6500,
    });
  };
}

export function maximizedFrom(reply: unknown): boolean | undefined {
  if (!isRecord(reply)) return undefined;
  for (const key of ['maximized', 'isMaximized', 'fullScreen', 'isFullscreen']) {
    if (reply[key] !== undefined) return !!reply[key];
  }
  return undefined;
}

export function versionFrom(reply: unknown): string | null {
  if (typeof reply === 'string') return reply.trim() ? reply.trim() : null;
  if (isRecord(reply)) {
    for (const key of ['version', 'appVersion', 'value']) {
      const v = reply[key];
      if (typeof v === 'string' && v.trim()) return v.trim();
    }
  }
  return null;
}

// A page that starts the core itself and shows the failure in its own place says so
// here for the time of its start, and the shell's notice stays away (one failure, told
// once).
let startFailureShownUntil = 0;
export function startFailureShownByPage(ms: number, now: number = Date.now()) {
  startFailureShownUntil = ms > 0 ? now + ms : 0;
}

// Only a failure that says what failed is shown; an empty notice tells the user nothing.
export function noticeForStartFailed(payload: any, now: number = Date.now()) {
  console.error('Mihomo 启动失败:', payload);
  const error = isRecord(payload) && typeof payload.error === 'string' ? payload.error.trim() : '';
  if (!error || now < startFailureShownUntil) return;
  showNotice({ message: error, type: 'error', duration: 5000 });
}

export function noticeForAutostart(payload: any) {
  if (!isRecord(payload) || payload.success !== false) return;
  const error = typeof payload.error === 'string' && payload.error.trim() ? payload.error.trim() : t('layout.tray.unknownError');
  showNotice({ message: t('layout.coreAutostartFailed', { error }), type: 'error', duration: 6000 });
}

export function noticeForAutoUpdateFailed(payload: any) {
  const p = isRecord(payload) ? payload : {};
  // The notice's texts belong to the configurations page; it is shown even if they failed.
  const show = () =>
    showNotice({
      message: t('subscriptions.autoUpdateFailed', {
        name: p.name ?? t('subscriptions.unknownSubscription'),
        error: p.error ?? t('common.unknown'),
      }),
      type: 'error',
      duration: 6000,
    });
  void loadPageTexts().then(show, show);
}
