// Colouring of YAML (with the core's rule lines) and scripts, line by line with regular
// patterns only, as HTML for the layer under the transparent text field; plus the
// literal search and replace of the code view.
export const COLOUR_LIMIT = 400_000;
export const MATCH_LIMIT = 10_000;
export const LINE_HEIGHT = 20;
export const COLUMN_WIDTH = 7.8;

export type Language = 'plain' | 'yaml' | 'javascript';
export type TokenKind =
  | 'comment'
  | 'key'
  | 'string'
  | 'number'
  | 'keyword'
  | 'boolean'
  | 'punctuation'
  | 'anchor'
  | 'function'
  | 'rule';

const NEEDS_ESCAPE = /[&<>]/;
export function escapeHtml(text: string): string {
  if (!NEEDS_ESCAPE.test(text)) return text;
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

const span = (kind: TokenKind, text: string) => (text ? `<span class="cv-${kind}">${escapeHtml(text)}</span>` : '');
// Tokens made only of letters, digits and punctuation other than & < >.
const safeSpan = (kind: TokenKind, text: string) => `<span class="cv-${kind}">${text}</span>`;

// ------------------------------------------------------------------ YAML

export function yamlCommentStart(line: string): number {
  if (line.indexOf('#') < 0) return -1;
  let single = false;
  let double = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === "'" && !double) single = !single;
    else if (c === '"' && !single && line[i - 1] !== '\\') double = !double;
    else if (c === '#' && !single && !double && (i === 0 || line[i - 1] === ' ' || line[i - 1] === '\t')) return i;
  }
  return -1;
}

// The plain key runs to the first ":" that a blank or the line's end follows.
const YAML_KEY = /^(\s*)(-\s+)?("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^:#\s][^:]*(?::(?![\s]|$)[^:]*)*)(:)(?=\s|$)/;
const YAML_LIST = /^(\s*)(-)(?=\s|$)/;
const RULE_HEAD = /^(\s*)([A-Z][A-Z0-9-]*)(?=,)/;
const RULE_WORD = /^[A-Z][A-Z0-9-]*(?=,)/;
const YAML_VALUE =
  /("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')|\b(true|false|null)\b|(~)(?=\s|$)|(-?\b\d+(?:\.\d+)?\b)|([&*][\w-]+)/g;

function yamlValues(text: string): string {
  let out = '';
  let last = 0;
  YAML_VALUE.lastIndex = 0;
  for (let m = YAML_VALUE.exec(text); m; m = YAML_VALUE.exec(text)) {
    out += escapeHtml(text.slice(last, m.index));
    const kind: TokenKind = m[1] ? 'string' : m[2] || m[3] ? 'boolean' : m[4] ? 'number' : 'anchor';
    out += span(kind, m[0]);
    last = m.index + m[0].length;
  }
  return out + escapeHtml(text.slice(last));
}

const RULE_MARK = /[(),]/g;
const RULE_WORD_AT = /[A-Z][A-Z0-9-]*(?=,)/y;
function ruleRemainder(text: string): string {
  let out = '';
  let last = 0;
  RULE_MARK.lastIndex = 0;
  for (let m = RULE_MARK.exec(text); m; m = RULE_MARK.exec(text)) {
    out += escapeHtml(text.slice(last, m.index)) + safeSpan('punctuation', m[0]);
    last = m.index + 1;
    if (m[0] === '(') {
      RULE_WORD_AT.lastIndex = last;
      const word = RULE_WORD_AT.exec(text);
      if (word) {
        out += safeSpan('rule', word[0]);
        last += word[0].length;
        RULE_MARK.lastIndex = last;
      }
    }
  }
  return out + escapeHtml(text.slice(last));
}

export function highlightYamlLine(line: string): string {
  const hash = yamlCommentStart(line);
  const code = hash >= 0 ? line.slice(0, hash) : line;
  const comment = hash >= 0 ? span('comment', line.slice(hash)) : '';
  const key = code.indexOf(':') >= 0 ? YAML_KEY.exec(code) : null;
  if (key) {
    const [whole, indent, dash = '', name, colon] = key;
    const dashHtml = dash ? span('punctuation', '-') + escapeHtml(dash.slice(1)) : '';
    return escapeHtml(indent) + dashHtml + span('key', name) + span('punctuation', colon) + yamlValues(code.slice(whole.length)) + comment;
  }
  const item = YAML_LIST.exec(code);
  if (item) {
    const rest = code.slice(item[0].length);
    const head = RULE_HEAD.exec(rest);
    if (head) {
      return (
        escapeHtml(item[1]) +
        safeSpan('punctuation', '-') +
        head[1] +
        safeSpan('rule', head[2]) +
        ruleRemainder(rest.slice(head[0].length)) +
        comment
      );
    }
    return escapeHtml(item[1]) + span('punctuation', '-') + yamlValues(rest) + comment;
  }
  return yamlValues(code) + comment;
}

// ------------------------------------------------------------------ scripts

const JS_KEYWORDS =
  'function|return|if|else|for|while|do|switch|case|break|continue|const|let|var|new|typeof|instanceof|in|of|try|catch|finally|throw|class|extends|super|this|async|await|yield|delete|void|default|import|export|from';
// One pass over the whole script: at each place the first alternative that matches wins,
// so quoted text hides comment marks and comments hide quotes, and a block comment
// carries across lines by itself. Names start only at word boundaries, so a name that is
// no call costs one look-ahead, not one per letter. "&", "<" and ">" are escaped by the
// same pass.
const JS_ALL = new RegExp(
  [
    '(\\/\\*[\\s\\S]*?(?:\\*\\/|$(?![\\s\\S])))',
    '(\\/\\/[^\\n]*)',
    '("(?:[^"\\\\\\n]|\\\\.)*"|\'(?:[^\'\\\\\\n]|\\\\.)*\'|`(?:[^`\\\\\\n]|\\\\.)*`)',
    '\\b(' + JS_KEYWORDS + ')\\b(?![$])',
    '\\b(true|false|null|undefined|NaN)\\b(?![$])',
    '\\b(0x[0-9a-fA-F]+|\\d+(?:\\.\\d+)?(?:[eE][+-]?\\d+)?)\\b',
    '(?<![\\w$])([A-Za-z_$][\\w$]*)(?=[ \\t]*\\()',
    '([&<>])',
  ].join('|'),
  'g',
);
const ENTITY: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;' };

function scriptToken(whole: string, block?: string, line?: string, str?: string, kw?: string, constant?: string, num?: string, fn?: string, entity?: string): string {
  if (entity) return ENTITY[entity];
  if (block) return `<span class="cv-comment">${escapeHtml(block).replace(/\n/g, '</span>\n<span class="cv-comment">')}</span>`;
  if (line) return span('comment', line);
  if (str) return span('string', str);
  if (kw) return safeSpan('keyword', kw);
  if (constant) return safeSpan('boolean', constant);
  if (num) return safeSpan('number', num);
  if (fn) return safeSpan('function', fn);
  return whole;
}

export function highlightScript(text: string): string {
  return text.replace(JS_ALL, scriptToken as (substring: string, ...args: unknown[]) => string);
}

export function highlightScriptLines(lines: string[]): string[] {
  return highlightScript(lines.join('\n')).split('\n');
}

// The whole text as HTML; an empty line is a no-break space so that it keeps its height.
export function highlightText(text: string, language: Language): string {
  if (language === 'yaml' && text.length <= COLOUR_LIMIT) {
    return text
      .split('\n')
      .map((line) => (line === '' ? '\u00a0' : highlightYamlLine(line)))
      .join('\n');
  }
  return fillEmptyLines(language === 'plain' || text.length > COLOUR_LIMIT ? escapeHtml(text) : highlightScript(text));
}

// A plain newline pattern scans like indexOf; a multi-line "^$" pattern is far slower.
function fillEmptyLines(html: string): string {
  let out = html.replace(/\n(?=\n)/g, '\n\u00a0');
  if (out === '' || out.startsWith('\n')) out = '\u00a0' + out;
  if (out.endsWith('\n')) out += '\u00a0';
  return out;
}

// One HTML text per line, as highlightText draws them.
export function highlightLines(text: string, language: Language): string[] {
  const lines = text.split('\n');
  let html: string[];
  if (language === 'plain' || text.length > COLOUR_LIMIT) html = lines.map(escapeHtml);
  else if (language === 'yaml') html = lines.map(highlightYamlLine);
  else html = highlightScriptLines(lines);
  return html.map((h) => (h === '' ? '\u00a0' : h));
}

// ------------------------------------------------------------------ search

export interface Match {
  start: number;
  end: number;
}

const SEARCH_CHUNK = 65_536;

function findByPattern(text: string, query: string, caseSensitive: boolean, limit: number): Match[] {
  const out: Match[] = [];
  const pattern = new RegExp(escapeRegExp(query), caseSensitive ? 'g' : 'gi');
  for (let m = pattern.exec(text); m && out.length < limit; m = pattern.exec(text)) {
    out.push({ start: m.index, end: m.index + m[0].length });
  }
  return out;
}

// Literal, non-overlapping matches. Without match case the text is lower-cased a chunk at
// a time, so a search that fills its cap early never copies the rest of a large text.
export function findMatches(text: string, query: string, caseSensitive: boolean, limit = MATCH_LIMIT): Match[] {
  const out: Match[] = [];
  if (!query) return out;
  if (caseSensitive) {
    for (let at = text.indexOf(query); at >= 0 && out.length < limit; at = text.indexOf(query, at + query.length)) {
      out.push({ start: at, end: at + query.length });
    }
    return out;
  }
  const needle = query.toLowerCase();
  if (needle.length !== query.length) return findByPattern(text, query, false, limit);
  let from = 0;
  for (let base = 0; base < text.length && out.length < limit; base += SEARCH_CHUNK) {
    const end = Math.min(text.length, base + SEARCH_CHUNK + needle.length - 1);
    const hay = text.slice(base, end).toLowerCase();
    // Letters whose lower case has another length shift every offset: search by pattern.
    if (hay.length !== end - base) return findByPattern(text, query, false, limit);
    for (let at = hay.indexOf(needle, Math.max(0, from - base)); at >= 0 && at < SEARCH_CHUNK; at = hay.indexOf(needle, at + needle.length)) {
      out.push({ start: base + at, end: base + at + needle.length });
      from = base + at + needle.length;
      if (out.length >= limit) break;
    }
  }
  return out;
}

export function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export function replaceAllLiteral(text: string, query: string, replacement: string, caseSensitive: boolean): string {
  if (!query) return text;
  return text.replace(new RegExp(escapeRegExp(query), caseSensitive ? 'g' : 'gi'), () => replacement);
}

export function replaceAt(text: string, match: Match, replacement: string): string {
  return text.slice(0, match.start) + replacement + text.slice(match.end);
}

export function lineAndColumn(text: string, offset: number): { line: number; column: number } {
  let line = 0;
  let lineStart = 0;
  for (let i = text.indexOf('\n'); i >= 0 && i < offset; i = text.indexOf('\n', i + 1)) {
    line++;
    lineStart = i + 1;
  }
  return { line, column: offset - lineStart };
}

// Where the view scrolls to bring a match into sight (undefined: stays).
export function scrollFor(
  line: number,
  column: number,
  view: { top: number; left: number; height: number; width: number },
): { top?: number; left?: number } {
  const out: { top?: number; left?: number } = {};
  const y = line * LINE_HEIGHT;
  if (y < view.top + LINE_HEIGHT || y > view.top + view.height - 2 * LINE_HEIGHT) {
    out.top = Math.max(0, y - view.height / 2);
  }
  const x = column * COLUMN_WIDTH;
  if (x < view.left || x > view.left + view.width - 80) out.left = Math.max(0, x - 80);
  return out;
}

export function gutterWidth(lineCount: number): number {
  return 8 * Math.max(String(lineCount).length, 2) + 20;
}
