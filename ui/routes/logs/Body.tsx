'use client';
// The /logs page: the core's last log entries, polled every 2 s, with search, automatic
// scrolling, export and clearing.
import { ArrowDownToLine, Download, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Card, PageHeading, SearchField } from '../../components/pages-data/Kit';
import { Button } from '../../components/ui/button';
import { AppDataCache, CACHE_KEYS } from '../../lib/app-data-cache';
import { bridge, isRecord, onBridge, shell } from '../../lib/bridge';
import { showNotice } from '../../lib/notice';
import { exportEntries, type LogEntry, MAX_LOGS, normalizeEntry, normalizeList, searchLogs } from './logic';

const KEY = CACHE_KEYS.logs;
const memory: { logs: LogEntry[]; loaded: boolean; filled: boolean } = { logs: [], loaded: false, filled: false };

const LEVEL_STYLE: Record<string, string> = {
  error: 'bg-red-500/15 text-red-600 dark:text-red-300',
  warning: 'bg-yellow-500/20 text-yellow-700 dark:text-yellow-300',
  info: 'bg-info/15 text-info',
  debug: 'bg-slate-500/15 text-slate-600 dark:text-slate-300',
};

export default function LogsBody() {
  const { t, i18n } = useTranslation();
  const language = i18n.resolvedLanguage ?? 'en-US';
  if (!memory.filled) {
    memory.filled = true;
    if (AppDataCache.has(KEY)) memory.logs = normalizeList(AppDataCache.read<unknown>(KEY, []), language);
  }
  const [logs, setLogs] = useState<LogEntry[]>(memory.logs);
  const [loading, setLoading] = useState(() => memory.logs.length === 0 && !memory.loaded);
  const [search, setSearch] = useState('');
  const [autoScroll, setAutoScroll] = useState(true);
  const [exporting, setExporting] = useState(false);
  const endRef = useRef<HTMLDivElement | null>(null);
  const languageRef = useRef(language);
  languageRef.current = language;

  const replace = useCallback((next: LogEntry[]) => {
    memory.logs = next;
    memory.loaded = true;
    setLogs(next);
  }, []);

  const poll = useCallback(async () => {
    try {
      const reply = await bridge()?.getLogs?.();
      if (isRecord(reply) && reply.success === false) {
        console.warn('[Logs] getLogs failed:', reply.error);
        return;
      }
      const next = normalizeList(reply, languageRef.current);
      AppDataCache.write(KEY, next);
      replace(next);
    } catch (error) {
      console.warn('[Logs] getLogs failed:', error);
    } finally {
      setLoading(false);
    }
  }, [replace]);

  useEffect(() => {
    if (!bridge()) {
      setLoading(false);
      return;
    }
    const release = onBridge('onMihomoLogs', (payload: unknown) => {
      const entry = normalizeEntry(payload, languageRef.current);
      if (!entry) return;
      const next = [...memory.logs, entry].slice(-MAX_LOGS);
      replace(next);
      setLoading(false);
    });
    if (!shell()) return release;
    void poll();
    const timer = window.setInterval(() => void poll(), 2000);
    return () => {
      window.clearInterval(timer);
      release();
    };
  }, [poll, replace]);

  const shown = useMemo(() => searchLogs(logs, search), [logs, search]);

  useEffect(() => {
    if (autoScroll) endRef.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [shown, autoScroll]);

  const clear = async () => {
    const api = bridge();
    if (typeof api?.clearLogs !== 'function') {
      showNotice({ message: t('logs.clearUnavailable'), type: 'error' });
      return;
    }
    try {
      const reply = await api.clearLogs();
      if (!isRecord(reply) || reply.success !== true) {
        throw new Error(isRecord(reply) && reply.error ? String(reply.error) : t('logs.clearFailed'));
      }
      replace([]);
      showNotice({ message: t('logs.clearSuccess'), type: 'success' });
    } catch (e) {
      showNotice({ message: t('logs.clearFailedWithError', { error: e instanceof Error ? e.message : String(e) }), type: 'error' });
    }
  };

  const exportLogs = async () => {
    const entries = search ? shown : logs;
    if (entries.length === 0) {
      showNotice({ message: t('logs.noLogsToExport'), type: 'warning' });
      return;
    }
    const api = bridge();
    if (typeof api?.saveLogs !== 'function') {
      showNotice({ message: t('logs.exportUnavailable'), type: 'error' });
      return;
    }
    setExporting(true);
    try {
      const reply = await api.saveLogs(exportEntries(entries));
      if (!isRecord(reply) || reply.success !== true) {
        throw new Error(isRecord(reply) && reply.error ? String(reply.error) : t('logs.exportFailed'));
      }
      const path = typeof reply.filePath === 'string' && reply.filePath ? reply.filePath : null;
      showNotice({ message: path ? t('logs.exportSuccessWithPath', { path }) : t('logs.exportSuccess'), type: 'success', duration: 6000 });
    } catch (e) {
      showNotice({ message: t('logs.exportFailedWithError', { error: e instanceof Error ? e.message : String(e) }), type: 'error', duration: 5000 });
    } finally {
      setExporting(false);
    }
  };

  return (
    <div data-page="logs">
      <PageHeading title={t('logs.title')} subtitle={t('logs.subtitle')} />
      <div className="mb-3 flex flex-wrap items-center gap-2">
        <SearchField name="logs" value={search} onChange={setSearch} placeholder={t('logs.searchPlaceholder')} />
        <Button size="sm" variant={autoScroll ? 'solid' : 'outline'} data-action="auto-scroll" aria-pressed={autoScroll} title={t('logs.autoScrollTitle')} onClick={() => setAutoScroll((v) => !v)}>
          <ArrowDownToLine className="h-4 w-4" />
          {t('logs.autoScroll')}
        </Button>
        <Button size="sm" variant="outline" data-action="export" title={t('logs.exportTitle')} disabled={exporting || shown.length === 0} onClick={() => void exportLogs()}>
          <Download className="h-4 w-4" />
          {exporting ? t('logs.exporting') : t('logs.export')}
        </Button>
        <Button size="sm" variant="outline" data-action="clear" title={t('logs.clearTitle')} onClick={() => void clear()}>
          <Trash2 className="h-4 w-4" />
          {t('logs.clear')}
        </Button>
      </div>
      <Card className="overflow-y-auto p-3" style={{ height: 'calc(100vh - 280px)', minHeight: 200 }} data-logs-list="">
        {loading ? (
          <div className="h-full animate-pulse rounded-lg bg-slate-500/10" aria-busy="true" />
        ) : shown.length === 0 ? (
          <div data-logs-empty="" className="flex h-full items-center justify-center text-sm text-[hsl(var(--muted-foreground))]">
            {search ? t('logs.noMatchingLogs') : t('logs.noLogs')}
          </div>
        ) : (
          shown.map((e) => (
            <div key={e.seq} data-log-row="" className="flex items-start gap-3 border-b border-[hsl(var(--border))] py-1.5 last:border-0">
              <span data-log-level="" className={`shrink-0 rounded px-1.5 text-[11px] font-semibold ${LEVEL_STYLE[e.type]}`}>
                {e.type.toUpperCase()}
              </span>
              <span className="shrink-0 text-xs text-[hsl(var(--muted-foreground))]">{e.time}</span>
              <span data-log-payload="" className="select-text break-all font-mono text-xs">
                {e.payload}
              </span>
            </div>
          ))
        )}
        <div ref={endRef} />
      </Card>
      <div data-logs-footer="" className="mt-2 flex justify-between text-xs text-[hsl(var(--muted-foreground))]">
        <span>
          {t('logs.totalLogs', { count: shown.length })}
          {search ? t('logs.filtered', { total: logs.length }) : ''}
        </span>
        <span>{t('logs.maxLogs', { max: MAX_LOGS })}</span>
      </div>
    </div>
  );
}
