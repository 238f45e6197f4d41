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

export function escapeHtml(text: string): string {
  return text.replace(/[&<>]/g, (c) => (c === '&' ? '&amp;' : c === '<' ? '&lt;' : '&gt;'));
}

const span = (kind: TokenKind, text: string) => (text ? `<span class="cv-${kind}">${escapeHtml(text)}</span>` : '');

// ------------------------------------------------------------------ YAML

export function yamlCommentStart(line: string): number {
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

const YAML_KEY = /^(\s*)(-\s+)?("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^:#\s][^]*?)(:)(?=\s|$)/;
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

function ruleRemainder(text: string): string {
  let out = '';
  let plain = '';
  const flush = () => {
    out += escapeHtml(plain);
    plain = '';
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '(') {
      flush();
      out += span('punctuation', '(');
      const word = RULE_WORD.exec(text.slice(i + 1));
      if (word) {
        out += span('rule', word[0]);
        i += word[0].length;
      }
    } else if (c === ',' || c === ')') {
      flush();
      out += span('punctuation', c);
    } else plain += c;
  }
  flush();
  return out;
}

export function highlightYamlLine(line: string): string {
  const hash = yamlCommentStart(line);
  const code = hash >= 0 ? line.slice(0, hash) : line;
  const comment = hash >= 0 ? span('comment', line.slice(hash)) : '';
  const key = YAML_KEY.exec(code);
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
        span('punctuation', '-') +
        escapeHtml(head[1]) +
        span('rule', head[2]) +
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
const JS_TOKEN = new RegExp(
  '(\\/\\/.*$)|("(?:[^"\\\\]|\\\\.)*"|\'(?:[^\'\\\\]|\\\\.)*\'|`(?:[^`\\\\]|\\\\.)*`)|\\b(' +
    JS_KEYWORDS +
    ')\\b|\\b(true|false|null|undefined|NaN)\\b|\\b(0x[0-9a-fA-F]+|\\d+(?:\\.\\d+)?(?:[eE][+-]?\\d+)?)\\b|([A-Za-z_$][\\w$]*)(?=\\s*\\()',
  'g',
);

function jsCode(text: string): string {
  let out = '';
  let last = 0;
  JS_TOKEN.lastIndex = 0;
  for (let m = JS_TOKEN.exec(text); m; m = JS_TOKEN.exec(text)) {
    out += escapeHtml(text.slice(last, m.index));
    const kind: TokenKind = m[1] ? 'comment' : m[2] ? 'string' : m[3] ? 'keyword' : m[4] ? 'boolean' : m[5] ? 'number' : 'function';
    out += span(kind, m[0]);
    last = m.index + m[0].length;
  }
  return out + escapeHtml(text.slice(last));
}

// The first "/*" outside quoted text and before any "//", or -1.
function blockCommentStart(line: string, from: number): number {
  let quote = '';
  for (let i = from; i < line.length; i++) {
    const c = line[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = '';
    } else if (c === '"' || c === "'" || c === '`') quote = c;
    else if (c === '/' && line[i + 1] === '/') return -1;
    else if (c === '/' && line[i + 1] === '*') return i;
  }
  return -1;
}

export function highlightScriptLines(lines: string[]): string[] {
  let inBlock = false;
  return lines.map((line) => {
    let out = '';
    let pos = 0;
    while (pos <= line.length) {
      if (inBlock) {
        const end = line.indexOf('*/', pos);
        if (end < 0) {
          out += span('comment', line.slice(pos));
          break;
        }
        out += span('comment', line.slice(pos, end + 2));
        pos = end + 2;
        inBlock = false;
        continue;
      }
      const start = blockCommentStart(line, pos);
      if (start < 0) {
        out += jsCode(line.slice(pos));
        break;
      }
      out += jsCode(line.slice(pos, start));
      pos = start;
      inBlock = true;
    }
    return out;
  });
}

// One HTML text per line; an empty line is a no-break space so that it keeps its height.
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

export function findMatches(text: string, query: string, caseSensitive: boolean, limit = MATCH_LIMIT): Match[] {
  const out: Match[] = [];
  if (!query) return out;
  const hay = caseSensitive ? text : text.toLowerCase();
  const needle = caseSensitive ? query : query.toLowerCase();
  let from = 0;
  while (out.length < limit) {
    const at = hay.indexOf(needle, from);
    if (at < 0) break;
    out.push({ start: at, end: at + query.length });
    from = at + Math.max(1, needle.length);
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
