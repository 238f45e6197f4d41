'use client';
// A text field with line numbers, colouring and search: an invisible-text textarea laid
// over a coloured copy of the text, a layer of match marks and a gutter.
import { ChevronDown, ChevronUp, X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  escapeHtml,
  findMatches,
  gutterWidth,
  highlightText,
  lineAndColumn,
  replaceAllLiteral,
  replaceAt,
  scrollFor,
  type Language,
} from './highlight';

const FONT = "'JetBrains Mono', 'Cascadia Code', Consolas, 'SF Mono', Menlo, monospace";
const LAYER: React.CSSProperties = {
  fontFamily: FONT,
  fontSize: 13,
  lineHeight: '20px',
  tabSize: 2,
  whiteSpace: 'pre',
  padding: 12,
  margin: 0,
};

const COLOURS = `
.cv-comment{color:#6b7280;font-style:italic}.cv-key{color:#0284c7}.cv-string{color:#059669}
.cv-number{color:#d97706}.cv-keyword{color:#7c3aed;font-weight:500}.cv-boolean{color:#ea580c}
.cv-punctuation{color:#6b7280}.cv-anchor{color:#db2777}.cv-function{color:#2563eb}
.cv-rule{color:#007C89;font-weight:500}
.dark .cv-comment{color:#9ca3af}.dark .cv-key{color:#7dd3fc}.dark .cv-string{color:#6ee7b7}
.dark .cv-number{color:#fcd34d}.dark .cv-keyword{color:#c4b5fd}.dark .cv-boolean{color:#fdba74}
.dark .cv-punctuation{color:#9ca3af}.dark .cv-anchor{color:#f9a8d4}.dark .cv-function{color:#93c5fd}
.dark .cv-rule{color:#5ED3D0}
.cv-mark{background:rgba(251,191,36,.35);color:transparent;border-radius:2px}
.cv-mark-current{background:rgba(249,115,22,.55);outline:1px solid #ea580c;color:transparent;border-radius:2px}`;

export interface CodeViewProps {
  value: string;
  onChange?: (value: string) => void;
  language?: Language;
  placeholder?: string;
  readOnly?: boolean;
  className?: string;
  autoFocus?: boolean;
  style?: React.CSSProperties;
}

export function CodeView({ value, onChange, language = 'plain', placeholder, readOnly, className, autoFocus, style }: CodeViewProps) {
  const { t, i18n } = useTranslation();
  const text = (key: string, fallback: string) => (i18n.exists(`codeEditor.${key}`) ? t(`codeEditor.${key}`) : fallback);
  const field = useRef<HTMLTextAreaElement>(null);
  const colour = useRef<HTMLPreElement>(null);
  const marks = useRef<HTMLPreElement>(null);
  const gutter = useRef<HTMLDivElement>(null);
  const searchInput = useRef<HTMLInputElement>(null);
  const [bar, setBar] = useState<null | { replace: boolean }>(null);
  const [query, setQuery] = useState('');
  const [replacement, setReplacement] = useState('');
  const [matchCase, setMatchCase] = useState(false);
  const [index, setIndex] = useState(0);

  const html = useMemo(() => highlightText(value, language), [value, language]);
  const lineCount = useMemo(() => value.split('\n').length, [value]);
  const matches = useMemo(() => (bar ? findMatches(value, query, matchCase) : []), [bar, value, query, matchCase]);
  const current = matches.length ? Math.min(index, matches.length - 1) : 0;

  useEffect(() => setIndex(0), [query, matchCase]);
  useEffect(() => {
    if (autoFocus) field.current?.focus();
  }, [autoFocus]);

  const markHtml = useMemo(() => {
    if (!matches.length) return '';
    let out = '';
    let last = 0;
    matches.forEach((m, i) => {
      out += escapeHtml(value.slice(last, m.start));
      out += `<span class="${i === current ? 'cv-mark-current' : 'cv-mark'}">${escapeHtml(value.slice(m.start, m.end))}</span>`;
      last = m.end;
    });
    return out + escapeHtml(value.slice(last));
  }, [matches, current, value]);

  const sync = () => {
    const el = field.current;
    if (!el) return;
    const transform = `translate(${-el.scrollLeft}px, ${-el.scrollTop}px)`;
    if (colour.current) colour.current.style.transform = transform;
    if (marks.current) marks.current.style.transform = transform;
    if (gutter.current) gutter.current.style.transform = `translateY(${-el.scrollTop}px)`;
  };

  const goTo = (i: number) => {
    if (!matches.length) return;
    const n = ((i % matches.length) + matches.length) % matches.length;
    setIndex(n);
    const el = field.current;
    if (!el) return;
    const { line, column } = lineAndColumn(value, matches[n].start);
    const to = scrollFor(line, column, { top: el.scrollTop, left: el.scrollLeft, height: el.clientHeight, width: el.clientWidth });
    if (to.top !== undefined) el.scrollTop = to.top;
    if (to.left !== undefined) el.scrollLeft = to.left;
    sync();
  };

  const openBar = (replace: boolean) => {
    const el = field.current;
    const selected = el ? el.value.slice(el.selectionStart, el.selectionEnd) : '';
    if (selected && !selected.includes('\n')) setQuery(selected);
    setBar({ replace: replace && !readOnly });
    setTimeout(() => {
      searchInput.current?.focus();
      searchInput.current?.select();
    }, 0);
  };

  const onFieldKey = (event: React.KeyboardEvent<HTMLTextAreaElement>) => {
    const mod = event.ctrlKey || event.metaKey;
    if (mod && (event.key === 'f' || event.key === 'F')) {
      event.preventDefault();
      openBar(false);
    } else if (mod && (event.key === 'h' || event.key === 'H')) {
      event.preventDefault();
      openBar(true);
    } else if (event.key === 'Tab' && !readOnly && !mod && !event.altKey) {
      event.preventDefault();
      const el = event.currentTarget;
      const { selectionStart: a, selectionEnd: b } = el;
      const next = value.slice(0, a) + '  ' + value.slice(b);
      onChange?.(next);
      requestAnimationFrame(() => {
        el.selectionStart = el.selectionEnd = a + 2;
      });
    }
  };

  const onSearchKey = (event: React.KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      goTo(event.shiftKey ? current - 1 : current + 1);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      setBar(null);
      field.current?.focus();
    }
  };

  const replaceOne = () => {
    if (readOnly || !matches.length) return;
    onChange?.(replaceAt(value, matches[current], replacement));
  };
  const replaceEvery = () => {
    if (readOnly || !matches.length || !query) return;
    onChange?.(replaceAllLiteral(value, query, replacement, matchCase));
    setIndex(0);
  };

  const width = gutterWidth(lineCount);
  return (
    <div className={`relative overflow-hidden rounded-[16px] border border-black/10 bg-white/80 dark:border-white/10 dark:bg-black/30 ${className ?? ''}`} style={style} data-code-view="">
      <style>{COLOURS}</style>
      <div className="absolute inset-y-0 left-0 overflow-hidden border-r border-black/5 bg-black/[0.03] text-right text-xs opacity-60" style={{ width }}>
        <div ref={gutter} style={{ ...LAYER, paddingRight: 8, paddingLeft: 0 }}>
          {Array.from({ length: lineCount }, (_, i) => i + 1).join('\n')}
        </div>
      </div>
      <div className="absolute inset-y-0 right-0 overflow-hidden" style={{ left: width }}>
        <pre ref={colour} aria-hidden="true" style={LAYER} className="pointer-events-none absolute left-0 top-0" dangerouslySetInnerHTML={{ __html: html + '\n' }} />
        <pre ref={marks} aria-hidden="true" style={{ ...LAYER, color: 'transparent' }} className="pointer-events-none absolute left-0 top-0" dangerouslySetInnerHTML={{ __html: markHtml }} />
        <textarea
          ref={field}
          value={value}
          readOnly={readOnly}
          placeholder={placeholder}
          spellCheck={false}
          wrap="off"
          data-code-field=""
          onChange={(e) => onChange?.(e.target.value)}
          onScroll={sync}
          onKeyDown={onFieldKey}
          className="absolute inset-0 h-full w-full resize-none bg-transparent outline-none"
          style={{ ...LAYER, color: 'transparent', caretColor: 'currentColor', overflow: 'auto' }}
        />
      </div>
      {bar ? (
        <div className="absolute right-3 top-3 z-10 flex flex-col gap-2 rounded-xl bg-[hsl(var(--popover))] p-2 text-xs shadow-lg" data-search-bar="">
          <div className="flex items-center gap-1">
            <input ref={searchInput} value={query} onChange={(e) => setQuery(e.target.value)} onKeyDown={onSearchKey} placeholder={text('searchPlaceholder', '搜索')} className="h-7 w-44 rounded-md border border-black/10 bg-transparent px-2" data-search-input="" />
            {query ? <span className="min-w-12 text-center opacity-70" data-search-count="">{matches.length ? current + 1 : 0}/{matches.length}</span> : null}
            <button type="button" title={text('caseSensitive', '区分大小写')} className={`h-7 rounded-md px-2 ${matchCase ? 'bg-accent-blue text-white' : 'hover:bg-black/5'}`} onClick={() => setMatchCase(!matchCase)}>Aa</button>
            <button type="button" title={text('prevMatch', '上一个')} disabled={!matches.length} className="h-7 rounded-md px-1 disabled:opacity-40" onClick={() => goTo(current - 1)}><ChevronUp size={14} /></button>
            <button type="button" title={text('nextMatch', '下一个')} disabled={!matches.length} className="h-7 rounded-md px-1 disabled:opacity-40" onClick={() => goTo(current + 1)}><ChevronDown size={14} /></button>
            <button type="button" title={text('close', '关闭')} className="h-7 rounded-md px-1" onClick={() => { setBar(null); field.current?.focus(); }}><X size={14} /></button>
          </div>
          {bar.replace && !readOnly ? (
            <div className="flex items-center gap-1">
              <input value={replacement} onChange={(e) => setReplacement(e.target.value)} onKeyDown={onSearchKey} placeholder={text('replacePlaceholder', '替换为')} className="h-7 w-44 rounded-md border border-black/10 bg-transparent px-2" />
              <button type="button" disabled={!matches.length} className="h-7 rounded-md px-2 hover:bg-black/5 disabled:opacity-40" onClick={replaceOne}>{text('replace', '替换')}</button>
              <button type="button" disabled={!matches.length} className="h-7 rounded-md px-2 hover:bg-black/5 disabled:opacity-40" onClick={replaceEvery}>{text('replaceAll', '全部替换')}</button>
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
