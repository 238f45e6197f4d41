'use client';
// The profiles page: cards of the user's profiles, import from an address, text or
// files, updates, edits, ordering, activation and the visual editor.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { CloudDownload, FileText, FolderOpen, Loader2, Plus, RefreshCw, Trash2, Upload, Cloud, Layers } from 'lucide-react';
import Link from 'next/link';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../components/ui/dialog';
import { cached } from '../../lib/app-data-cache';
import { bridge, isRecord, shell } from '../../lib/bridge';
import { translateMessage } from '../../lib/i18n';
import { mihomoClient } from '../../lib/mihomo-client';
import { showNotice } from '../../lib/notice';
import { refreshProvidersAvailability } from '../../lib/providers-availability';
import { LargeDialog } from '../../components/code-view/LargeDialog';
import { ConfigEditor } from './editor/ConfigEditor';
import { BTN_GHOST, BTN_PRIMARY, FIELD } from '../../components/profile-form/styles';
import {
  API_UNAVAILABLE,
  CHOOSER_ACCEPT,
  baseName,
  cleanMessage,
  errorText,
  findByPath,
  formatLastUpdated,
  hideAddresses,
  isConfigFileName,
  isExpiringSoon,
  isLowTraffic,
  isRemote,
  listOf,
  moveItem,
  normalizeProfilePath,
  otherProfileActive,
  savedPath,
  stripConfigExtension,
  uniquePaths,
  usagePercent,
  type ProfileRecord,
} from '../../lib/profiles';

const tm = translateMessage;
type Reason = 'added' | 'imported' | 'edited' | 'failed' | 'updated';
const BADGES: Record<string, string> = {
  added: 'justAdded',
  imported: 'justImported',
  edited: 'justEdited',
  failed: 'justFailed',
};

function api(): Record<string, any> | null {
  return bridge();
}
function has(name: string): boolean {
  return typeof api()?.[name] === 'function';
}
async function call(name: string, ...args: unknown[]): Promise<any> {
  const a = api();
  return await a![name](...args);
}
const ok = (reply: unknown) => !(isRecord(reply) && reply.success === false);

function notify(type: 'success' | 'error' | 'info', message: string) {
  showNotice({ type, message: hideAddresses(message) });
}
function fail(message: string) {
  notify('error', message);
}

export default function SubscriptionsBody() {
  const { t, i18n } = useTranslation();
  const [list, setList] = useState<ProfileRecord[]>(() => cached.subscriptions.get() as ProfileRecord[]);
  const [loading, setLoading] = useState(() => !cached.subscriptions.has());
  const [active, setActiveState] = useState<string | null>(() => cached.activeConfig.get());
  const [running, setRunning] = useState(false);
  const [activating, setActivating] = useState<string | null>(null);
  const [updating, setUpdating] = useState<string | null>(null);
  const [updatingAll, setUpdatingAll] = useState(false);
  const [highlight, setHighlight] = useState<{ paths: string[]; reason: Reason } | null>(null);
  const [addOpen, setAddOpen] = useState(false);
  const [importText, setImportText] = useState('');
  const [remark, setRemark] = useState('');
  const [adding, setAdding] = useState(false);
  // `loaded`: the address and interval have been read in; saving before that would store
  // the blank address the dialog starts with.
  const [edit, setEdit] = useState<null | { record: ProfileRecord; name: string; url: string; icon: string; interval: number; loaded: boolean }>(null);
  const [editBusy, setEditBusy] = useState(false);
  const [visual, setVisual] = useState<ProfileRecord | null>(null);
  const [menu, setMenu] = useState<null | { x: number; y: number; record: ProfileRecord }>(null);
  const [drag, setDrag] = useState<null | { path: string; target: string | null; x: number; y: number }>(null);
  const [overlay, setOverlay] = useState(false);
  const [importing, setImporting] = useState(false);

  const listRef = useRef(list);
  listRef.current = list;
  const activeRef = useRef(active);
  const runningRef = useRef(running);
  runningRef.current = running;
  const generation = useRef(0);
  const holding = useRef<string | null>(null);
  const closeTask = useRef<Promise<unknown>>(Promise.resolve());
  const highlightTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const dragRef = useRef(drag);
  dragRef.current = drag;
  const suppressClick = useRef(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);

  const setActive = useCallback((path: string | null) => {
    const value = typeof path === 'string' && path.trim() ? path.trim() : null;
    activeRef.current = value;
    setActiveState(value);
    if (cached.activeConfig.get() !== value) cached.activeConfig.set(value);
  }, []);

  const dispatch = (detail: Record<string, unknown>) =>
    window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: 'subscriptions', ...detail } }));

  // ---------------------------------------------------------------- loading

  const loadList = useCallback(async (options: { acceptEmpty?: boolean } = {}): Promise<ProfileRecord[] | null> => {
    const shown = listRef.current.length > 0 || cached.subscriptions.has();
    if (!shown) setLoading(true);
    try {
      if (!has('getSubscriptions')) throw new Error(API_UNAVAILABLE);
      const reply = await call('getSubscriptions');
      if (isRecord(reply) && reply.success === false) throw new Error(cleanMessage(reply, '加载配置失败'));
      let records = listOf(reply) as ProfileRecord[];
      if (records.length === 0 && listRef.current.length > 0 && !options.acceptEmpty) return listRef.current;
      if (typeof api()?.configIcon?.getIcon === 'function') {
        records = await Promise.all(
          records.map(async (record) => {
            if (!record.iconUrl) return record;
            try {
              const icon = await api()!.configIcon.getIcon(record.iconUrl, record.path);
              if (isRecord(icon) && icon.success && typeof icon.iconPath === 'string') return { ...record, cachedIconPath: icon.iconPath };
            } catch (error) {
              console.warn('[Subscriptions] icon lookup failed', error);
            }
            return record;
          }),
        );
      }
      if (!mounted.current) return records;
      listRef.current = records;
      setList(records);
      cached.subscriptions.set(records);
      return records;
    } catch (error) {
      if (!shown) fail(tm('加载配置失败: {{p0}}', { p0: cleanMessage(error) }));
      return null;
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  const refreshActive = useCallback(async () => {
    if (holding.current) return;
    const gen = generation.current;
    const stale = () => holding.current !== null || generation.current !== gen;
    if (!has('getActiveConfig')) {
      setActive(null);
      setRunning(false);
      return;
    }
    try {
      const path = await call('getActiveConfig');
      if (stale()) return;
      setActive(typeof path === 'string' ? path : isRecord(path) && typeof path.activeConfig === 'string' ? path.activeConfig : null);
      try {
        const isRunning = has('isMihomoRunning') ? await call('isMihomoRunning') : false;
        if (stale()) return;
        setRunning(isRunning === true);
      } catch {
        if (!stale()) setRunning(false);
      }
      void refreshProvidersAvailability();
    } catch (error) {
      fail(tm('获取当前配置失败: {{p0}}', { p0: cleanMessage(error) }));
    }
  }, [setActive]);

  // ---------------------------------------------------------------- highlight

  const highlightPaths = useCallback((paths: string[], reason: Reason) => {
    const unique = uniquePaths(paths);
    if (!unique.length) return;
    setHighlight({ paths: unique, reason });
    if (highlightTimer.current) clearTimeout(highlightTimer.current);
    highlightTimer.current = setTimeout(() => setHighlight(null), 3200);
    requestAnimationFrame(() => {
      const key = normalizeProfilePath(unique[0]);
      const card = [...document.querySelectorAll<HTMLElement>('[data-profile-path]')].find(
        (el) => normalizeProfilePath(el.dataset.profilePath) === key,
      );
      card?.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    });
  }, []);

  // ---------------------------------------------------------------- activation

  const activate = useCallback(
    async (path: string): Promise<boolean> => {
      if (!api()) {
        fail(API_UNAVAILABLE);
        return false;
      }
      if (holding.current) return false;
      if (activeRef.current === path) {
        notify('success', tm('该配置文件已经处于激活状态'));
        return true;
      }
      const gen = ++generation.current;
      const previous = activeRef.current;
      holding.current = path;
      setActivating(path);
      const current = () => generation.current === gen;
      try {
        await closeTask.current;
        if (!current()) return false;
        let isRunning = runningRef.current;
        if (has('isMihomoRunning')) {
          try {
            isRunning = (await call('isMihomoRunning')) === true;
          } catch {
            isRunning = false;
          }
        }
        if (!current()) return false;
        setRunning(isRunning);
        let reply: any;
        if (isRunning) {
          if (!has('reloadMihomoConfig')) {
            setActive(previous);
            fail(tm('配置热重载 API 不可用'));
            return false;
          }
          reply = await call('reloadMihomoConfig', path);
          if (!current()) return false;
          if (!ok(reply) || reply === false) {
            setActive(previous);
            fail(tm('切换配置文件失败: {{p0}}', { p0: cleanMessage(reply, tm('切换配置文件失败')) }));
            return false;
          }
        } else {
          if (!has('setPreferredConfig')) {
            setActive(previous);
            fail(tm('设置首选配置 API 不可用'));
            return false;
          }
          reply = await call('setPreferredConfig', path);
          if (!current()) return false;
          if (!ok(reply)) {
            setActive(previous);
            fail(tm('设置首选配置失败: {{p0}}', { p0: cleanMessage(reply, tm('设置首选配置失败')) }));
            return false;
          }
          notify('success', tm('已设置为首选配置，下次启动服务时将使用此配置'));
        }
        setActive(path);
        if (isRunning) closeTask.current = mihomoClient.closeAllConnections().catch(() => undefined);
        dispatch({ action: 'switch-config', filePath: path, activeConfig: path, runtimeReload: isRecord(reply) ? reply.runtimeReload : undefined });
        return true;
      } catch (error) {
        if (current()) {
          setActive(previous);
          fail(tm('切换配置文件失败: {{p0}}', { p0: cleanMessage(error) }));
        }
        return false;
      } finally {
        if (current()) {
          holding.current = null;
          setActivating(null);
        }
      }
    },
    [setActive],
  );

  // Highlights a new profile and makes it preferred when no profile is active.
  const makeVisible = useCallback(
    async (path: string, reason: Reason, paths: string[] = [path]): Promise<boolean> => {
      highlightPaths(paths, reason);
      dispatch({ action: 'subscription-visible', filePath: path, reason });
      if (!has('setPreferredConfig')) return false;
      let current: string | null = activeRef.current;
      if (has('getActiveConfig')) {
        try {
          const fresh = await call('getActiveConfig');
          current = typeof fresh === 'string' && fresh.trim() ? fresh.trim() : null;
        } catch {
          current = activeRef.current;
        }
      }
      // The back end answers the configuration a start would use when nothing was chosen
      // (the only profile, or its minimal file): only another listed profile counts as active.
      if (otherProfileActive(listRef.current, current, path)) return false;
      const reply = await call('setPreferredConfig', path).catch((e: unknown) => ({ success: false, error: errorText(e) }));
      if (!ok(reply)) {
        fail(t('subscriptions.savedButActivateFailed', { error: cleanMessage(reply, t('subscriptions.setPreferredFailed')) }));
        return false;
      }
      setActive(path);
      void refreshProvidersAvailability();
      dispatch({ action: 'set-preferred-config', filePath: path, activeConfig: path });
      return true;
    },
    [highlightPaths, setActive, t],
  );

  const reloadIfActive = useCallback(
    async (path: string): Promise<boolean> => {
      let fresh: string | null = activeRef.current;
      try {
        if (has('getActiveConfig')) {
          const v = await call('getActiveConfig');
          fresh = typeof v === 'string' ? v.trim() : null;
        }
      } catch {
        // keep the page's path
      }
      if (!fresh || normalizeProfilePath(fresh) !== normalizeProfilePath(path)) return false;
      let isRunning = runningRef.current;
      try {
        if (has('isMihomoRunning')) isRunning = (await call('isMihomoRunning')) === true;
      } catch {
        // keep the previous flag
      }
      if (!isRunning) return false;
      if (!has('reloadMihomoConfig')) {
        fail(t('subscriptions.reloadActiveConfigFailed', { error: t('subscriptions.reloadApiUnavailable') }));
        return false;
      }
      const reply = await call('reloadMihomoConfig', path).catch((e: unknown) => ({ success: false, error: errorText(e) }));
      if (!ok(reply) || reply === false) {
        fail(t('subscriptions.reloadActiveConfigFailed', { error: cleanMessage(reply, t('subscriptions.reloadActiveConfigFailedFallback')) }));
        return false;
      }
      dispatch({ action: 'reload-active-config', filePath: path });
      return true;
    },
    [t],
  );

  // ---------------------------------------------------------------- add

  const submitAdd = async (event?: React.FormEvent) => {
    event?.preventDefault();
    if (!has('fetchSubscription') || !has('saveSubscription')) return fail(API_UNAVAILABLE);
    if (!importText.trim()) return fail(tm('请输入订阅链接或配置内容'));
    setAdding(true);
    try {
      const fetched = await call('fetchSubscription', importText);
      if (!isRecord(fetched) || !fetched.success || typeof fetched.content !== 'string' || !fetched.content) {
        return fail(cleanMessage(fetched, tm('获取订阅内容失败')));
      }
      const source = fetched.sourceType === 'inline' ? 'local:imported' : importText;
      const saved = await call('saveSubscription', source, fetched.content, remark.trim(), fetched.subscriptionInfo ?? null);
      const path = savedPath(saved);
      if (!path) {
        const reason = isRecord(saved) ? (saved.error ?? saved.message ?? saved.data?.error ?? saved.data?.message) : null;
        return fail(cleanMessage(reason || tm('保存订阅失败'), tm('保存订阅失败')));
      }
      const records = await loadList({ acceptEmpty: true });
      setImportText('');
      setRemark('');
      setAddOpen(false);
      if (!records) fail(tm('订阅已保存，但刷新列表失败，请稍后刷新页面'));
      const record = records ? findByPath(records, path) : undefined;
      const preferred = await makeVisible(record?.path ?? path, 'added');
      notify('success', t(preferred ? 'subscriptions.addSuccessActivated' : 'subscriptions.addSuccess'));
    } catch (error) {
      fail(tm('添加订阅失败: {{p0}}', { p0: cleanMessage(error) }));
    } finally {
      setAdding(false);
    }
  };

  // ---------------------------------------------------------------- files

  const importFiles = useCallback(
    async (items: Array<{ kind: 'picked'; file: File } | { kind: 'path'; path: string }>) => {
      const accepted = items.filter((item) =>
        item.kind === 'picked' ? isConfigFileName(item.file.name, item.file.type) : isConfigFileName(baseName(item.path)),
      );
      if (!accepted.length) return fail(tm('请选择 YAML、JSON、TXT 或 CONF 配置文件'));
      if (!has('saveSubscription')) return fail(API_UNAVAILABLE);
      setImporting(true);
      const saved: string[] = [];
      try {
        for (const item of accepted) {
          let fileName = item.kind === 'picked' ? item.file.name : baseName(item.path) || 'config.yaml';
          try {
            let content = '';
            if (item.kind === 'picked') {
              content = await item.file.text();
              if (!content.trim()) {
                fail(tm('导入配置文件 {{p0}} 失败: 文件内容为空', { p0: fileName }));
                continue;
              }
            } else {
              if (!has('readLocalTextFile')) {
                fail(tm('当前环境不支持拖拽导入本地文件'));
                break;
              }
              const reply = await call('readLocalTextFile', item.path);
              const body = isRecord(reply) && isRecord(reply.value) ? { ...reply, ...reply.value } : reply;
              if (isRecord(body) && typeof body.fileName === 'string' && body.fileName) fileName = body.fileName;
              content = isRecord(body) && typeof body.content === 'string' ? body.content : '';
              if (!ok(reply) || !content.trim()) {
                const reason = ok(reply) ? tm('读取文件失败') : cleanMessage(reply, tm('读取文件失败'));
                fail(tm('导入配置文件 {{p0}} 失败: {{p1}}', { p0: fileName, p1: reason }));
                continue;
              }
            }
            const reply = await call('saveSubscription', `local:${fileName}`, content, stripConfigExtension(fileName), {
              lastUpdated: new Date().toISOString(),
            });
            const path = savedPath(reply);
            if (!path) {
              fail(tm('导入配置文件 {{p0}} 失败: {{p1}}', { p0: fileName, p1: cleanMessage(reply, tm('保存订阅失败')) }));
              continue;
            }
            saved.push(path);
          } catch (error) {
            if (item.kind === 'picked') fail(tm('导入配置文件 {{p0}} 失败: {{p1}}', { p0: fileName, p1: cleanMessage(error) }));
            else fail(tm('导入配置文件失败: {{p0}}', { p0: cleanMessage(error) }));
          }
        }
        if (!saved.length) return;
        const records = await loadList({ acceptEmpty: true });
        if (!records) fail(t('subscriptions.importSavedRefreshFailed'));
        const paths = saved.map((p) => (records ? (findByPath(records, p)?.path ?? p) : p));
        const activated = await makeVisible(paths[paths.length - 1], 'imported', paths);
        notify('success', t(activated ? 'subscriptions.importSuccessActivated' : 'subscriptions.importSuccess', { count: saved.length }));
      } finally {
        setImporting(false);
      }
    },
    [loadList, makeVisible, t],
  );

  // ---------------------------------------------------------------- update

  const updateOne = async (record: ProfileRecord) => {
    setUpdating(record.path);
    try {
      const reply = await call('refreshSubscription', record.path);
      if (!isRecord(reply) || !reply.success) return fail(cleanMessage(reply, tm('更新订阅失败')));
      const path = typeof reply.filePath === 'string' && reply.filePath ? reply.filePath : record.path;
      const rr = reply.runtimeReload;
      const reloaded = isRecord(rr) && rr.reloaded === true ? true : isRecord(rr) && rr.skipped === true ? false : await reloadIfActive(path);
      await loadList();
      highlightPaths([path], 'updated');
      dispatch({});
      notify('success', t(reloaded ? 'subscriptions.updateSuccessReloaded' : 'subscriptions.updateSuccess'));
    } catch (error) {
      fail(tm('更新订阅失败: {{p0}}', { p0: cleanMessage(error) }));
    } finally {
      setUpdating(null);
    }
  };

  const updateAll = async () => {
    let activePath: string | null = activeRef.current;
    try {
      if (has('getActiveConfig')) {
        const v = await call('getActiveConfig');
        activePath = typeof v === 'string' && v.trim() ? v.trim() : null;
      }
    } catch {
      // keep the page's path
    }
    const remotes = listRef.current.filter(isRemote);
    if (!remotes.length) return notify('success', t('subscriptions.noRemoteSubscriptions'));
    setUpdatingAll(true);
    let success = 0;
    let failed = 0;
    const updated: string[] = [];
    let activeDecision: boolean | null | undefined;
    try {
      for (const record of remotes) {
        try {
          const reply = await call('refreshSubscription', record.path);
          if (isRecord(reply) && reply.success) {
            success++;
            const path = typeof reply.filePath === 'string' && reply.filePath ? reply.filePath : record.path;
            updated.push(path);
            if (activePath && path === activePath) {
              const rr = reply.runtimeReload;
              activeDecision = isRecord(rr) && rr.reloaded === true ? true : isRecord(rr) && rr.skipped === true ? false : null;
            }
          } else failed++;
        } catch {
          failed++;
        }
      }
      let reloaded = false;
      if (activeDecision !== undefined && activePath) reloaded = activeDecision ?? (await reloadIfActive(activePath));
      await loadList();
      highlightPaths(updated, 'updated');
      dispatch({});
      if (failed === 0) notify('success', t(reloaded ? 'subscriptions.updateAllSuccessReloaded' : 'subscriptions.updateAllSuccess', { count: success }));
      else if (success === 0) fail(t('subscriptions.updateAllFailed', { count: failed }));
      else notify('success', t('subscriptions.updateAllPartial', { success, failed }));
    } finally {
      setUpdatingAll(false);
    }
  };

  // ---------------------------------------------------------------- delete, open

  const remove = async (record: ProfileRecord) => {
    try {
      const reply = await call('deleteSubscription', record.path);
      const succeeded = isRecord(reply) ? reply.success !== false : !!reply;
      if (!succeeded) return fail(cleanMessage(reply, tm('删除订阅失败')));
      // The card goes at once; the reload that follows may rightly be empty.
      const rest = listRef.current.filter((r) => r.path !== record.path);
      listRef.current = rest;
      setList(rest);
      cached.subscriptions.set(rest);
      notify('success', tm('订阅删除成功'));
      await loadList({ acceptEmpty: true });
      dispatch({});
    } catch (error) {
      fail(tm('删除订阅失败: {{p0}}', { p0: cleanMessage(error) }));
    }
  };

  const open = async (record: ProfileRecord, folder: boolean) => {
    const method = folder ? 'openFileLocation' : 'openFile';
    if (!has(method)) return fail(tm('文件 API 不可用'));
    try {
      const reply = await call(method, record.path);
      if (!ok(reply)) fail(cleanMessage(reply, tm(folder ? '打开目录失败' : '打开文件失败')));
    } catch (error) {
      fail(tm(folder ? '打开目录失败: {{p0}}' : '打开文件失败: {{p0}}', { p0: cleanMessage(error) }));
    }
  };

  // ---------------------------------------------------------------- edit

  const openEdit = async (record: ProfileRecord) => {
    const state = { record, name: record.name ?? '', url: '', icon: record.iconUrl ?? '', interval: 0, loaded: false };
    setEdit({ ...state });
    if (isRemote(record) && has('getSubscriptionUrl')) {
      try {
        const url = await call('getSubscriptionUrl', record.path);
        state.url = typeof url === 'string' ? url : isRecord(url) && typeof url.url === 'string' ? url.url : '';
      } catch {
        state.url = '';
      }
    }
    if (has('getSubscriptionUpdateInterval')) {
      try {
        const reply = await call('getSubscriptionUpdateInterval', record.path);
        if (isRecord(reply) && reply.success === false) fail(cleanMessage(reply, tm('加载订阅更新间隔失败')));
        else state.interval = isRecord(reply) && Number.isFinite(Number(reply.interval)) ? Number(reply.interval) : 0;
      } catch (error) {
        fail(cleanMessage(error, tm('加载订阅更新间隔失败')));
      }
    }
    // What was typed meanwhile (the name, the icon) stays.
    setEdit((current) => (current && current.record === record ? { ...current, url: state.url, interval: state.interval, loaded: true } : current));
  };

  const saveEdit = async () => {
    if (!edit) return;
    const { record } = edit;
    setEditBusy(true);
    let newPath = record.path;
    try {
      const reply = await call('editSubscription', { oldPath: record.path, newName: edit.name, newUrl: edit.url, iconUrl: edit.icon });
      if (!isRecord(reply) || reply.success === false) throw new Error(cleanMessage(reply, tm('编辑配置失败')));
      if (typeof reply.newPath === 'string' && reply.newPath) newPath = reply.newPath;
      if (has('setSubscriptionUpdateInterval')) {
        const r = await call('setSubscriptionUpdateInterval', newPath, edit.interval);
        if (isRecord(r) && r.success === false) throw new Error(cleanMessage(r, tm('保存自动更新间隔失败')));
      }
    } catch (error) {
      setEditBusy(false);
      return fail(tm('编辑配置失败: {{p0}}', { p0: cleanMessage(error) }));
    }
    setEditBusy(false);
    setEdit(null);
    notify('success', t('subscriptions.editSuccess'));
    try {
      let synced = false;
      let fresh: string | null = null;
      try {
        const v = has('getActiveConfig') ? await call('getActiveConfig') : null;
        fresh = typeof v === 'string' && v.trim() ? v.trim() : null;
      } catch {
        fresh = activeRef.current;
      }
      if (fresh && fresh === newPath) {
        setActive(newPath);
        dispatch({ action: 'subscription-path-changed', filePath: newPath, activeConfig: newPath });
      } else if (fresh && fresh === record.path && has('setPreferredConfig')) {
        const r = await call('setPreferredConfig', newPath);
        if (ok(r)) {
          setActive(newPath);
          void refreshProvidersAvailability();
          dispatch({ action: 'subscription-path-changed', filePath: newPath, activeConfig: newPath });
          synced = newPath !== record.path;
        } else fail(t('subscriptions.savedButActivateFailed', { error: cleanMessage(r, t('subscriptions.setPreferredFailed')) }));
      }
      const reloaded = await reloadIfActive(newPath);
      await loadList();
      highlightPaths([newPath], 'edited');
      dispatch({ action: 'edit-subscription', filePath: newPath });
      if (reloaded) notify('success', t('subscriptions.editSuccessReloaded'));
      else if (synced) notify('success', t('subscriptions.editSuccessActivated'));
    } catch (error) {
      fail(t('subscriptions.reloadActiveConfigFailed', { error: cleanMessage(error) }));
    }
  };

  // ---------------------------------------------------------------- order

  const saveOrder = async (next: ProfileRecord[], before: ProfileRecord[]) => {
    listRef.current = next;
    setList(next);
    try {
      const reply = await call('saveSubscriptionOrder', next.map((r, order) => ({ path: r.path, order })));
      if (!ok(reply)) throw reply;
      cached.subscriptions.set(next);
      notify('success', t('subscriptions.orderSaved'));
    } catch (error) {
      fail(cleanMessage(error, t('subscriptions.orderSaveFailed')));
      const reloaded = await loadList();
      if (!reloaded) {
        listRef.current = before;
        setList(before);
      }
    }
  };

  const pressTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onCardMouseDown = (event: React.MouseEvent, record: ProfileRecord) => {
    if (event.button !== 0 || (event.target as HTMLElement).closest('button')) return;
    const { clientX: x, clientY: y } = event;
    if (pressTimer.current) clearTimeout(pressTimer.current);
    pressTimer.current = setTimeout(() => {
      pressTimer.current = null;
      setDrag({ path: record.path, target: null, x, y });
    }, 300);
  };

  useEffect(() => {
    const move = (event: MouseEvent) => {
      const current = dragRef.current;
      if (!current) return;
      const card = (document.elementFromPoint(event.clientX, event.clientY) as HTMLElement | null)?.closest<HTMLElement>(
        '[data-profile-path]',
      );
      const target = card && card.dataset.profilePath !== current.path ? (card.dataset.profilePath ?? null) : null;
      setDrag({ ...current, target, x: event.clientX, y: event.clientY });
    };
    const up = () => {
      if (pressTimer.current) {
        clearTimeout(pressTimer.current);
        pressTimer.current = null;
      }
      const current = dragRef.current;
      if (!current) return;
      suppressClick.current = true;
      setTimeout(() => (suppressClick.current = false), 0);
      setDrag(null);
      if (!current.target) return;
      const before = listRef.current;
      const from = before.findIndex((r) => r.path === current.path);
      const to = before.findIndex((r) => r.path === current.target);
      if (from < 0 || to < 0 || from === to) return;
      void saveOrder(moveItem(before, from, to), before);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    return () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---------------------------------------------------------------- lifecycle

  useEffect(() => {
    mounted.current = true;
    void loadList();
    void refreshActive();
    const poll = setInterval(() => void refreshActive(), 5000);
    let burst: ReturnType<typeof setTimeout> | null = null;
    const onBurst = () => {
      if (burst) clearTimeout(burst);
      burst = setTimeout(() => {
        burst = null;
        void loadList();
        void refreshActive();
      }, 120);
    };
    const onAdded = async (event: Event) => {
      const path = (event as CustomEvent).detail?.filePath;
      await loadList();
      if (typeof path === 'string') highlightPaths([path], 'added');
      await refreshActive();
      void refreshProvidersAvailability();
    };
    window.addEventListener('profile-updated', onBurst);
    window.addEventListener('backup-restored', onBurst);
    window.addEventListener('subscription-auto-updated', onBurst);
    window.addEventListener('subscription-added', onAdded);
    const releases: Array<() => void> = [];
    const on = (member: string, handler: (payload: any) => void) => {
      const subscribe = api()?.[member];
      if (typeof subscribe !== 'function') return;
      try {
        const release = subscribe.call(api(), handler);
        if (typeof release === 'function') releases.push(release);
        else if (release && typeof release.then === 'function') release.then((r: unknown) => typeof r === 'function' && releases.push(r as () => void));
      } catch (error) {
        console.warn('[Subscriptions] subscribe failed', member, error);
      }
    };
    on('onImportSubscription', (address: unknown) => {
      if (typeof address === 'string' && address.trim()) {
        setImportText(address);
        setAddOpen(true);
      }
    });
    on('onSubscriptionAutoUpdated', async (payload: any) => {
      await loadList();
      if (typeof payload?.filePath === 'string') highlightPaths([payload.filePath], 'updated');
      await refreshActive();
      dispatch({ action: 'subscription-auto-updated', filePath: payload?.filePath, runtimeReload: payload?.result?.runtimeReload });
    });
    on('onSubscriptionAutoUpdateFailed', async (payload: any) => {
      await loadList();
      if (typeof payload?.filePath === 'string') highlightPaths([payload.filePath], 'failed');
      await refreshActive();
    });
    on('onActiveConfigChanged', (payload: any) => {
      const raw = typeof payload === 'string' ? payload : isRecord(payload) ? payload.activeConfig : null;
      const path = typeof raw === 'string' && raw.trim() ? raw.trim() : null;
      if (holding.current && holding.current !== path) return;
      setActive(path);
      void refreshProvidersAvailability();
      dispatch({ action: 'active-config-changed', activeConfig: path });
    });
    const unsubList = cached.subscriptions.subscribe(() => {
      const value = cached.subscriptions.get() as ProfileRecord[];
      if (value !== listRef.current && value.length) {
        listRef.current = value;
        setList(value);
      }
    });
    const unsubActive = cached.activeConfig.subscribe(() => {
      const value = cached.activeConfig.get();
      if (value !== activeRef.current && !holding.current) {
        activeRef.current = value;
        setActiveState(value);
      }
    });
    let releaseDrop: (() => void) | null = null;
    let closed = false;
    const dropApi = shell() as any;
    if (typeof dropApi?.window?.onDragDropEvent === 'function') {
      Promise.resolve(
        dropApi.window.onDragDropEvent((p: any) => {
          if (dragRef.current) return;
          if (p?.type === 'enter' || p?.type === 'over') setOverlay(true);
          else if (p?.type === 'leave') setOverlay(false);
          else if (p?.type === 'drop') {
            setOverlay(false);
            const paths = Array.isArray(p.paths) ? p.paths.filter((x: unknown) => typeof x === 'string') : [];
            if (paths.length) void importFiles(paths.map((path: string) => ({ kind: 'path' as const, path })));
          }
        }),
      )
        .then((release: unknown) => {
          if (typeof release !== 'function') return;
          if (closed) (release as () => void)();
          else releaseDrop = release as () => void;
        })
        .catch((error: unknown) => console.warn('[Subscriptions] window drops unavailable', error));
    } else {
      console.warn('[Subscriptions] window drag-and-drop events unavailable; page drops only');
    }
    const closeMenu = () => setMenu(null);
    window.addEventListener('click', closeMenu);
    return () => {
      mounted.current = false;
      closed = true;
      clearInterval(poll);
      if (burst) clearTimeout(burst);
      if (highlightTimer.current) clearTimeout(highlightTimer.current);
      if (pressTimer.current) clearTimeout(pressTimer.current);
      window.removeEventListener('profile-updated', onBurst);
      window.removeEventListener('backup-restored', onBurst);
      window.removeEventListener('subscription-auto-updated', onBurst);
      window.removeEventListener('subscription-added', onAdded);
      window.removeEventListener('click', closeMenu);
      releases.forEach((r) => r());
      releaseDrop?.();
      unsubList();
      unsubActive();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---------------------------------------------------------------- page drops

  const hasFiles = (event: React.DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes('Files');
  const pageDrop = {
    onDragOver: (event: React.DragEvent) => {
      if (!hasFiles(event) || drag) return;
      event.preventDefault();
      setOverlay(true);
    },
    onDragLeave: (event: React.DragEvent) => {
      const box = (event.currentTarget as HTMLElement).getBoundingClientRect();
      if (event.clientX <= box.left || event.clientX >= box.right || event.clientY <= box.top || event.clientY >= box.bottom) setOverlay(false);
    },
    onDrop: (event: React.DragEvent) => {
      if (!hasFiles(event) || drag) return;
      event.preventDefault();
      setOverlay(false);
      const files = Array.from(event.dataTransfer.files);
      if (files.length) void importFiles(files.map((file) => ({ kind: 'picked' as const, file })));
    },
  };

  const hasRemote = useMemo(() => list.some(isRemote), [list]);
  const highlighted = (path: string) => !!highlight?.paths.some((p) => normalizeProfilePath(p) === normalizeProfilePath(path));
  const busy = activating !== null;
  // The active profile stays unless it is the only one left: with nothing chosen the back
  // end names the profile a start would use as active, which would make the last profile
  // impossible to delete.
  const deletable = (record: ProfileRecord) => activating !== record.path && (active !== record.path || list.length === 1);

  // ---------------------------------------------------------------- drawing

  const card = (record: ProfileRecord) => {
    const isActive = active === record.path;
    const isActivating = activating === record.path;
    const remote = isRemote(record);
    const lit = highlighted(record.path);
    const reason = highlight?.reason;
    const hasQuota = !!(record.usedTraffic || record.remainingTraffic || record.expiryDate);
    const percent = record.usedTraffic && record.remainingTraffic ? usagePercent(record.usedTraffic, record.remainingTraffic) : null;
    const low = percent !== null && isLowTraffic(percent);
    const soon = isExpiringSoon(record.expiryDate);
    const updatedText = formatLastUpdated(record.lastUpdated, i18n.language);
    return (
      <div
        key={record.path}
        data-profile-path={record.path}
        data-profile-name={record.name}
        data-active={isActive ? 'true' : undefined}
        className={`group relative cursor-pointer select-none rounded-[24px] border-2 bg-[hsl(var(--card))] p-5 shadow-sm transition ${
          isActive || isActivating ? 'border-accent-blue' : 'border-transparent hover:border-accent-blue/40'
        } ${lit ? (reason === 'failed' ? 'ring-4 ring-red-400/60' : 'ring-4 ring-amber-300/70') : ''} ${
          drag?.target === record.path ? 'outline-dashed outline-2 outline-accent-blue' : ''
        } ${drag?.path === record.path ? 'opacity-50' : ''}`}
        onMouseDown={(e) => onCardMouseDown(e, record)}
        onClick={() => {
          if (suppressClick.current || drag || busy || isActive) return;
          void activate(record.path);
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu({ x: e.clientX, y: e.clientY, record });
        }}
      >
        <div className="flex items-start gap-3">
          {record.cachedIconPath ? (
            <img src={record.cachedIconPath} alt="" className="h-10 w-10 rounded-xl object-cover" onError={(e) => ((e.target as HTMLElement).style.display = 'none')} />
          ) : (
            <div className="flex h-10 w-10 items-center justify-center rounded-xl bg-accent-blue/10 text-accent-blue">
              {remote ? <Cloud size={20} /> : <FileText size={20} />}
            </div>
          )}
          <div className="min-w-0 flex-1">
            <div className="truncate font-semibold" data-card-name="">{record.name}</div>
            <div className="mt-1 text-xs">
              {isActivating ? (
                <span className="inline-flex items-center gap-1 text-accent-blue" data-tag="activating">
                  <Loader2 size={12} className="animate-spin" />
                  {t('subscriptions.activating')}
                </span>
              ) : isActive ? (
                <span className="rounded-full bg-accent-blue px-2 py-0.5 text-white" data-tag="current">{t('subscriptions.current')}</span>
              ) : (
                <span className="hidden text-accent-blue group-hover:inline">{t('subscriptions.clickActivate')}</span>
              )}
              {lit && reason && !(isActive === false && (reason === 'added' || reason === 'imported')) ? (
                <span className={`ml-2 rounded-full px-2 py-0.5 ${reason === 'failed' ? 'bg-red-500 text-white' : 'bg-amber-400 text-black'}`}>
                  {t(`subscriptions.${BADGES[reason] ?? 'justUpdated'}`)}
                </span>
              ) : null}
            </div>
          </div>
          <div className="flex gap-1 opacity-60 group-hover:opacity-100">
            <IconButton title={t('subscriptions.openFile')} onClick={() => void open(record, false)}><FileText size={15} /></IconButton>
            <IconButton title={t('subscriptions.openFolder')} onClick={() => void open(record, true)}><FolderOpen size={15} /></IconButton>
            {remote ? (
              <IconButton title={t('subscriptions.update')} disabled={updating === record.path} onClick={() => void updateOne(record)} data-action="update">
                <RefreshCw size={15} className={updating === record.path ? 'animate-spin' : ''} />
              </IconButton>
            ) : null}
            {deletable(record) ? (
              <IconButton title={t('subscriptions.delete')} onClick={() => void remove(record)} data-action="delete">
                <Trash2 size={15} />
              </IconButton>
            ) : null}
          </div>
        </div>
        {hasQuota ? (
          <div className="mt-4 text-xs" data-quota="">
            {record.usedTraffic || record.remainingTraffic ? (
              <>
                <div className="flex justify-between">
                  <span>
                    {record.usedTraffic ?? ''}
                    {record.usedTraffic && record.remainingTraffic ? ' / ' : ''}
                    {record.remainingTraffic ?? ''}
                  </span>
                  {percent !== null ? (
                    <span className={low ? 'text-red-500' : ''} title={tm('已使用 {{p0}}%', { p0: Math.round(percent) })} data-percent="">
                      {Math.round(percent)}%
                    </span>
                  ) : null}
                </div>
                <div className="mt-1 flex items-center gap-2">
                  <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-black/10">
                    <div
                      className={`h-full rounded-full ${(percent !== null ? low : !!record.usedTraffic && !record.remainingTraffic) ? 'bg-red-500' : 'bg-accent-blue'}`}
                      style={{ width: `${percent ?? 100}%` }}
                    />
                  </div>
                  {low ? <span className="text-red-500">{t('subscriptions.lowTraffic')}</span> : null}
                </div>
              </>
            ) : null}
            {record.expiryDate ? (
              <div className={`mt-2 ${soon ? 'text-amber-500' : 'opacity-70'}`}>
                {t('subscriptions.expiryDate')}: {record.expiryDate}
                {soon ? <span className="ml-2 rounded-full bg-amber-400/20 px-2" data-tag="expiring">{t('subscriptions.expiringSoon')}</span> : null}
              </div>
            ) : null}
          </div>
        ) : (
          <div className="mt-4 flex items-center gap-2 text-xs opacity-70">
            {remote ? <Cloud size={14} /> : <FileText size={14} />}
            {t(remote ? 'subscriptions.remoteConfig' : 'subscriptions.localConfig')}
          </div>
        )}
        {updatedText ? <div className="mt-2 text-xs opacity-60">{t('subscriptions.lastUpdated')}: {updatedText}</div> : null}
        {lit && !isActive && (reason === 'added' || reason === 'imported') ? (
          <button
            type="button"
            disabled={busy}
            className="mt-3 rounded-full bg-amber-400 px-3 py-1 text-xs font-medium text-black disabled:opacity-50"
            onClick={(e) => {
              e.stopPropagation();
              void activate(record.path);
            }}
          >
            {t('subscriptions.savedInactiveAction')}
          </button>
        ) : null}
      </div>
    );
  };

  return (
    <div className="relative flex h-full flex-col gap-5 overflow-auto p-6" data-page="subscriptions" {...pageDrop}>
      <header>
        <h1 className="text-2xl font-bold" data-page-heading="">{t('subscriptions.title')}</h1>
        <p className="mt-1 text-sm opacity-70">{t('subscriptions.subtitle')}</p>
        <div className="mt-3 flex flex-wrap gap-2 text-xs">
          {list.length > 0 ? <span className="rounded-full bg-accent-blue/10 px-3 py-1 text-accent-blue">{t('subscriptions.totalConfigs', { count: list.length })}</span> : null}
          {running ? <span className="rounded-full bg-green-500/10 px-3 py-1 text-green-600" data-chip="running">{t('subscriptions.serviceRunning')}</span> : null}
          {list.length >= 2 ? <span className="rounded-full bg-black/5 px-3 py-1">{t('subscriptions.dragToSort')}</span> : null}
        </div>
      </header>
      <div className="flex items-center justify-between gap-3">
        <span className="text-sm opacity-70">{t('subscriptions.dragToImport')}</span>
        <div className="flex gap-2">
          {hasRemote ? (
            <RoundButton title={t('subscriptions.updateAll')} onClick={() => void updateAll()} disabled={updatingAll} data-action="update-all">
              <CloudDownload size={18} className={updatingAll ? 'animate-pulse' : ''} />
            </RoundButton>
          ) : null}
          <Link href="/providers" title={t('subscriptions.externalResources')} className="flex h-10 w-10 items-center justify-center rounded-full bg-white/70 shadow-sm hover:bg-white dark:bg-white/10">
            <Layers size={18} />
          </Link>
          <RoundButton title={t('subscriptions.uploadConfig')} onClick={() => fileInput.current?.click()} disabled={importing} data-action="upload">
            <Upload size={18} />
          </RoundButton>
          <RoundButton title={t('subscriptions.addSubscription')} onClick={() => setAddOpen(true)} data-action="add" primary>
            <Plus size={18} />
          </RoundButton>
          <input
            ref={fileInput}
            type="file"
            multiple
            accept={CHOOSER_ACCEPT}
            className="hidden"
            data-file-input=""
            onChange={(e) => {
              const files = Array.from(e.target.files ?? []);
              e.target.value = '';
              if (files.length) void importFiles(files.map((file) => ({ kind: 'picked' as const, file })));
            }}
          />
        </div>
      </div>
      {list.length ? (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3" data-cards="">
          {list.map(card)}
        </div>
      ) : loading ? (
        <div className="h-48 animate-pulse rounded-[24px] bg-black/5" aria-busy="true" />
      ) : (
        <div className="flex flex-col items-center gap-3 rounded-[24px] bg-[hsl(var(--card))] p-10 text-center" data-empty="">
          <div className="text-lg font-semibold">{t('subscriptions.noSubscriptions')}</div>
          <div className="text-sm opacity-70">{t('subscriptions.clickToAdd')}</div>
          <button type="button" className="rounded-full bg-accent-blue px-4 py-2 text-white" onClick={() => setAddOpen(true)}>
            {t('subscriptions.addSubscription')}
          </button>
        </div>
      )}

      {menu ? (
        <div
          className="fixed z-[900] min-w-44 rounded-2xl bg-[hsl(var(--popover))] p-1 text-sm shadow-xl"
          style={{ left: menu.x, top: menu.y }}
          data-context-menu=""
          onClick={(e) => e.stopPropagation()}
        >
          {isRemote(menu.record) ? <MenuItem onClick={() => { setMenu(null); void updateOne(menu.record); }}>{t('subscriptions.update')}</MenuItem> : null}
          <MenuItem data-menu="edit" onClick={() => { setMenu(null); void openEdit(menu.record); }}>{t('subscriptions.edit')}</MenuItem>
          <MenuItem data-menu="visual" onClick={() => { setMenu(null); setVisual(menu.record); }}>{t('subscriptions.visualEdit')}</MenuItem>
          <MenuItem onClick={() => { setMenu(null); void open(menu.record, false); }}>{t('subscriptions.openFile')}</MenuItem>
          <MenuItem onClick={() => { setMenu(null); void open(menu.record, true); }}>{t('subscriptions.openFolder')}</MenuItem>
          <div className="my-1 h-px bg-black/10" />
          <MenuItem data-menu="delete" disabled={!deletable(menu.record)} onClick={() => { setMenu(null); void remove(menu.record); }}>
            {t('subscriptions.delete')}
          </MenuItem>
        </div>
      ) : null}

      {drag ? (
        <>
          <div className="pointer-events-none fixed z-[950] w-[280px] rounded-2xl bg-[hsl(var(--card))] p-4 opacity-90 shadow-2xl" style={{ left: drag.x + 8, top: drag.y + 8 }}>
            {list.find((r) => r.path === drag.path)?.name}
          </div>
          <div className="pointer-events-none fixed bottom-6 left-1/2 z-[950] -translate-x-1/2 rounded-full bg-accent-blue px-4 py-2 text-sm text-white">{t('subscriptions.dragCard')}</div>
        </>
      ) : null}

      {overlay ? (
        <div className="pointer-events-none absolute inset-0 z-[800] flex flex-col items-center justify-center gap-2 rounded-[24px] border-2 border-dashed border-accent-blue bg-accent-blue/10" data-drop-overlay="">
          <Upload size={32} />
          <div className="font-semibold">{t('subscriptions.dropToUpload')}</div>
          <div className="text-sm opacity-70">{t('subscriptions.supportedFormats')}</div>
        </div>
      ) : null}

      <Dialog open={addOpen} onOpenChange={setAddOpen}>
        <DialogContent data-dialog="add" aria-describedby="add-description">
          <DialogHeader>
            <DialogTitle>{t('subscriptions.addSubscription')}</DialogTitle>
            <DialogDescription id="add-description">{tm('输入订阅链接和可选名称以保存配置。')}</DialogDescription>
          </DialogHeader>
          <form onSubmit={submitAdd} className="flex flex-col gap-4">
            <label className="flex flex-col gap-1 text-sm">
              {t('subscriptions.importSource')}
              <textarea rows={3} className={FIELD} placeholder="https://example.com/subscription?token=..." value={importText} onChange={(e) => setImportText(e.target.value)} data-field="import" />
              <span className="text-xs opacity-60">{t('subscriptions.importSourceHint')}</span>
            </label>
            <label className="flex flex-col gap-1 text-sm">
              {t('subscriptions.customName')}
              <input className={FIELD} placeholder={t('subscriptions.configNamePlaceholder')} value={remark} onChange={(e) => setRemark(e.target.value)} data-field="remark" />
              <span className="text-xs opacity-60">{t('subscriptions.customNameHint')}</span>
            </label>
            <DialogFooter>
              <button type="button" className={BTN_GHOST} onClick={() => setAddOpen(false)}>{t('subscriptions.cancel')}</button>
              <button type="submit" className={BTN_PRIMARY} disabled={adding} data-action="submit-add">
                {adding ? t('subscriptions.processing') : t('subscriptions.add')}
              </button>
            </DialogFooter>
          </form>
        </DialogContent>
      </Dialog>

      <Dialog open={!!edit} onOpenChange={(o) => !o && setEdit(null)}>
        <DialogContent data-dialog="edit" data-loaded={edit?.loaded ? '' : undefined} aria-describedby={undefined}>
          <DialogHeader>
            <DialogTitle>{t('subscriptions.editConfig')}</DialogTitle>
          </DialogHeader>
          {edit ? (
            <div className="flex flex-col gap-4 text-sm">
              <label className="flex flex-col gap-1">
                {t('subscriptions.configName')}
                <input className={FIELD} value={edit.name} onChange={(e) => setEdit({ ...edit, name: e.target.value })} data-field="name" />
              </label>
              {edit.record.url?.trim() ? (
                <>
                  <label className="flex flex-col gap-1">
                    {t('subscriptions.subscriptionUrl')}
                    <input className={FIELD} placeholder={t('subscriptions.subscriptionUrlPlaceholder')} value={edit.url} disabled={!edit.loaded} onChange={(e) => setEdit({ ...edit, url: e.target.value })} data-field="url" />
                  </label>
                  <label className="flex flex-col gap-1">
                    {t('subscriptions.autoUpdateInterval')}
                    <input
                      className={FIELD}
                      inputMode="numeric"
                      value={String(edit.interval)}
                      disabled={!edit.loaded}
                      data-field="interval"
                      onChange={(e) => {
                        const n = Number.parseInt(e.target.value, 10);
                        setEdit({ ...edit, interval: Number.isFinite(n) && n > 0 ? n : 0 });
                      }}
                    />
                    <div className="flex gap-2">
                      {[
                        [0, t('subscriptions.disable')],
                        [60, t('subscriptions.hour1')],
                        [4320, tm('3天')],
                        [10080, tm('7天')],
                      ].map(([value, label]) => (
                        <button key={String(value)} type="button" className="rounded-full bg-black/5 px-3 py-1 text-xs" disabled={!edit.loaded} onClick={() => setEdit({ ...edit, interval: value as number })}>
                          {label}
                        </button>
                      ))}
                    </div>
                    <span className="text-xs opacity-60">
                      {edit.interval === 0 ? t('subscriptions.disableAutoUpdate') : t('subscriptions.autoUpdateEvery', { interval: edit.interval })}
                    </span>
                  </label>
                </>
              ) : null}
              <label className="flex flex-col gap-1">
                {tm('自定义图标 (可选)')}
                <input className={FIELD} placeholder={tm('支持网站URL或图片链接')} value={edit.icon} onChange={(e) => setEdit({ ...edit, icon: e.target.value })} />
                <span className="text-xs opacity-60">{tm('输入网站URL自动提取favicon，或直接输入图片链接')}</span>
              </label>
              <DialogFooter>
                <button type="button" className={BTN_GHOST} onClick={() => setEdit(null)}>{t('subscriptions.cancel')}</button>
                <button type="button" className={BTN_PRIMARY} disabled={editBusy || !edit.loaded || !edit.name.trim()} onClick={() => void saveEdit()} data-action="save-edit">
                  {editBusy ? t('subscriptions.saving') : t('subscriptions.save')}
                </button>
              </DialogFooter>
            </div>
          ) : null}
        </DialogContent>
      </Dialog>

      <LargeDialog open={!!visual} onOpenChange={(o) => !o && setVisual(null)} className="h-[88vh]" data-dialog="visual" title={`${t('subscriptions.visualEdit')} - ${visual?.name ?? ''}`}>
        {visual ? <ConfigEditor path={visual.path} onSaved={() => void loadList()} /> : null}
      </LargeDialog>
    </div>
  );
}

function IconButton({ children, ...props }: React.ButtonHTMLAttributes<HTMLButtonElement> & { [key: `data-${string}`]: string }) {
  return (
    <button
      type="button"
      className="flex h-7 w-7 items-center justify-center rounded-full hover:bg-black/10 disabled:opacity-40 dark:hover:bg-white/10"
      {...props}
      onClick={(e) => {
        e.stopPropagation();
        props.onClick?.(e);
      }}
    >
      {children}
    </button>
  );
}

function RoundButton({ children, primary, ...props }: React.ButtonHTMLAttributes<HTMLButtonElement> & { primary?: boolean; [key: `data-${string}`]: unknown }) {
  return (
    <button
      type="button"
      className={`flex h-10 w-10 items-center justify-center rounded-full shadow-sm disabled:opacity-50 ${primary ? 'bg-accent-blue text-white' : 'bg-white/70 hover:bg-white dark:bg-white/10'}`}
      {...props}
    >
      {children}
    </button>
  );
}

function MenuItem({ children, disabled, ...props }: React.ButtonHTMLAttributes<HTMLButtonElement> & { [key: `data-${string}`]: string }) {
  return (
    <button type="button" disabled={disabled} className="block w-full rounded-xl px-3 py-2 text-left hover:bg-black/5 disabled:opacity-40 dark:hover:bg-white/10" {...props}>
      {children}
    </button>
  );
}

