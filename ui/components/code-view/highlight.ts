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

// The HTML is built by appending to one string (the engine keeps it as a rope and copies it
// once when it is drawn): collecting pieces in arrays and joining them measured several
// times slower, and so did a pass over the finished HTML.
const OPEN: Record<TokenKind, string> = {
  comment: '<span class="cv-comment">',
  key: '<span class="cv-key">',
  string: '<span class="cv-string">',
  number: '<span class="cv-number">',
  keyword: '<span class="cv-keyword">',
  boolean: '<span class="cv-boolean">',
  punctuation: '<span class="cv-punctuation">',
  anchor: '<span class="cv-anchor">',
  function: '<span class="cv-function">',
  rule: '<span class="cv-rule">',
};
const CLOSE = '</span>';

const span = (kind: TokenKind, text: string) => (text ? OPEN[kind] + escapeHtml(text) + CLOSE : '');
// Tokens made only of letters, digits and punctuation other than & < >.
const safeSpan = (kind: TokenKind, text: string) => OPEN[kind] + text + CLOSE;

// ------------------------------------------------------------------ YAML

export function yamlCommentStart(line: string): number {
  let hash = line.indexOf('#');
  if (hash < 0) return -1;
  // Without quotes the first "#" at the start or after a blank opens the comment.
  if (line.indexOf("'") < 0 && line.indexOf('"') < 0) {
    for (; hash >= 0; hash = line.indexOf('#', hash + 1)) {
      if (hash === 0 || line[hash - 1] === ' ' || line[hash - 1] === '\t') return hash;
    }
    return -1;
  }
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
const YAML_VALUE =
  /("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')|\b(true|false|null)\b|(~)(?=\s|$)|(-?\b\d+(?:\.\d+)?\b)|([&*][\w-]+)/g;
// Sticky patterns tested in place: they give positions without allocating match arrays,
// which kept the collector busy on large profiles.
const LIST_DASH = /\s*-(?=\s|$)/y;
const BLANKS = /\s*/y;
const RULE_WORD_AT = /[A-Z][A-Z0-9-]*(?=,)/y;
const DASH_HTML = OPEN.punctuation + '-' + CLOSE;
const RULE_MARKS: Record<number, string> = {
  40: OPEN.punctuation + '(' + CLOSE,
  41: OPEN.punctuation + ')' + CLOSE,
  44: OPEN.punctuation + ',' + CLOSE,
};

function yamlValues(text: string): string {
  let out = '';
  let last = 0;
  YAML_VALUE.lastIndex = 0;
  for (let m = YAML_VALUE.exec(text); m; m = YAML_VALUE.exec(text)) {
    const kind: TokenKind = m[1] ? 'string' : m[2] || m[3] ? 'boolean' : m[4] ? 'number' : 'anchor';
    out += escapeHtml(text.slice(last, m.index)) + span(kind, m[0]);
    last = m.index + m[0].length;
  }
  return out + escapeHtml(text.slice(last));
}

// The rest of a rule line from `from`: "(", ")" and "," marked, and a rule word after "(".
// Text between marks is escaped only when it holds "&", "<" or ">".
function ruleRemainder(text: string, from: number): string {
  let out = '';
  let last = from;
  let escape = false;
  for (let i = from; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 38 || c === 60 || c === 62) escape = true;
    if (c !== 40 && c !== 41 && c !== 44) continue;
    const between = text.slice(last, i);
    out += (escape ? escapeHtml(between) : between) + RULE_MARKS[c];
    escape = false;
    last = i + 1;
    if (c === 40) {
      RULE_WORD_AT.lastIndex = last;
      if (RULE_WORD_AT.test(text)) {
        out += safeSpan('rule', text.slice(last, RULE_WORD_AT.lastIndex));
        last = RULE_WORD_AT.lastIndex;
        i = last - 1;
      }
    }
  }
  const rest = text.slice(last);
  return out + (escape ? escapeHtml(rest) : rest);
}

export function highlightYamlLine(line: string): string {
  const hash = yamlCommentStart(line);
  const code = hash >= 0 ? line.slice(0, hash) : line;
  const comment = hash >= 0 ? span('comment', line.slice(hash)) : '';
  const key = code.indexOf(':') >= 0 ? YAML_KEY.exec(code) : null;
  if (key) {
    const [whole, indent, dash = '', name, colon] = key;
    const dashHtml = dash ? DASH_HTML + escapeHtml(dash.slice(1)) : '';
    return escapeHtml(indent) + dashHtml + span('key', name) + span('punctuation', colon) + yamlValues(code.slice(whole.length)) + comment;
  }
  // A list item: "-" after the indent, then a blank or the end.
  LIST_DASH.lastIndex = 0;
  if (LIST_DASH.test(code)) {
    const afterDash = LIST_DASH.lastIndex;
    const item = escapeHtml(code.slice(0, afterDash - 1)) + DASH_HTML;
    // A rule: an upper-case word and a comma after the blanks.
    BLANKS.lastIndex = afterDash;
    BLANKS.test(code);
    const word = BLANKS.lastIndex;
    RULE_WORD_AT.lastIndex = word;
    if (RULE_WORD_AT.test(code)) {
      const wordEnd = RULE_WORD_AT.lastIndex;
      return item + code.slice(afterDash, word) + safeSpan('rule', code.slice(word, wordEnd)) + ruleRemainder(code, wordEnd) + comment;
    }
    return item + yamlValues(code.slice(afterDash)) + comment;
  }
  return yamlValues(code) + comment;
}

// ------------------------------------------------------------------ scripts

// Keywords and constants by their first character, so that a name is compared in place
// with the few words that start like it instead of being cut out of the text.
const WORDS_BY_FIRST = new Map<number, { word: string; kind: TokenKind }[]>();
for (const [words, kind] of [
  [
    'function|return|if|else|for|while|do|switch|case|break|continue|const|let|var|new|typeof|instanceof|in|of|try|catch|finally|throw|class|extends|super|this|async|await|yield|delete|void|default|import|export|from',
    'keyword',
  ],
  ['true|false|null|undefined|NaN', 'boolean'],
] as const) {
  for (const word of words.split('|')) {
    const first = word.charCodeAt(0);
    if (!WORDS_BY_FIRST.has(first)) WORDS_BY_FIRST.set(first, []);
    WORDS_BY_FIRST.get(first)!.push({ word, kind });
  }
}

// One pass over the whole script: at each place the first rule that applies wins, so quoted
// text hides comment marks and comments hide quotes, and a block comment carries across
// lines by itself. A character loop finds the places where a token can begin (a comment
// mark, a quote, "&", "<", ">", a run of name characters); the text between goes out as
// it stands. Patterns run only where a string or a number may begin: one pattern over the
// whole script, tried at every character, took most of the time.
const SCRIPT_STRING = /"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\\n]|\\.)*`/y;
const SCRIPT_NUMBER = /(?:0x[0-9a-fA-F]+|\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)\b/y;
const BLANK_LINES = /\n(?=\n)/g;
const DOLLAR = 36;

// Character classes by code: WORD for letters, digits and "_" (a regular-expression
// word), NAME for those and "$".
const WORD = 1;
const NAME = 2;
const CLASSES = new Uint8Array(128);
for (let c = 0; c < 128; c++) {
  const word = (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || (c >= 48 && c <= 57) || c === 95;
  CLASSES[c] = (word ? WORD | NAME : 0) | (c === DOLLAR ? NAME : 0);
}
function isWord(c: number): boolean {
  return c < 128 && (CLASSES[c] & WORD) !== 0;
}
function isName(c: number): boolean {
  return c < 128 && (CLASSES[c] & NAME) !== 0;
}
function isDigit(c: number): boolean {
  return c >= 48 && c <= 57;
}
// Followed by blanks or tabs and "(".
function callFollows(text: string, at: number): boolean {
  let i = at;
  for (let c = text.charCodeAt(i); c === 32 || c === 9; c = text.charCodeAt(++i));
  return text.charCodeAt(i) === 40;
}

// The token a name, keyword, constant or number starting at q is, or '' when none starts
// there; `word` is where the run of word characters from q ends, `end` where the run of
// name characters ("$" included) ends. Keywords, constants and numbers start where a word
// starts; a call name only where no name character precedes it.
function nameToken(text: string, q: number, word: number, end: number): TokenKind | '' {
  const c = text.charCodeAt(q);
  const prev = q > 0 ? text.charCodeAt(q - 1) : -1;
  if (!isWord(prev)) {
    if (word > q && text.charCodeAt(word) !== DOLLAR) {
      const known = WORDS_BY_FIRST.get(c);
      if (known) {
        for (const k of known) if (k.word.length === word - q && text.startsWith(k.word, q)) return k.kind;
      }
    }
    if (isDigit(c)) {
      SCRIPT_NUMBER.lastIndex = q;
      return SCRIPT_NUMBER.test(text) ? 'number' : '';
    }
    if (prev !== DOLLAR && callFollows(text, end)) return 'function';
  }
  return '';
}

// Text between tokens as it stands; with `blank` an empty line in it gets a no-break space.
function verbatim(text: string, from: number, to: number, blank: boolean): string {
  const piece = text.slice(from, to);
  return blank ? piece.replace(BLANK_LINES, '\n\u00a0') : piece;
}

export function highlightScript(text: string): string {
  return colourScript(text, false).html;
}

// Also tells where the text after the last token begins: a token never ends with a line
// break, so the HTML ends with one only if that text does.
function colourScript(text: string, blank: boolean): { html: string; tail: number } {
  const n = text.length;
  let html = '';
  let last = 0;
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    let to = -1;
    let token = '';
    if (isName(c)) {
      // The run of name characters, and of word characters within it.
      let end = i;
      let word = -1;
      for (let d = c; isName(d); d = text.charCodeAt(++end)) if (d === DOLLAR && word < 0) word = end;
      if (word < 0) word = end;
      // Inside the run a token can start only at its beginning and right after a "$".
      let q = i;
      i = end;
      while (q < end) {
        const kind = nameToken(text, q, word, end);
        if (kind) {
          const stop = kind === 'number' ? SCRIPT_NUMBER.lastIndex : kind === 'function' ? end : word;
          html += verbatim(text, last, q, blank) + OPEN[kind] + text.slice(q, stop) + CLOSE;
          last = stop;
          if (stop >= end) {
            i = stop;
            break;
          }
          q = stop;
        } else {
          for (q++; q < end && text.charCodeAt(q - 1) !== DOLLAR; q++);
        }
        for (word = q; word < end && isWord(text.charCodeAt(word)); word++);
      }
      continue;
    }
    if (c === 47) {
      const next = text.charCodeAt(i + 1);
      if (next === 42) {
        const close = text.indexOf('*/', i + 2);
        to = close < 0 ? n : close + 2;
        token = OPEN.comment + escapeHtml(text.slice(i, to)).replace(/\n/g, CLOSE + '\n' + OPEN.comment) + CLOSE;
      } else if (next === 47) {
        const newline = text.indexOf('\n', i + 2);
        to = newline < 0 ? n : newline;
        token = OPEN.comment + escapeHtml(text.slice(i, to)) + CLOSE;
      }
    } else if (c === 34 || c === 39 || c === 96) {
      SCRIPT_STRING.lastIndex = i;
      if (SCRIPT_STRING.test(text)) {
        to = SCRIPT_STRING.lastIndex;
        token = OPEN.string + escapeHtml(text.slice(i, to)) + CLOSE;
      }
    } else if (c === 38 || c === 60 || c === 62) {
      to = i + 1;
      token = c === 38 ? '&amp;' : c === 60 ? '&lt;' : '&gt;';
    }
    if (to < 0) {
      i++;
      continue;
    }
    html += verbatim(text, last, i, blank) + token;
    last = to;
    i = to;
  }
  return { html: html + verbatim(text, last, n, blank), tail: last };
}

export function highlightScriptLines(lines: string[]): string[] {
  return highlightScript(lines.join('\n')).split('\n');
}

// The whole text as HTML; an empty line is a no-break space so that it keeps its height.
export function highlightText(text: string, language: Language): string {
  if (text === '') return '\u00a0';
  let html: string;
  if (language === 'yaml' && text.length <= COLOUR_LIMIT) {
    html = '';
    for (let from = 0; ; ) {
      const newline = text.indexOf('\n', from);
      const line = newline < 0 ? text.slice(from) : text.slice(from, newline);
      html += line === '' ? '\u00a0' : highlightYamlLine(line);
      if (newline < 0) return html;
      html += '\n';
      from = newline + 1;
    }
  }
  // Looking at the finished HTML would copy the whole rope: the text itself tells whether
  // the HTML begins or ends with a line break (a token never does).
  let endsWithBreak = text.charCodeAt(text.length - 1) === 10;
  if (language === 'plain' || text.length > COLOUR_LIMIT) {
    html = escapeHtml(text).replace(BLANK_LINES, '\n\u00a0');
  } else {
    const coloured = colourScript(text, text.indexOf('\n\n') >= 0);
    html = coloured.html;
    endsWithBreak &&= coloured.tail < text.length;
  }
  if (text.charCodeAt(0) === 10) html = '\u00a0' + html;
  return endsWithBreak ? html + '\u00a0' : html;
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
