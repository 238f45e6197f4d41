'use client';
// The overrides page: import, add, switch, link, order, edit and delete overrides.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { ClipboardPaste, FileCode2, GripVertical, Loader2, MoreVertical, Plus, Upload } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { CodeView } from '../../components/code-view/CodeView';
import { LargeDialog } from '../../components/code-view/LargeDialog';
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from '../../components/ui/dialog';
import { AppDataCache, cached } from '../../lib/app-data-cache';
import { bridge, isRecord, shell } from '../../lib/bridge';
import { translateMessage } from '../../lib/i18n';
import { showNotice } from '../../lib/notice';
import { useThemeColorState } from '../../lib/theme-color-state';
import { JS_TEMPLATE_ZH } from '../../lib/i18n/profile-pages';
import { alpha, normalizeHex } from '../../lib/icon-rules';
import { Switch } from '../../components/profile-form/fields';
import { listOf } from '../../lib/profiles';
import { BTN_GHOST, BTN_PRIMARY, FIELD } from '../../components/profile-form/styles';
import { age, importTarget, overrideList, replyFailure, runtimeNote, toggled, type OverrideItem } from './logic';

// The list outlives the page for as long as the window lives.
const memory: { items: OverrideItem[]; loaded: boolean } = { items: [], loaded: false };

class Failure extends Error {}

async function call(name: string, ...args: unknown[]): Promise<any> {
  const api = bridge();
  if (typeof api?.[name] !== 'function') throw new Failure('overrides.apiUnavailable');
  let reply: any;
  try {
    reply = await api[name](...args);
  } catch (error) {
    throw new Failure(error instanceof Error ? error.message : String(error));
  }
  const failure = replyFailure(reply);
  if (failure !== null) throw new Failure(failure || 'overrides.unknownError');
  return reply;
}

export default function OverridesBody() {
  const { t, i18n } = useTranslation();
  const [items, setItemsState] = useState<OverrideItem[]>(() => (memory.loaded ? memory.items : (cached.overrides.get() as OverrideItem[])));
  const [banner, setBanner] = useState<string | null>(null);
  const [address, setAddress] = useState('');
  const [importing, setImporting] = useState(false);
  const [addMenu, setAddMenu] = useState(false);
  const [cardMenu, setCardMenu] = useState<string | null>(null);
  const [info, setInfo] = useState<null | { item: OverrideItem; name: string; url: string; global: boolean; profiles: Array<{ path: string; label: string; ticked: boolean }> | null; saving: boolean }>(null);
  const [file, setFile] = useState<null | { item: OverrideItem; text: string; loading: boolean; saving: boolean }>(null);
  const [overlay, setOverlay] = useState(false);
  const [drag, setDrag] = useState<null | { id: string; over: string | null }>(null);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const chooser = useRef<HTMLInputElement>(null);
  const color = normalizeHex(useThemeColorState((s) => s.color));

  const text = (key: string, values?: Record<string, unknown>) => (key.startsWith('overrides.') ? t(key, values) : key);
  const errorText = (error: unknown) => text(error instanceof Error ? error.message : String(error ?? '')) || t('overrides.unknownError');
  const withNote = (message: string, reply: any) => {
    const note = runtimeNote(isRecord(reply) ? reply.runtimeReload : null);
    if (!note) return message;
    const runtime = t(note.key, { ...note.values, error: note.values?.error ?? t('overrides.unknownError') });
    return t('overrides.successWithRuntime', { message, runtime });
  };
  const success = (message: string) => showNotice({ type: 'success', message });
  const failed = (key: string, error: unknown) => {
    const message = t(key, { error: errorText(error) });
    setBanner(message);
    showNotice({ type: 'error', message });
  };
  const dispatch = () => window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: 'overrides' } }));

  const show = useCallback((list: OverrideItem[], broadcast: boolean) => {
    itemsRef.current = list;
    memory.items = list;
    setItemsState(list);
    AppDataCache.write(cached.overrides.key, list, { broadcast });
  }, []);

  const load = useCallback(async () => {
    const api = bridge();
    if (typeof api?.getOverrides !== 'function') {
      if (!memory.loaded && !itemsRef.current.length) show([], false);
      return;
    }
    try {
      const reply = await api.getOverrides();
      const failure = replyFailure(reply);
      if (failure !== null) throw new Failure(failure || 'overrides.unknownError');
      const list = overrideList(reply);
      if (!list.length && itemsRef.current.length) return;
      memory.loaded = true;
      show(list, true);
      setBanner(null);
    } catch (error) {
      setBanner(t('overrides.fetchError', { error: errorText(error) }));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [show, t]);

  useEffect(() => {
    void load();
    const onUpdate = (event: Event) => {
      if ((event as CustomEvent).detail?.source === 'overrides') return;
      void load();
    };
    const reload = () => void load();
    window.addEventListener('profile-updated', onUpdate);
    window.addEventListener('backup-restored', reload);
    window.addEventListener('subscription-auto-updated', reload);
    const api = bridge();
    const releases: Array<() => void> = [];
    for (const member of ['onActiveConfigChanged', 'onSubscriptionAutoUpdated']) {
      try {
        const release = api?.[member]?.(reload);
        if (typeof release === 'function') releases.push(release);
      } catch {
        // the page still reloads on the DOM events
      }
    }
    const unsubscribe = cached.overrides.subscribe(() => {
      const list = cached.overrides.get() as OverrideItem[];
      if (list !== itemsRef.current) {
        itemsRef.current = list;
        memory.items = list;
        setItemsState(list);
      }
    });
    const close = () => {
      setAddMenu(false);
      setCardMenu(null);
    };
    window.addEventListener('click', close);
    return () => {
      window.removeEventListener('profile-updated', onUpdate);
      window.removeEventListener('backup-restored', reload);
      window.removeEventListener('subscription-auto-updated', reload);
      window.removeEventListener('click', close);
      releases.forEach((r) => r());
      unsubscribe();
    };
  }, [load]);

  // ---------------------------------------------------------------- adding

  const runImport = async () => {
    setImporting(true);
    try {
      const target = importTarget(address);
      if (!target) throw new Failure(translateMessage('无效的链接'));
      const reply = await call('addOverride', { name: target.name, type: 'remote', url: target.url, ext: target.ext });
      await load();
      dispatch();
      setAddress('');
      success(withNote(t('overrides.importSuccess'), reply));
    } catch (error) {
      failed('overrides.importError', error);
    } finally {
      setImporting(false);
    }
  };

  const addLocal = async (name: string, content: string, ext: 'js' | 'yaml', okKey: string, errorKey: string) => {
    try {
      const reply = await call('addOverride', { name, type: 'local', file: content, ext });
      await load();
      dispatch();
      success(withNote(t(okKey), reply));
    } catch (error) {
      failed(errorKey, error);
    }
  };

  const addFile = async (picked: File) => {
    const lower = picked.name.toLowerCase();
    if (!lower.endsWith('.js') && !lower.endsWith('.yaml')) {
      showNotice({ type: 'error', message: t('overrides.onlySupportedFiles') });
      return;
    }
    await addLocal(picked.name, await picked.text(), lower.endsWith('.js') ? 'js' : 'yaml', 'overrides.addSuccess', 'overrides.addError');
  };

  // A file dragged onto the window from outside arrives as the shell's own drop event
  // with its path (the page itself never sees it); the back end reads it.
  const addDroppedPath = async (path: string) => {
    const name = path.split(/[\\/]/).filter(Boolean).pop() ?? path;
    const lower = name.toLowerCase();
    if (!lower.endsWith('.js') && !lower.endsWith('.yaml')) {
      showNotice({ type: 'error', message: t('overrides.onlySupportedFiles') });
      return;
    }
    let content: string;
    try {
      const reply = await call('readLocalTextFile', path);
      const body = isRecord(reply) && isRecord(reply.value) ? { ...reply, ...reply.value } : reply;
      content = isRecord(body) && typeof body.content === 'string' ? body.content : '';
    } catch (error) {
      // the back end's refusals are interface texts
      failed('overrides.addError', new Failure(translateMessage(error instanceof Error ? error.message : String(error))));
      return;
    }
    await addLocal(name, content, lower.endsWith('.js') ? 'js' : 'yaml', 'overrides.addSuccess', 'overrides.addError');
  };
  const dropRef = useRef(addDroppedPath);
  dropRef.current = addDroppedPath;

  useEffect(() => {
    const api = shell() as any;
    if (typeof api?.window?.onDragDropEvent !== 'function') return;
    let release: (() => void) | null = null;
    let closed = false;
    Promise.resolve(
      api.window.onDragDropEvent((p: any) => {
        if (p?.type === 'enter' || p?.type === 'over') setOverlay(true);
        else if (p?.type === 'leave') setOverlay(false);
        else if (p?.type === 'drop') {
          setOverlay(false);
          const first = Array.isArray(p.paths) ? p.paths.find((x: unknown) => typeof x === 'string' && x) : undefined;
          if (first) void dropRef.current(first);
        }
      }),
    )
      .then((r: unknown) => {
        if (typeof r !== 'function') return;
        if (closed) (r as () => void)();
        else release = r as () => void;
      })
      .catch(() => undefined);
    return () => {
      closed = true;
      release?.();
    };
  }, []);

  // ---------------------------------------------------------------- switching

  const toggle = async (item: OverrideItem) => {
    const before = itemsRef.current;
    const enabled = !item.enabled;
    const next = toggled(before, item.id, enabled);
    show(next.list, false);
    try {
      const reply = await call('updateOverride', item.id, { enabled });
      dispatch();
      const key = next.exclusive ? 'overrides.enabledGlobalExclusive' : enabled ? 'overrides.enabledSuccess' : 'overrides.disabledSuccess';
      success(withNote(t(key), reply));
    } catch (error) {
      show(before, false);
      failed('overrides.toggleError', error);
    }
  };

  // ---------------------------------------------------------------- info dialog

  const openInfo = async (item: OverrideItem) => {
    setInfo({ item, name: item.name, url: item.url ?? '', global: !!item.global, profiles: null, saving: false });
    let profiles: Array<{ path: string; label: string; ticked: boolean }> = [];
    try {
      const reply = await bridge()?.getSubscriptions?.();
      const list = listOf(reply).filter((p: any) => typeof p?.path === 'string' && p.path);
      for (const p of list) {
        const label = (typeof p.name === 'string' && p.name.trim()) || p.path.split(/[\\/]/).filter(Boolean).pop() || p.path;
        let ticked = false;
        try {
          const ids = await bridge()?.getSubscriptionOverrides?.(p.path);
          ticked = Array.isArray(ids) && ids.includes(item.id);
        } catch {
          ticked = false;
        }
        profiles.push({ path: p.path, label, ticked });
      }
    } catch {
      profiles = [];
    }
    setInfo((current) => (current && current.item.id === item.id ? { ...current, profiles } : current));
  };

  const saveInfo = async () => {
    if (!info) return;
    setInfo({ ...info, saving: true });
    try {
      const reply = await call('updateOverride', info.item.id, { name: info.name, url: info.item.type === 'remote' ? info.url : (info.item.url ?? ''), global: info.global });
      const api = bridge();
      if (info.profiles && ['getSubscriptions', 'getSubscriptionOverrides', 'setSubscriptionOverrides'].every((n) => typeof api?.[n] === 'function')) {
        for (const profile of info.profiles) {
          const ids = await call('getSubscriptionOverrides', profile.path);
          const list: string[] = Array.isArray(ids) ? ids : [];
          const linked = list.includes(info.item.id);
          if (linked === profile.ticked) continue;
          await call('setSubscriptionOverrides', profile.path, profile.ticked ? [...list, info.item.id] : list.filter((id) => id !== info.item.id));
        }
      }
      const edited = { ...info.item, name: info.name, url: info.item.type === 'remote' ? info.url : info.item.url, global: info.global };
      show(
        itemsRef.current.map((o) => {
          if (o.id === edited.id) return edited;
          if (edited.global && o.global) return { ...o, global: false, enabled: edited.enabled ? false : o.enabled };
          return o;
        }),
        false,
      );
      setInfo(null);
      dispatch();
      success(withNote(t('overrides.saveSuccess'), reply));
    } catch (error) {
      setInfo((current) => (current ? { ...current, saving: false } : current));
      failed('overrides.updateError', error);
    }
  };

  // ---------------------------------------------------------------- file dialog

  const openFile = async (item: OverrideItem) => {
    setFile({ item, text: '', loading: true, saving: false });
    let content = '';
    try {
      const api = bridge();
      if (typeof api?.getOverrideFileContent === 'function') {
        const reply = await api.getOverrideFileContent(item.id);
        const failure = replyFailure(reply);
        if (failure !== null) throw new Failure(failure || 'overrides.unknownError');
        content = typeof reply === 'string' ? reply : isRecord(reply) && typeof reply.content === 'string' ? reply.content : '';
      } else content = item.file ?? '';
    } catch (error) {
      failed('overrides.loadError', error);
    }
    setFile((current) => (current && current.item.id === item.id ? { ...current, text: content, loading: false } : current));
  };

  const saveFile = async () => {
    if (!file) return;
    setFile({ ...file, saving: true });
    try {
      const reply = await call('updateOverrideFileContent', file.item.id, file.text);
      setFile(null);
      await load();
      dispatch();
      success(withNote(t('overrides.saveSuccess'), reply));
    } catch (error) {
      setFile((current) => (current ? { ...current, saving: false } : current));
      failed('overrides.updateError', error);
    }
  };

  // ---------------------------------------------------------------- other actions

  const refreshRemote = async (item: OverrideItem) => {
    try {
      const reply = await call('updateRemoteOverride', item.id);
      await load();
      dispatch();
      success(withNote(t('overrides.updateSuccess'), reply));
    } catch (error) {
      failed('overrides.updateError', error);
    }
  };

  const remove = async (item: OverrideItem) => {
    if (!window.confirm(t('overrides.confirmDelete'))) return;
    try {
      const reply = await call('deleteOverride', item.id);
      show(
        itemsRef.current.filter((o) => o.id !== item.id),
        true,
      );
      dispatch();
      success(withNote(t('overrides.deleteSuccess'), reply));
    } catch (error) {
      failed('overrides.deleteError', error);
    }
  };

  const reorder = async (fromId: string, toId: string) => {
    const before = itemsRef.current;
    const from = before.findIndex((o) => o.id === fromId);
    const to = before.findIndex((o) => o.id === toId);
    if (from < 0 || to < 0 || from === to) return;
    const next = before.slice();
    const [item] = next.splice(from, 1);
    next.splice(to, 0, item);
    show(next, false);
    try {
      const reply = await call('reorderOverrides', next.map((o) => o.id));
      setBanner(null);
      dispatch();
      success(withNote(t('overrides.orderSaved'), reply));
    } catch (error) {
      show(before, false);
      failed('overrides.saveErrorWithDetail', error);
      void load().catch(() => undefined);
    }
  };

  const startDrag = (event: React.PointerEvent, id: string) => {
    const x0 = event.clientX;
    const y0 = event.clientY;
    let started = false;
    let over: string | null = null;
    const move = (e: PointerEvent) => {
      if (!started && Math.hypot(e.clientX - x0, e.clientY - y0) < 8) return;
      started = true;
      const card = (document.elementFromPoint(e.clientX, e.clientY) as HTMLElement | null)?.closest<HTMLElement>('[data-override-id]');
      over = card && card.dataset.overrideId !== id ? (card.dataset.overrideId ?? null) : null;
      setDrag({ id, over });
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      setDrag(null);
      if (started && over) void reorder(id, over);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  // ---------------------------------------------------------------- drawing

  return (
    <div
      className="relative flex h-full flex-col gap-4 overflow-auto px-6 pb-6 pt-4"
      data-page="overrides"
      onDragOver={(e) => {
        e.preventDefault();
        setOverlay(true);
      }}
      onDragLeave={(e) => {
        if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node)) setOverlay(false);
      }}
      onDrop={(e) => {
        e.preventDefault();
        setOverlay(false);
        const first = e.dataTransfer.files[0];
        if (first) void addFile(first);
      }}
    >
      {banner ? <div className="rounded-xl bg-amber-400/20 px-4 py-2 text-sm text-amber-700 dark:text-amber-300" data-banner="">{banner}</div> : null}
      <div className="flex flex-wrap items-center gap-2">
        <input className={`${FIELD} min-w-64 flex-1`} placeholder={t('overrides.importPlaceholder')} value={address} onChange={(e) => setAddress(e.target.value)} data-field="import" />
        <button
          type="button"
          className={BTN_GHOST}
          title={t('overrides.paste')}
          onClick={async () => {
            try {
              setAddress(await navigator.clipboard.readText());
            } catch {
              // the clipboard may be closed to the page
            }
          }}
        >
          <ClipboardPaste size={16} />
        </button>
        <button type="button" className={BTN_PRIMARY} disabled={!address || importing} onClick={() => void runImport()} data-action="import">
          {importing ? <Loader2 size={16} className="animate-spin" /> : <Upload size={16} />}
          {t('overrides.import')}
        </button>
        <div className="relative">
          <button type="button" className={BTN_GHOST} onClick={(e) => { e.stopPropagation(); setAddMenu(!addMenu); }} data-action="add-menu">
            <Plus size={16} />
            {t('overrides.add')}
          </button>
          {addMenu ? (
            <div className="absolute right-0 top-full z-50 mt-1 min-w-48 rounded-2xl bg-[hsl(var(--popover))] p-1 text-sm shadow-xl">
              <button type="button" className="block w-full rounded-xl px-3 py-2 text-left hover:bg-black/5" onClick={() => chooser.current?.click()}>{t('overrides.openLocalFile')}</button>
              <button
                type="button"
                className="block w-full rounded-xl px-3 py-2 text-left hover:bg-black/5"
                data-menu="new-yaml"
                onClick={() => void addLocal(translateMessage('新建配置.yaml'), translateMessage('# YAML 配置文件'), 'yaml', 'overrides.createSuccess', 'overrides.createError')}
              >
                {t('overrides.newYamlConfig')}
              </button>
              <button
                type="button"
                className="block w-full rounded-xl px-3 py-2 text-left hover:bg-black/5"
                data-menu="new-js"
                onClick={() => void addLocal(translateMessage('新建脚本.js'), translateMessage(JS_TEMPLATE_ZH), 'js', 'overrides.createSuccess', 'overrides.createError')}
              >
                {t('overrides.newJsScript')}
              </button>
            </div>
          ) : null}
        </div>
        <input
          ref={chooser}
          type="file"
          accept=".js,.yaml"
          className="hidden"
          data-file-input=""
          onChange={(e) => {
            const picked = e.target.files?.[0];
            e.target.value = '';
            if (picked) void addFile(picked);
          }}
        />
      </div>
      {items.length === 0 ? (
        <div className="flex flex-col items-center gap-2 rounded-[24px] bg-[hsl(var(--card))] p-10 text-center" data-empty="">
          <FileCode2 size={32} className="opacity-50" />
          <div className="font-semibold">{t('overrides.noOverrides')}</div>
          <div className="text-sm opacity-70">{t('overrides.dragDropOrImport')}</div>
        </div>
      ) : (
        <div className="flex flex-col gap-3" data-override-list="">
          {items.map((item) => {
            const when = age(item.updatedAt, Date.now(), i18n.language);
            return (
              <div
                key={item.id}
                data-override-id={item.id}
                data-override-name={item.name}
                className={`relative flex items-center gap-3 rounded-[20px] bg-[hsl(var(--card))] p-4 shadow-sm ${drag?.over === item.id ? 'ring-2 ring-accent-blue' : ''} ${drag?.id === item.id ? 'opacity-60' : ''}`}
              >
                <span className="cursor-grab touch-none opacity-50" onPointerDown={(e) => startDrag(e, item.id)} data-drag-handle=""><GripVertical size={16} /></span>
                <div className="min-w-0 flex-1">
                  <div className="flex flex-wrap items-center gap-2">
                    <span className="truncate font-medium">{item.name}</span>
                    {item.global ? <span className="rounded-full bg-accent-blue/15 px-2 text-xs text-accent-blue">{t('overrides.global')}</span> : null}
                    <span className={`rounded-full px-2 text-xs ${item.ext === 'js' ? 'bg-yellow-400/25 text-yellow-700' : 'bg-green-500/15 text-green-700'}`} data-badge="ext">{String(item.ext ?? '').toUpperCase()}</span>
                    <span className="rounded-full bg-black/5 px-2 text-xs" data-badge="kind">{t(item.type === 'remote' ? 'overrides.remote' : 'overrides.local')}</span>
                  </div>
                  {item.url ? <div className="mt-1 truncate text-xs opacity-60">{item.url}</div> : null}
                  <div className="mt-1 text-xs opacity-50" data-age="">{'text' in when ? when.text : t(when.key, when.values)}</div>
                </div>
                <span data-switch="">
                  <Switch checked={!!item.enabled} onChange={() => void toggle(item)} label={item.name} />
                </span>
                <div className="relative">
                  <button type="button" className="rounded-full p-1 hover:bg-black/5" onClick={(e) => { e.stopPropagation(); setCardMenu(cardMenu === item.id ? null : item.id); }} data-action="card-menu">
                    <MoreVertical size={16} />
                  </button>
                  {cardMenu === item.id ? (
                    <div className="absolute right-0 top-full z-50 mt-1 min-w-40 rounded-2xl bg-[hsl(var(--popover))] p-1 text-sm shadow-xl">
                      <MenuButton onClick={() => void openInfo(item)} name="edit-info">{t('overrides.editInfo')}</MenuButton>
                      <MenuButton onClick={() => void openFile(item)} name="edit-file">{t('overrides.editFile')}</MenuButton>
                      {item.type === 'remote' ? <MenuButton onClick={() => void refreshRemote(item)} name="update">{t('overrides.updateTitle')}</MenuButton> : null}
                      <MenuButton onClick={() => void remove(item)} name="delete">{t('overrides.delete')}</MenuButton>
                    </div>
                  ) : null}
                </div>
              </div>
            );
          })}
        </div>
      )}
      {overlay ? (
        <div className="pointer-events-none absolute inset-0 z-40 flex flex-col items-center justify-center gap-2 rounded-[24px] border-2 border-dashed border-accent-blue bg-accent-blue/10">
          <div className="font-semibold">{t('overrides.dragDropHint')}</div>
          <div className="text-sm opacity-70">{t('overrides.supportedFiles')}</div>
        </div>
      ) : null}

      <Dialog open={!!info} onOpenChange={(o) => !o && setInfo(null)}>
        <DialogContent aria-describedby={undefined} data-dialog="info">
          <DialogHeader>
            <DialogTitle>{t('overrides.editInfo')}</DialogTitle>
          </DialogHeader>
          {info ? (
            <div className="flex flex-col gap-3 text-sm">
              <label className="flex flex-col gap-1">{t('overrides.name')}<input className={FIELD} value={info.name} onChange={(e) => setInfo({ ...info, name: e.target.value })} /></label>
              {info.item.type === 'remote' ? <label className="flex flex-col gap-1">URL<input className={FIELD} value={info.url} onChange={(e) => setInfo({ ...info, url: e.target.value })} /></label> : null}
              <div className="flex items-center justify-between">{t('overrides.globalOverride')}<Switch checked={info.global} onChange={(global) => setInfo({ ...info, global })} /></div>
              <div>
                <div className="font-medium">{t('overrides.applyToConfigs')}</div>
                <div className="text-xs opacity-60">{t(info.global ? 'overrides.applyToConfigsGlobalHint' : 'overrides.applyToConfigsHint')}</div>
                <div className={`mt-2 flex max-h-48 flex-col gap-1 overflow-auto ${info.global ? 'pointer-events-none opacity-50' : ''}`}>
                  {info.profiles === null ? (
                    <span className="opacity-60">{t('overrides.loadingConfigs')}</span>
                  ) : info.profiles.length === 0 ? (
                    <span className="opacity-60">{t('overrides.noConfigs')}</span>
                  ) : (
                    info.profiles.map((p, i) => (
                      <label key={p.path} className="flex items-center gap-2">
                        <input type="checkbox" disabled={info.global} checked={p.ticked} onChange={() => setInfo({ ...info, profiles: info.profiles!.map((x, j) => (j === i ? { ...x, ticked: !x.ticked } : x)) })} />
                        {p.label}
                      </label>
                    ))
                  )}
                </div>
              </div>
              <DialogFooter>
                <button type="button" className={BTN_GHOST} onClick={() => setInfo(null)}>{t('overrides.cancel')}</button>
                <button type="button" className={BTN_PRIMARY} disabled={info.saving || !info.name.trim()} onClick={() => void saveInfo()}>{info.saving ? t('overrides.saving') : t('overrides.save')}</button>
              </DialogFooter>
            </div>
          ) : null}
        </DialogContent>
      </Dialog>

      <LargeDialog open={!!file} onOpenChange={(o) => !o && setFile(null)} data-dialog="file" title={t('overrides.editFileTitle', { name: file?.item.name ?? '' })}>
        <div className="px-6">
          {file ? (
            file.loading ? (
              <div className="flex h-64 items-center justify-center"><Loader2 className="animate-spin" /></div>
            ) : (
              <CodeView
                value={file.text}
                onChange={(value) => setFile({ ...file, text: value })}
                language={file.item.ext === 'js' ? 'javascript' : 'yaml'}
                placeholder={t(file.item.ext === 'js' ? 'overrides.jsPlaceholder' : 'overrides.yamlPlaceholder')}
                autoFocus
                style={{ height: '60vh' }}
              />
            )
          ) : null}
        </div>
        <div className="px-6 pb-5">
          <DialogFooter>
            <button type="button" className={BTN_GHOST} onClick={() => setFile(null)}>{t('overrides.cancel')}</button>
            <button
              type="button"
              disabled={!file || file.loading || file.saving}
              onClick={() => void saveFile()}
              data-action="save-file"
              className="inline-flex h-10 items-center gap-2 rounded-[12px] border px-4 text-sm font-medium disabled:opacity-50"
              style={{ background: alpha(color, 0.18), borderColor: alpha(color, 0.32), boxShadow: `0 18px 38px -22px ${alpha(color, 0.45)}`, color }}
            >
              {file?.saving ? t('overrides.saving') : t('overrides.save')}
            </button>
          </DialogFooter>
        </div>
      </LargeDialog>
    </div>
  );
}

function MenuButton({ children, onClick, name }: { children: React.ReactNode; onClick: () => void; name: string }) {
  return (
    <button type="button" className="block w-full rounded-xl px-3 py-2 text-left hover:bg-black/5 dark:hover:bg-white/10" data-menu={name} onClick={onClick}>
      {children}
    </button>
  );
}
