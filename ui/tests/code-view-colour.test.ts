// The script colourer is a hand-written scanner; its definition is one alternation tried at
// every character, which is kept here as the oracle it must agree with, on tricky pieces
// shuffled together and on whole texts with empty lines.
import { describe, expect, it } from 'vitest';
import { highlightLines, highlightText, highlightYamlLine } from '../components/code-view/highlight';

const KEYWORDS =
  'function|return|if|else|for|while|do|switch|case|break|continue|const|let|var|new|typeof|instanceof|in|of|try|catch|finally|throw|class|extends|super|this|async|await|yield|delete|void|default|import|export|from';
const DEFINITION = new RegExp(
  [
    '(\\/\\*[\\s\\S]*?(?:\\*\\/|$(?![\\s\\S])))',
    '(\\/\\/[^\\n]*)',
    '("(?:[^"\\\\\\n]|\\\\.)*"|\'(?:[^\'\\\\\\n]|\\\\.)*\'|`(?:[^`\\\\\\n]|\\\\.)*`)',
    '\\b(' + KEYWORDS + ')\\b(?![$])',
    '\\b(true|false|null|undefined|NaN)\\b(?![$])',
    '\\b(0x[0-9a-fA-F]+|\\d+(?:\\.\\d+)?(?:[eE][+-]?\\d+)?)\\b',
    '(?<![\\w$])([A-Za-z_$][\\w$]*)(?=[ \\t]*\\()',
    '([&<>])',
  ].join('|'),
  'g',
);
const esc = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const wrap = (kind: string, t: string) => `<span class="cv-${kind}">${esc(t)}</span>`;
function oracle(text: string): string {
  let html = text.replace(DEFINITION, (whole, block, line, str, kw, constant, num, fn, entity) => {
    if (entity) return esc(entity);
    if (block) return `<span class="cv-comment">${esc(block).replace(/\n/g, '</span>\n<span class="cv-comment">')}</span>`;
    if (line) return wrap('comment', line);
    if (str) return wrap('string', str);
    if (kw) return wrap('keyword', kw);
    if (constant) return wrap('boolean', constant);
    if (num) return wrap('number', num);
    if (fn) return wrap('function', fn);
    return whole;
  });
  html = html.replace(/\n(?=\n)/g, '\n\u00a0');
  if (html === '' || html.startsWith('\n')) html = '\u00a0' + html;
  if (html.endsWith('\n')) html += '\u00a0';
  return html;
}

// A fixed generator, so that a failure names a text that can be replayed.
function texts(pieces: string[], count: number, longest: number): string[] {
  let seed = 7;
  const next = (n: number) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  return Array.from({ length: count }, () => Array.from({ length: next(longest) }, () => pieces[next(pieces.length)]).join(''));
}

const kinds = (html: string) => [...html.matchAll(/class="cv-(\w+)">([^<]*)</g)].map((m) => `${m[1]}:${m[2].replace(/&amp;/g, '&')}`);

describe('script colouring', () => {
  it.each([
    ['a$if b', ['keyword:if']],
    ['if$(x)', ['function:if$']],
    ['$f (1)', ['function:$f', 'number:1']],
    ['x1(2) 1.5e 0x1g 0x1F', ['function:x1', 'number:2', 'number:1', 'number:0x1F']],
    ['1$x 1.5$y 2e+5', ['number:1', 'number:1.5', 'number:2e+5']],
    ['"a\\"b" \'open "x" `t`', ['string:"a\\"b"', 'string:"x"', 'string:`t`']],
    ['a//b /*/ c */d', ['comment://b /*/ c */d']],
    ['x /* open\n\nstill', ['comment:/* open', 'comment:', 'comment:still']],
  ])('%j', (text, expected) => expect(kinds(highlightText(text, 'javascript'))).toEqual(expected));

  it('agrees with the one-pattern definition', () => {
    const pieces = [
      'a', 'if', 'in', 'x$', '$', '$if', 'if$', 'NaN', 'true', 'null', '0', '7', '0x1f', '0xg', '.', 'e', '+', '-', '1e5', '1.5',
      '_', ' ', '\t', '\n', '\n\n', '\r', '\u2028', '(', ')', '/', '*', '/*', '*/', '//', '"', "'", '`', '\\', '&', '<', '>', 'é',
      '函数', '😀', 'function', 'instanceof', 'undefined', 'f(', 'g (',
    ];
    for (const text of texts(pieces, 4000, 30)) expect([text, highlightText(text, 'javascript')]).toEqual([text, oracle(text)]);
  });

  it('splits the coloured script into the lines of the text', () => {
    const text = '/* a\n\nb */ if (x) {\n\n  return "<y>"; // z\n}\n';
    const lines = highlightLines(text, 'javascript');
    expect(lines).toHaveLength(text.split('\n').length);
    expect(lines.join('\n').replace(/\u00a0/g, '')).toBe(oracle(text).replace(/\u00a0/g, ''));
  });
});

describe('yaml rule lines', () => {
  it.each([
    ['-\tGEOIP,CN # cn', ['punctuation:-', 'rule:GEOIP', 'punctuation:,', 'comment:# cn']],
    ['  -DOMAIN,a', []],
    ['- MATCH', ['punctuation:-']],
    ['- NOT,((DST-PORT,22)),<x>&', ['punctuation:-', 'rule:NOT', 'punctuation:,', 'punctuation:(', 'punctuation:(', 'rule:DST-PORT', 'punctuation:,', 'punctuation:)', 'punctuation:)', 'punctuation:,']],
    ["- 'a',DOMAIN", ['punctuation:-', "string:'a'"]],
  ])('%j', (line, expected) => expect(kinds(highlightYamlLine(line))).toEqual(expected));

  it('escapes what stands between the marks', () => {
    expect(highlightYamlLine('- A,<b>&(C,d)')).toBe(
      '<span class="cv-punctuation">-</span> <span class="cv-rule">A</span><span class="cv-punctuation">,</span>&lt;b&gt;&amp;' +
        '<span class="cv-punctuation">(</span><span class="cv-rule">C</span><span class="cv-punctuation">,</span>d<span class="cv-punctuation">)</span>',
    );
  });
});
