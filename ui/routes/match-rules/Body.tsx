'use client';
// The /match-rules page: the running core's rules in a virtualised list, with search and
// switching single rules off and on at run time.
import { Loader2, RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { List, type RowComponentProps } from 'react-window';
import { Card, ErrorLine, PageHeading, SearchField, Toggle, usePageReloadEvents } from '../../components/pages-data/Kit';
import { Button } from '../../components/ui/button';
import { AppDataCache, CACHE_KEYS } from '../../lib/app-data-cache';
import { writeMatchRules } from '../../lib/app-data-preload';
import { createCoreApi } from '../../lib/core-api';
import { takeEarlyRulesRead } from './early-read';
import { showNotice } from '../../lib/notice';
import {
  applyOverrides,
  friendlyRuleError,
  hasSwitch,
  isDisabled,
  type OverrideMemory,
  type Rule,
  rulesOf,
  searchRules,
  withFlag,
} from './logic';

const KEY = CACHE_KEYS.matchRules;
const writeCache = (rules: Rule[]) => writeMatchRules(rules);
const overrides: OverrideMemory = new Map();
const memory: { rules: Rule[]; loaded: boolean; filled: boolean } = { rules: [], loaded: false, filled: false };

function fill() {
  if (memory.filled) return;
  memory.filled = true;
  if (AppDataCache.has(KEY)) {
    const cached = AppDataCache.read<unknown>(KEY, []);
    memory.rules = Array.isArray(cached) ? (cached as Rule[]) : [];
  }
}

function useWindowHeight() {
  const [height, setHeight] = useState(() => (typeof window === 'undefined' ? 800 : window.innerHeight));
  useEffect(() => {
    const onResize = () => setHeight(window.innerHeight);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return height;
}

interface RowProps {
  rules: Rule[];
  toggling: Set<number>;
  onToggle: (rule: Rule) => void;
  t: (key: string, values?: Record<string, unknown>) => string;
}

function RuleRow({ index, style, ariaAttributes, rules, toggling, onToggle, t }: RowComponentProps<RowProps>) {
  const rule = rules[index];
  if (!rule) return null;
  const disabled = isDisabled(rule);
  const busy = toggling.has(rule.index);
  return (
    <div style={style} {...ariaAttributes} data-rule-index={rule.index} className="px-1 py-[6px]">
      <div className="flex h-full items-center gap-3 rounded-[var(--radius-item)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] px-4">
        {hasSwitch(rule) ? (
          <Toggle
            data-rule-switch={rule.index}
            checked={!disabled}
            busy={busy}
            title={disabled ? t('matchRules.ruleEnabled', { rule: rule.payload ?? '' }) : t('matchRules.ruleDisabled', { rule: rule.payload ?? '' })}
            onChange={() => {
              if (!busy) onToggle(rule);
            }}
          />
        ) : null}
        <div className="min-w-0 flex-1">
          <div data-rule-payload="" className={`truncate font-medium ${disabled ? 'text-[hsl(var(--muted-foreground))] line-through' : ''}`}>
            {String(rule.payload ?? '')}
          </div>
          <div className="mt-1 flex items-center gap-1 text-xs">
            <span className="rounded-full bg-slate-500/10 px-2">{String(rule.type ?? '')}</span>
            <span>→</span>
            <span className="rounded-full bg-[rgba(var(--theme-color-rgb),0.12)] px-2">{String(rule.proxy ?? '')}</span>
          </div>
        </div>
        <span className="text-xs text-[hsl(var(--muted-foreground))]">#{rule.index}</span>
      </div>
    </div>
  );
}

export default function MatchRulesBody() {
  const { t } = useTranslation();
  fill();
  const [rules, setRules] = useState<Rule[]>(memory.rules);
  const [loading, setLoading] = useState(false);
  const [search, setSearch] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [toggleError, setToggleError] = useState<string | null>(null);
  const [toggling, setToggling] = useState<Set<number>>(new Set());
  const rulesRef = useRef(rules);
  const height = useWindowHeight();

  const show = useCallback((next: Rule[]) => {
    memory.rules = next;
    memory.loaded = true;
    rulesRef.current = next;
    setRules(next);
  }, []);

  // `first`: the load of a newly mounted page, which may take the route's early read.
  const load = useCallback(async (first = false) => {
    if (rulesRef.current.length === 0 && !memory.loaded && !AppDataCache.has(KEY)) setLoading(true);
    setError(null);
    try {
      // The route may have started this read already; a failed one is made again.
      const early = first ? takeEarlyRulesRead() : null;
      const reply = (early ? await early.catch(() => null) : null) ?? (await createCoreApi().matchRules());
      const next = applyOverrides(rulesOf(reply), overrides);
      // Shown first, so the cache's announcement finds the list already shown.
      show(next);
      writeCache(next);
    } catch (e) {
      setError(t('matchRules.fetchError', { error: friendlyRuleError(e, t) }));
      if (rulesRef.current.length === 0 && !memory.loaded) show([]);
    } finally {
      setLoading(false);
    }
  }, [show, t]);

  useEffect(() => {
    void load(true);
    return AppDataCache.subscribe(KEY, () => {
      if (!AppDataCache.has(KEY)) return;
      const value = AppDataCache.read<unknown>(KEY, []);
      if (value !== rulesRef.current) {
        const next = Array.isArray(value) ? (value as Rule[]) : [];
        rulesRef.current = next;
        memory.rules = next;
        setRules(next);
      }
      setLoading(false);
    });
  }, [load]);
  usePageReloadEvents(() => void load());

  const toggle = useCallback(
    async (rule: Rule) => {
      const index = rule.index;
      const next = !isDisabled(rule);
      const hadPrevious = overrides.has(index);
      const previous = overrides.get(index);
      setToggleError(null);
      setToggling((s) => new Set(s).add(index));
      overrides.set(index, next);
      const optimistic = withFlag(rulesRef.current, index, next);
      writeCache(optimistic);
      show(optimistic);
      try {
        await createCoreApi().toggleRuleDisabled({ [String(index)]: next });
        const payload = String(rule.payload ?? '');
        showNotice({ message: next ? t('matchRules.ruleDisabled', { rule: payload }) : t('matchRules.ruleEnabled', { rule: payload }), type: 'success' });
        void load();
      } catch (e) {
        if (hadPrevious) overrides.set(index, previous as boolean);
        else overrides.delete(index);
        const restored = withFlag(rulesRef.current, index, !next);
        writeCache(restored);
        show(restored);
        const message = t('matchRules.toggleError', { error: friendlyRuleError(e, t) });
        setToggleError(message);
        showNotice({ message, type: 'error' });
      } finally {
        setToggling((s) => {
          const n = new Set(s);
          n.delete(index);
          return n;
        });
      }
    },
    [load, show, t],
  );

  const shown = useMemo(() => searchRules(rules, search), [rules, search]);
  // Marks the first rows drawn after the page mounted (read by the benchmark).
  const marked = useRef(false);
  useEffect(() => {
    if (marked.current || shown.length === 0) return;
    marked.current = true;
    performance.mark('quorvi-rules-first-rows');
  }, [shown]);
  const listHeight = Math.max(200, height - 280);
  const rowProps = useMemo(() => ({ rules: shown, toggling, onToggle: (r: Rule) => void toggle(r), t }), [shown, toggling, toggle, t]);

  return (
    <div data-page="match-rules">
      <PageHeading title={t('matchRules.title')} subtitle={t('matchRules.subtitle')}>
        <Button variant="outline" size="sm" data-action="refresh" title={t('matchRules.refreshTitle')} onClick={() => void load()}>
          <RefreshCw className="h-4 w-4" />
          {t('matchRules.refresh')}
        </Button>
      </PageHeading>
      <div className="mb-3 flex">
        <SearchField name="rules" value={search} onChange={setSearch} placeholder={t('matchRules.searchPlaceholder')} />
      </div>
      <ErrorLine text={toggleError} />
      {error ? (
        <Card data-rules-error="" className="space-y-3 text-center">
          <p className="text-sm text-red-600">{error}</p>
          <Button size="sm" variant="outline" onClick={() => void load()}>
            {t('matchRules.retry')}
          </Button>
        </Card>
      ) : loading ? (
        <div className="flex items-center justify-center" style={{ height: listHeight }} aria-busy="true">
          <Loader2 className="h-5 w-5 animate-spin" />
        </div>
      ) : shown.length === 0 ? (
        <div data-rules-empty="" className="flex items-center justify-center text-sm text-[hsl(var(--muted-foreground))]" style={{ height: listHeight }}>
          {search ? t('matchRules.noMatchingRules') : t('matchRules.noRules')}
        </div>
      ) : (
        <List data-rules-list="" style={{ height: listHeight, paddingTop: 12, paddingBottom: 12 }} rowComponent={RuleRow} rowCount={shown.length} rowHeight={85} rowProps={rowProps} />
      )}
      <div data-rules-footer="" className="mt-3 text-xs text-[hsl(var(--muted-foreground))]">
        {t('matchRules.totalRules', { count: shown.length })}
        {search ? t('matchRules.filtered', { total: rules.length }) : ''}
      </div>
    </div>
  );
}
