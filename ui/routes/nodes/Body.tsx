'use client';
// The proxy groups page: the mode tabs, the toolbar, every group with its nodes, delay
// tests, favourites and the footer.
import {
  ChevronDown,
  ChevronUp,
  Columns2,
  Heart,
  List,
  MoreHorizontal,
  RefreshCw,
  Rows3,
  Search,
  Star,
  X,
  Zap,
} from 'lucide-react';
import { useRouter } from 'next/navigation';
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { useTranslation } from 'react-i18next';
import { Grid, type CellComponentProps } from 'react-window';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';
import { endpoint } from '../../lib/endpoints';
import type { Mode, NodeView, ProxyGroupView } from './loading';
import { usePreferences } from './usePreferences';
import { useProxyGroups, type ProxyGroupsState } from './useProxyGroups';
import { columnCount, delayColour, emojiMarkup, emojiTextOnFailure, filterGroups, gridClass, iconIsImage, sortNodes, type Layout } from './view';

const VIRTUAL_THRESHOLD = 100;
const ROW_HEIGHT = 90;
const MAX_GRID_HEIGHT = 600;

function EmojiName({ name, className }: { name: string; className?: string }) {
  const html = useMemo(() => emojiMarkup(name, endpoint('emojiBase')), [name]);
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => (ref.current ? emojiTextOnFailure(ref.current) : undefined), [html]);
  return <span ref={ref} className={className} title={name} dangerouslySetInnerHTML={{ __html: html }} />;
}

const BADGE = { green: 'text-emerald-600', yellow: 'text-amber-500', red: 'text-red-500' };

interface NodeCardProps {
  group: ProxyGroupView;
  node: NodeView;
  state: ProxyGroupsState;
  favourite: boolean;
  onFavourite: (name: string) => void;
}

function NodeCard({ group, node, state, favourite, onFavourite }: NodeCardProps) {
  const { t } = useTranslation();
  const testing = state.pending.has(node.name);
  const current = group.now === node.name;
  return (
    <div
      role="button"
      tabIndex={0}
      data-node-card={node.name}
      data-group={group.name}
      data-current={current ? 'true' : 'false'}
      onClick={() => state.selectNode(group.name, node.name)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') state.selectNode(group.name, node.name);
      }}
      className={`flex h-[78px] cursor-pointer flex-col justify-between rounded-[var(--radius-nested)] border p-2 text-sm transition ${
        current ? 'node-selected border-accent-blue' : 'border-[hsl(var(--border))] bg-[hsl(var(--card))] hover:bg-black/5'
      }`}
    >
      <EmojiName name={node.name} className="truncate font-medium" />
      <div className="flex items-center justify-between gap-1 text-xs text-[hsl(var(--muted-foreground))]">
        <span className="truncate">{node.type}</span>
        <span className="flex items-center gap-1">
          {testing ? (
            <RefreshCw size={12} className="animate-spin" data-delay-spinner="" aria-label={t('nodes.testLatency')} />
          ) : typeof node.delay === 'number' ? (
            <span data-delay="" className={BADGE[delayColour(node.delay)]}>
              {node.delay === 0 ? t('nodes.timeout') : `${node.delay}ms`}
            </span>
          ) : null}
          <button
            type="button"
            data-test-node={node.name}
            title={t('nodes.testLatency')}
            onClick={(e) => {
              e.stopPropagation();
              void state.testNode(node.name);
            }}
          >
            <Zap size={12} />
          </button>
          <button
            type="button"
            data-favourite={node.name}
            title={favourite ? t('nodes.removeFromFavorite') : t('nodes.addToFavorite')}
            onClick={(e) => {
              e.stopPropagation();
              onFavourite(node.name);
            }}
          >
            <Star size={12} className={favourite ? 'fill-yellow-400 text-yellow-400' : ''} />
          </button>
        </span>
      </div>
    </div>
  );
}

interface CellData {
  group: ProxyGroupView;
  nodes: NodeView[];
  columns: number;
  state: ProxyGroupsState;
  favourites: Set<string>;
  onFavourite: (name: string) => void;
}

function Cell({ columnIndex, rowIndex, style, group, nodes, columns, state, favourites, onFavourite }: CellComponentProps<CellData>) {
  const node = nodes[rowIndex * columns + columnIndex];
  if (!node) return null;
  return (
    <div style={{ ...style, padding: 6 } as CSSProperties}>
      <NodeCard group={group} node={node} state={state} favourite={favourites.has(node.name)} onFavourite={onFavourite} />
    </div>
  );
}

function GroupPanel({
  group,
  state,
  layout,
  collapsed,
  onToggle,
  favourites,
  onFavourite,
  sortMode,
}: {
  group: ProxyGroupView;
  state: ProxyGroupsState;
  layout: Layout;
  collapsed: boolean;
  onToggle: () => void;
  favourites: Set<string>;
  onFavourite: (name: string) => void;
  sortMode: 'default' | 'latency';
}) {
  const { t } = useTranslation();
  const nodes = sortNodes(group.nodes, sortMode);
  const count = columnCount(nodes, layout);
  const icon = group.icon ?? '';
  return (
    <section data-group-panel={group.name} className="rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4">
      <div role="button" tabIndex={0} data-group-header={group.name} onClick={onToggle} className="flex cursor-pointer items-center gap-3">
        <div className="flex h-9 w-9 items-center justify-center overflow-hidden rounded-[10px] bg-black/5 text-sm dark:bg-white/10">
          {icon && iconIsImage(icon) ? <img src={icon} alt="" className="h-7 w-7 object-contain" /> : icon ? Array.from(icon).slice(0, 2).join('') : null}
        </div>
        <div className="min-w-0 flex-1">
          <h2 className="truncate font-semibold" data-group-name="">
            {group.name}
          </h2>
          <div className="flex gap-1 text-xs text-[hsl(var(--muted-foreground))]" data-group-summary="">
            <span>{group.type.toUpperCase()}</span>
            <span>·</span>
            {group.now ? <EmojiName name={group.now} /> : <span>-</span>}
          </div>
        </div>
        <button
          type="button"
          data-test-group={group.name}
          title={t('nodes.testGroup')}
          disabled={state.underTest.has(group.name)}
          onClick={(e) => {
            e.stopPropagation();
            void state.testGroup(group.name);
          }}
          className="rounded-full p-2 hover:bg-black/5 disabled:opacity-40"
        >
          <Zap size={16} className={state.underTest.has(group.name) ? 'animate-pulse' : ''} />
        </button>
        <button type="button" title={collapsed ? t('nodes.expand') : t('nodes.collapse')} className="rounded-full p-2">
          {collapsed ? <ChevronDown size={16} /> : <ChevronUp size={16} />}
        </button>
      </div>
      {collapsed ? null : nodes.length > VIRTUAL_THRESHOLD ? (
        <div data-virtual-grid="" className="mt-3">
          <Grid
            cellComponent={Cell}
            cellProps={{ group, nodes, columns: Math.min(6, Math.max(1, count)), state, favourites, onFavourite }}
            columnCount={Math.min(6, Math.max(1, count))}
            columnWidth={`${100 / Math.min(6, Math.max(1, count))}%`}
            rowCount={Math.ceil(nodes.length / Math.min(6, Math.max(1, count)))}
            rowHeight={ROW_HEIGHT}
            overscanCount={2}
            style={{ height: Math.min(ROW_HEIGHT * Math.ceil(nodes.length / Math.min(6, Math.max(1, count))), MAX_GRID_HEIGHT) }}
          />
        </div>
      ) : (
        <div className={`mt-3 grid gap-3 ${gridClass(count, layout)}`}>
          {nodes.map((node) => (
            <NodeCard key={node.name} group={group} node={node} state={state} favourite={favourites.has(node.name)} onFavourite={onFavourite} />
          ))}
        </div>
      )}
    </section>
  );
}

const MODE_DOT: Record<Mode, string> = { rule: 'bg-info', global: 'bg-violet-500', direct: 'bg-emerald-500' };

export default function NodesBody() {
  const { t } = useTranslation();
  const router = useRouter();
  const state = useProxyGroups();
  const prefs = usePreferences(state.groups, state.loaded, state.showError, state.showSuccess);
  const [search, setSearch] = useState('');
  const [view, setView] = useState<'all' | 'favorites'>('all');
  const [menuOpen, setMenuOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  const shown = filterGroups(state.shownGroups, search, view, prefs.favourites);
  const modeMembers = state.shownGroups.reduce((n, g) => n + g.nodes.length, 0);
  const shownMembers = shown.reduce((n, g) => n + g.nodes.length, 0);
  const anyCollapsed = state.shownGroups.some((g) => prefs.collapsed.has(g.name));

  // While a configuration change is pending, clicks and keys inside the page are held.
  useEffect(() => {
    const el = root.current;
    if (!el || !state.refreshing) return;
    const swallow = (e: Event) => {
      if ((e.target as HTMLElement)?.closest?.('[data-check-connection]')) return;
      if (e instanceof KeyboardEvent && e.key !== 'Enter' && e.key !== ' ') return;
      e.stopPropagation();
      e.preventDefault();
    };
    el.addEventListener('click', swallow, true);
    el.addEventListener('keydown', swallow, true);
    return () => {
      el.removeEventListener('click', swallow, true);
      el.removeEventListener('keydown', swallow, true);
    };
  }, [state.refreshing]);

  const modeTabs = (
    <div role="tablist" data-mode-tabs="" className="flex gap-1 rounded-[12px] bg-black/5 p-1 dark:bg-white/10">
      {(['rule', 'global', 'direct'] as const).map((m) => (
        <button
          key={m}
          role="tab"
          type="button"
          data-mode-tab={m}
          aria-selected={state.mode === m}
          disabled={state.switching}
          onClick={() => void state.switchMode(m)}
          className={`rounded-[10px] px-3 py-1.5 text-sm ${state.mode === m ? 'bg-accent-blue text-white shadow' : ''}`}
        >
          {t(`nodes.${m}Mode`)}
        </button>
      ))}
    </div>
  );

  const banner = state.banners.error ? (
    <div data-nodes-banner="error" className="mb-3 rounded-[12px] bg-red-500/15 px-3 py-2 text-sm text-red-700">
      {state.banners.error}
    </div>
  ) : state.banners.success ? (
    <div data-nodes-banner="success" className="mb-3 rounded-[12px] bg-emerald-500/15 px-3 py-2 text-sm text-emerald-700">
      {state.banners.success}
    </div>
  ) : null;

  let content;
  if (state.running === false) {
    content = (
      <div data-not-running="" className="flex flex-col items-center gap-3 rounded-[var(--radius-card)] bg-[hsl(var(--card))] p-10 text-center">
        <h2 className="text-lg font-semibold">{t('nodes.mihomoNotRunning')}</h2>
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('nodes.mihomoNotRunningDesc')}</p>
        <button type="button" data-check-connection="" onClick={() => state.request(true)} className="rounded-[12px] bg-accent-blue px-4 py-2 text-sm text-white">
          {t('nodes.checkConnection')}
        </button>
      </div>
    );
  } else if (state.mode === 'direct') {
    content = (
      <div data-direct-mode="" className="flex flex-col items-center gap-2 rounded-[var(--radius-card)] bg-[hsl(var(--card))] p-10 text-center">
        <h2 className="text-lg font-semibold">{t('nodes.directModeEnabled')}</h2>
        <p className="text-sm">{t('nodes.directModeDesc')}</p>
        <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('nodes.directModeNote')}</p>
      </div>
    );
  } else if ((state.loading && state.groups.length === 0 && !state.loaded) || (state.refreshing && state.loading)) {
    content = <RoutePlaceholder path="/nodes" />;
  } else {
    content = (
      <>
        <div data-toolbar="" className="mb-3 flex flex-wrap items-center gap-2 rounded-[var(--radius-card)] bg-[hsl(var(--card))] p-3">
          <div className="flex flex-1 items-center gap-2 rounded-[10px] bg-black/5 px-2 dark:bg-white/10">
            <Search size={14} />
            <input
              data-node-search=""
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              placeholder={t('nodes.searchPlaceholder')}
              className="h-9 flex-1 bg-transparent text-sm outline-none"
            />
            {search ? (
              <button type="button" onClick={() => setSearch('')}>
                <X size={14} />
              </button>
            ) : null}
          </div>
          <button type="button" data-view="all" title={t('nodes.allNodes')} aria-pressed={view === 'all'} onClick={() => setView('all')} className="rounded-[10px] p-2">
            <List size={16} />
          </button>
          <button type="button" data-view="favorites" title={t('nodes.favoriteNodes')} aria-pressed={view === 'favorites'} onClick={() => setView('favorites')} className="rounded-[10px] p-2">
            <Heart size={16} />
          </button>
          <button
            type="button"
            data-layout-button=""
            title={prefs.layout === 'single' ? t('nodes.switchToDoubleLayout') : t('nodes.switchToSingleLayout')}
            onClick={() => prefs.setLayout(prefs.layout === 'single' ? 'double' : 'single')}
            className="rounded-[10px] p-2"
          >
            {prefs.layout === 'single' ? <Columns2 size={16} /> : <Rows3 size={16} />}
          </button>
          <button type="button" data-refresh-list="" title={t('nodes.refreshList')} onClick={() => state.request(true)} className="rounded-[10px] p-2">
            <RefreshCw size={16} />
          </button>
          <div className="relative">
            <button type="button" data-options="" title={t('nodes.options')} onClick={() => setMenuOpen((o) => !o)} className="rounded-[10px] p-2">
              <MoreHorizontal size={16} />
            </button>
            {menuOpen ? (
              <div role="menu" data-options-menu="" className="absolute right-0 z-20 mt-1 w-60 rounded-[12px] bg-[hsl(var(--popover))] p-1 text-sm shadow-xl">
                <button
                  type="button"
                  role="menuitem"
                  data-menu="collapse-all"
                  onClick={() => {
                    setMenuOpen(false);
                    prefs.setCollapsed(anyCollapsed ? new Set() : new Set(shown.map((g) => g.name)));
                  }}
                  className="block w-full rounded-[8px] px-3 py-2 text-left hover:bg-black/5"
                >
                  {anyCollapsed ? t('nodes.expandAll') : t('nodes.collapseAll')}
                </button>
                <hr className="my-1 opacity-30" />
                {(['default', 'latency'] as const).map((m) => (
                  <button
                    key={m}
                    type="button"
                    role="menuitemradio"
                    aria-checked={prefs.sortMode === m}
                    data-menu={`sort-${m}`}
                    onClick={() => {
                      setMenuOpen(false);
                      prefs.setSortMode(m);
                    }}
                    className={`block w-full rounded-[8px] px-3 py-2 text-left hover:bg-black/5 ${prefs.sortMode === m ? 'text-accent-blue' : ''}`}
                  >
                    {prefs.sortMode === m ? '✓ ' : ''}
                    {m === 'default' ? t('nodes.defaultSort') : t('nodes.sortByLatency')}
                  </button>
                ))}
                <hr className="my-1 opacity-30" />
                <button
                  type="button"
                  role="menuitem"
                  data-menu="icon-settings"
                  onClick={() => router.push('/proxy-icon-settings')}
                  className="block w-full rounded-[8px] px-3 py-2 text-left hover:bg-black/5"
                >
                  {t('proxyIcon.iconSettings')}
                </button>
              </div>
            ) : null}
          </div>
        </div>
        {shown.length === 0 ? (
          state.switching || state.loading ? (
            <RoutePlaceholder path="/nodes" />
          ) : (
            <div data-no-matching="" className="p-8 text-center text-sm text-[hsl(var(--muted-foreground))]">
              {t('nodes.noMatchingNodes')}
            </div>
          )
        ) : (
          <div className={`grid gap-4 ${prefs.layout === 'double' ? 'xl:grid-cols-2' : 'grid-cols-1'}`} data-groups="">
            {shown.map((g) => (
              <GroupPanel
                key={g.name}
                group={g}
                state={state}
                layout={prefs.layout}
                collapsed={prefs.collapsed.has(g.name)}
                onToggle={() => prefs.toggleCollapsed(g.name)}
                favourites={prefs.favourites}
                onFavourite={prefs.toggleFavourite}
                sortMode={prefs.sortMode}
              />
            ))}
          </div>
        )}
      </>
    );
  }

  return (
    <div ref={root} data-nodes="" className="p-1">
      <div className="mb-4 flex flex-wrap items-start justify-between gap-3">
        <div>
          <h1 className="text-2xl font-semibold" data-nodes-title="">
            {t('nodes.title')}
          </h1>
          <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('nodes.subtitle')}</p>
        </div>
        {modeTabs}
      </div>
      {state.refreshing ? (
        <div data-refreshing="" className="mb-3 flex items-center gap-2 text-sm">
          {state.loading ? (
            t('common.loading')
          ) : (
            <>
              <span>{t('nodes.checkConnection')}</span>
              <button type="button" data-check-connection="" onClick={() => state.request(true)} className="rounded-[10px] bg-black/5 px-2 py-1">
                {t('nodes.checkConnection')}
              </button>
            </>
          )}
        </div>
      ) : null}
      {banner}
      {content}
      <footer data-nodes-footer="" className="mt-4 flex flex-wrap items-center gap-3 text-xs text-[hsl(var(--muted-foreground))]">
        <span className="flex items-center gap-1">
          <span className={`inline-block h-2 w-2 rounded-full ${MODE_DOT[state.mode]}`} />
          {t(`nodes.${state.mode}Mode`)}
        </span>
        {state.mode === 'direct' ? (
          <span data-footer-note="">{t('nodes.directModeNote2')}</span>
        ) : (
          <>
            <span>
              {t('nodes.total')} {modeMembers} {t('nodes.nodes')}
            </span>
            <span>
              {t('nodes.currentFilter')} {shownMembers} {t('nodes.nodes')}
            </span>
            <span>
              {t('nodes.favorite')} {prefs.favourites.size} {t('nodes.nodes')}
            </span>
            <span data-footer-current="">
              {t('nodes.currentNode')} {state.currentNode ?? '-'}
            </span>
          </>
        )}
      </footer>
    </div>
  );
}
