// The proxy groups page's own choices: favourites, collapsed groups, layout and sort.
// Local storage is the fast first value and the fallback; the back end's values win when
// they can be read. A rejected call counts as a failed one.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { useCallback, useEffect, useRef, useState } from 'react';
import { bridge, isRecord } from '../../lib/bridge';
import { t } from '../../lib/i18n';
import { friendlyError, type ProxyGroupView } from './loading';
import type { Layout, SortMode } from './view';

const has = (member: string) => typeof bridge()?.[member] === 'function';
const callMember = async (member: string, ...args: unknown[]) => await bridge()![member](...args);

function local(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
function setLocal(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
function localList(key: string): string[] | null {
  const text = local(key);
  if (text === null) return null;
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}
const errorOf = (reply: any) => (isRecord(reply) ? (reply.error ?? reply.message) : undefined);

export function usePreferences(groups: ProxyGroupView[], loaded: boolean, showError: (m: string) => void, showSuccess: (m: string) => void) {
  const [favourites, setFavouritesState] = useState<Set<string>>(() => new Set(localList('favoriteNodes') ?? []));
  const [collapsed, setCollapsedState] = useState<Set<string>>(() => new Set(localList('collapsedGroups') ?? []));
  const [layout, setLayoutState] = useState<Layout>(() => (local('proxyGroupsLayoutMode') === 'double' ? 'double' : 'single'));
  const [sortMode, setSortState] = useState<SortMode>(() => (local('nodesSortMode') === 'latency' ? 'latency' : 'default'));
  const r = useRef({ favouritesLoaded: false, collapsedLoaded: false, firstVisitDone: false, collapsed, layout, sortMode });
  r.current.collapsed = collapsed;
  r.current.layout = layout;
  r.current.sortMode = sortMode;

  const storeFavourites = useCallback(
    async (set: Set<string>) => {
      const list = [...set];
      setLocal('favoriteNodes', JSON.stringify(list));
      if (!r.current.favouritesLoaded || !has('saveFavoriteNodes')) return;
      let error: unknown;
      try {
        const reply = await callMember('saveFavoriteNodes', list);
        if (isRecord(reply) && reply.success === true) return;
        error = errorOf(reply) ?? t('nodes.favoriteSaveFailed');
      } catch (e) {
        error = e;
      }
      if (!setLocal('favoriteNodes', JSON.stringify(list))) {
        showError(t('nodes.favoriteSaveFailedWithError', { error: friendlyError(error) }));
      }
    },
    [showError],
  );

  const setFavourites = useCallback(
    (set: Set<string>) => {
      setFavouritesState(set);
      void storeFavourites(set);
    },
    [storeFavourites],
  );

  const toggleFavourite = useCallback(
    (name: string) => {
      if (!groups.some((g) => g.nodes.some((n) => n.name === name))) {
        showError(t('nodes.favoriteNodeMissing', { node: name }));
        return;
      }
      const next = new Set(favourites);
      if (next.has(name)) {
        next.delete(name);
        showSuccess(t('nodes.favoriteRemoved', { node: name }));
      } else {
        next.add(name);
        showSuccess(t('nodes.favoriteAdded', { node: name }));
      }
      setFavourites(next);
    },
    [favourites, groups, setFavourites, showError, showSuccess],
  );

  const saveCollapsed = useCallback(
    async (set: Set<string>) => {
      const list = [...set].filter((n) => n.trim());
      setLocal('collapsedGroups', JSON.stringify(list));
      if (!has('saveCollapsedGroups')) return;
      try {
        const reply = await callMember('saveCollapsedGroups', list);
        if (isRecord(reply) && reply.success === false) {
          showError(t('nodes.collapsedGroupsSaveFailedWithError', { error: friendlyError(errorOf(reply), t('nodes.collapsedGroupsSaveFailed')) }));
        }
      } catch (error) {
        showError(t('nodes.collapsedGroupsSaveFailedWithError', { error: friendlyError(error) }));
      }
    },
    [showError],
  );

  const setCollapsed = useCallback(
    (set: Set<string>) => {
      setCollapsedState(set);
      void saveCollapsed(set);
    },
    [saveCollapsed],
  );

  // Loads at mount.
  useEffect(() => {
    if (local('collapsedGroups') === null && local('proxyNodesFirstVisit') === null) setLocal('proxyNodesFirstVisit', 'false');
    (async () => {
      try {
        if (has('getFavoriteNodes')) {
          const reply = await callMember('getFavoriteNodes');
          if (isRecord(reply) && reply.success && Array.isArray(reply.nodes)) {
            setFavouritesState(new Set(reply.nodes.filter((x: unknown) => typeof x === 'string')));
          }
        }
      } catch {
        setFavouritesState(new Set(localList('favoriteNodes') ?? []));
      }
      r.current.favouritesLoaded = true;
    })();
    (async () => {
      try {
        if (has('getCollapsedGroups')) {
          const reply = await callMember('getCollapsedGroups');
          if (isRecord(reply) && reply.success && Array.isArray(reply.groups)) {
            const names = reply.groups.filter((x: unknown) => typeof x === 'string' && x.trim());
            setCollapsedState(new Set(names));
            setLocal('collapsedGroups', JSON.stringify(names));
          } else if (isRecord(reply) && reply.success === false) {
            showError(
              t('nodes.collapsedGroupsLoadFailedWithError', { error: friendlyError(errorOf(reply), t('nodes.collapsedGroupsLoadFailed')) }),
            );
          }
        }
      } catch (error) {
        showError(t('nodes.collapsedGroupsLoadFailedWithError', { error: friendlyError(error) }));
      }
      r.current.collapsedLoaded = true;
    })();
    (async () => {
      try {
        if (!has('getSetting')) return;
        const l = await callMember('getSetting', 'proxyGroupsLayoutMode', 'single');
        if (isRecord(l) && l.success) setLayoutState(l.value === 'double' ? 'double' : 'single');
      } catch {
        // the local value stays
      }
      try {
        const s = await callMember('getSetting', 'nodesSortMode', r.current.sortMode);
        if (isRecord(s) && s.success) setSortState(s.value === 'latency' ? 'latency' : 'default');
      } catch {
        setSortState(local('nodesSortMode') === 'latency' ? 'latency' : 'default');
      }
    })();
    return () => {
      void saveCollapsed(r.current.collapsed);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // First visit: with no stored list after the back end's answer, every group starts
  // collapsed.
  const [collapsedReady, setCollapsedReady] = useState(false);
  useEffect(() => {
    const timer = setInterval(() => {
      if (r.current.collapsedLoaded) {
        setCollapsedReady(true);
        clearInterval(timer);
      }
    }, 20);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    if (!collapsedReady || !loaded || groups.length === 0 || r.current.firstVisitDone) return;
    r.current.firstVisitDone = true;
    if (local('collapsedGroups') === null) setCollapsed(new Set(groups.map((g) => g.name)));
  }, [collapsedReady, loaded, groups, setCollapsed]);

  // Re-read favourites after every load.
  useEffect(() => {
    const onLoaded = () => {
      const list = localList('favoriteNodes');
      if (list) setFavourites(new Set(list));
    };
    window.addEventListener('quorvi-proxy-groups-loaded', onLoaded);
    return () => window.removeEventListener('quorvi-proxy-groups-loaded', onLoaded);
  }, [setFavourites]);

  const saveMode = async <T extends string>(
    key: string,
    value: T,
    previous: T,
    set: (v: T) => void,
    failKey: string,
    failWithErrorKey: string,
  ) => {
    set(value);
    const stored = setLocal(key, value);
    if (!has('setSetting')) {
      if (!stored) {
        set(previous);
        showError(t(failWithErrorKey, { error: 'localStorage' }));
      }
      return;
    }
    try {
      const reply = await callMember('setSetting', key, value);
      if (isRecord(reply) && reply.success === false) {
        set(previous);
        setLocal(key, previous);
        showError(friendlyError(errorOf(reply), t(failKey)));
      }
    } catch (error) {
      set(previous);
      setLocal(key, previous);
      showError(t(failWithErrorKey, { error: friendlyError(error) }));
    }
  };

  return {
    favourites,
    toggleFavourite,
    collapsed,
    toggleCollapsed: (name: string) => {
      const next = new Set(collapsed);
      if (next.has(name)) next.delete(name);
      else next.add(name);
      setCollapsed(next);
    },
    setCollapsed,
    layout,
    setLayout: (v: Layout) =>
      void saveMode('proxyGroupsLayoutMode', v, layout, setLayoutState, 'nodes.layoutModeSaveFailed', 'nodes.layoutModeSaveFailedWithError'),
    sortMode,
    setSortMode: (v: SortMode) =>
      void saveMode('nodesSortMode', v, sortMode, setSortState, 'nodes.sortModeSaveFailed', 'nodes.sortModeSaveFailedWithError'),
  };
}
