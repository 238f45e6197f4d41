import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { CONTENT_SECURITY_POLICY, buildTable, contentType, inlineScripts, pagePolicy } from '../scripts/asset-table.mjs';

const sha = (text: string) => "'sha256-" + createHash('sha256').update(text).digest('base64') + "'";

describe('inline scripts of a page', () => {
  it('takes the text of script elements without src, as the browser parses it', () => {
    const html = [
      '<!DOCTYPE html><html><head>',
      '<script src="/a.js"></script>',
      '<script>one()\r\ntwo()</script>',
      '<script type="application/json">{"a":"<\\/script>"}</script>',
      '</head><body><template><script>inTemplate()</script></template>',
      '<SCRIPT>upper()</SCRIPT><script></script></body></html>',
    ].join('');
    expect(inlineScripts(html)).toEqual([
      'one()\ntwo()', // CR LF reaches the page as LF
      '{"a":"<\\/script>"}',
      'inTemplate()',
      'upper()',
      '',
    ]);
  });

  it('appends the hashes to script-src and leaves the rest of the policy as it is', () => {
    expect(pagePolicy([])).toBe(CONTENT_SECURITY_POLICY);
    const policy = pagePolicy([sha('a()'), sha('b()')]);
    expect(policy).toBe(CONTENT_SECURITY_POLICY.replace(
      "script-src 'self' 'unsafe-inline';", `script-src 'self' 'unsafe-inline' ${sha('a()')} ${sha('b()')};`));
  });
});

describe('asset table', () => {
  let dir = '';
  afterEach(() => dir && rmSync(dir, { recursive: true, force: true }));

  function exportDir(files: Record<string, string>): string {
    dir = mkdtempSync(join(tmpdir(), 'quorvi-export-'));
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(join(dir, name, '..'), { recursive: true });
      writeFileSync(join(dir, name), text);
    }
    return dir;
  }

  it('lists every file with its type and gives each page its distinct hashes in order', () => {
    const page = '<html><head><script>b()</script></head><body><script>a()</script><script>b()</script></body></html>';
    const table = buildTable(exportDir({
      'index.html': page,
      '404.html': '<html></html>',
      'nodes/index.html': page,
      'nodes/index.txt': 'tree',
      '_next/static/chunks/x.js': 'x',
      'favicon.ico': '\0',
    }));
    expect(table.entries.map((e) => [e.path, e.type])).toEqual([
      ['/404.html', 'text/html; charset=utf-8'],
      ['/_next/static/chunks/x.js', 'text/javascript; charset=utf-8'],
      ['/favicon.ico', 'image/x-icon'],
      ['/index.html', 'text/html; charset=utf-8'],
      ['/nodes/index.html', 'text/html; charset=utf-8'],
      ['/nodes/index.txt', 'text/plain; charset=utf-8'],
    ]);
    const index = table.entries.find((e) => e.path === '/index.html');
    expect(index?.scriptHashes).toEqual([sha('b()'), sha('a()')]);
    expect(index?.csp).toBe(pagePolicy([sha('b()'), sha('a()')]));
    expect(table.entries[0].csp).toBe(CONTENT_SECURITY_POLICY);
    expect(table.entries[2].csp).toBeUndefined();
  });

  it('refuses an export it cannot serve', () => {
    expect(() => buildTable(exportDir({ '404.html': '' }))).toThrow('the export has no /index.html');
    rmSync(dir, { recursive: true });
    expect(() => buildTable(exportDir({ 'index.html': '', '404.html': '', 'a b.js': '' })))
      .toThrow('asset path cannot be served as it stands: /a b.js');
    rmSync(dir, { recursive: true });
    expect(() => buildTable(exportDir({ 'index.html': '', '404.html': '', '100%.txt': '' }))).toThrow('/100%.txt');
  });

  it('types unknown extensions as bytes', () => {
    expect(contentType('dashboard/globe-land-dots.bin')).toBe('application/octet-stream');
    expect(contentType('brands/disney-plus.WEBP')).toBe('image/webp');
  });
});
