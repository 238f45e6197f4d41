#!/usr/bin/env node
// Post-build step: walks the static export and writes the asset table the desktop
// shell serves from. Usage: node scripts/asset-table.mjs <export-dir> <table.json>
//
// Every file becomes one entry {path, file, type, sha256}; an HTML page also gets
// `scriptHashes` (the CSP source of each distinct inline script, in document order) and
// `csp`, the page's full Content-Security-Policy: the policy below with those hashes
// appended to script-src. Hashes are what let the pages' inline scripts run: once a
// hash is present the browser ignores 'unsafe-inline' for scripts, so any other inline
// script is refused.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, extname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parse } from 'parse5';

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: file: asset: http://asset.localhost https:; font-src 'self' data:; " +
  "media-src 'self' data: blob:; connect-src 'self' ipc: http://ipc.localhost asset: " +
  'http://asset.localhost https: http://127.0.0.1:* http://localhost:*; ' +
  "worker-src 'self' blob:; object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'none'";

const TEXT = '; charset=utf-8';
const CONTENT_TYPES = {
  '.html': 'text/html' + TEXT,
  '.htm': 'text/html' + TEXT,
  '.js': 'text/javascript' + TEXT,
  '.mjs': 'text/javascript' + TEXT,
  '.css': 'text/css' + TEXT,
  // route data for client-side moves; the page router accepts text/plain for exports
  '.txt': 'text/plain' + TEXT,
  '.md': 'text/markdown' + TEXT,
  '.json': 'application/json',
  '.map': 'application/json',
  '.webmanifest': 'application/manifest+json',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.avif': 'image/avif',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
  '.otf': 'font/otf',
  '.wasm': 'application/wasm',
};

export function contentType(path) {
  return CONTENT_TYPES[extname(path).toLowerCase()] ?? 'application/octet-stream';
}

export function cspHash(text) {
  return "'sha256-" + createHash('sha256').update(text, 'utf8').digest('base64') + "'";
}

// Inline scripts as the browser sees them: the text of every <script> element without
// a src attribute, after the HTML parser's own input normalisation (CR LF -> LF).
/** @param {string} html @returns {string[]} */
export function inlineScripts(html) {
  /** @type {string[]} */
  const scripts = [];
  /** @param {any} node */
  const visit = (node) => {
    if (node.nodeName === 'script' && !node.attrs.some((a) => a.name === 'src')) {
      scripts.push(node.childNodes.map((c) => (c.nodeName === '#text' ? c.value : '')).join(''));
    }
    for (const child of node.childNodes ?? []) visit(child);
    if (node.content) visit(node.content); // <template> contents
  };
  visit(parse(html));
  return scripts;
}

export function pagePolicy(hashes) {
  if (hashes.length === 0) return CONTENT_SECURITY_POLICY;
  return CONTENT_SECURITY_POLICY.replace(
    "script-src 'self' 'unsafe-inline'",
    "script-src 'self' 'unsafe-inline' " + hashes.join(' ')
  );
}

function walk(dir, root, out) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) walk(full, root, out);
    else if (entry.isFile()) out.push(relative(root, full).split(sep).join('/'));
    else throw new Error(`unsupported file type in the export: ${full}`);
  }
  return out;
}

// Table paths are looked up exactly after the shell percent-decodes the request path, so
// a file whose name needs escaping could never be reached: refuse it at build time.
const SAFE_PATH = /^\/[A-Za-z0-9._~!$&'()*+,;=:@\-\/\[\]]*$/;

/**
 * @typedef {{path: string, file: string, type: string, size: number, sha256: string,
 *            scriptHashes?: string[], csp?: string}} AssetEntry
 * @param {string} exportDir
 * @returns {{policy: string, entries: AssetEntry[]}}
 */
export function buildTable(exportDir) {
  const files = walk(exportDir, exportDir, []).sort();
  const entries = files.map((file) => {
    const path = '/' + file;
    if (!SAFE_PATH.test(path) || path.includes('//') || /(^|\/)\.\.?(\/|$)/.test(path)) {
      throw new Error(`asset path cannot be served as it stands: ${path}`);
    }
    const bytes = readFileSync(join(exportDir, file));
    /** @type {AssetEntry} */
    const entry = {
      path,
      file,
      type: contentType(file),
      size: bytes.length,
      sha256: createHash('sha256').update(bytes).digest('hex'),
    };
    if (entry.type.startsWith('text/html')) {
      const hashes = [...new Set(inlineScripts(bytes.toString('utf8')).map(cspHash))];
      entry.scriptHashes = hashes;
      entry.csp = pagePolicy(hashes);
    }
    return entry;
  });
  for (const required of ['/index.html', '/404.html']) {
    if (!entries.some((e) => e.path === required)) throw new Error(`the export has no ${required}`);
  }
  return { policy: CONTENT_SECURITY_POLICY, entries };
}

function main(argv) {
  if (argv.length !== 2) {
    console.error('usage: asset-table.mjs <export-dir> <table.json>');
    return 2;
  }
  const [exportDir, tablePath] = argv;
  try {
    const table = buildTable(exportDir);
    mkdirSync(dirname(tablePath), { recursive: true });
    writeFileSync(tablePath, JSON.stringify(table, null, 1) + '\n');
    const pages = table.entries.filter((e) => e.csp).length;
    console.log(`[ui] asset table: ${table.entries.length} files, ${pages} pages`);
    return 0;
  } catch (e) {
    console.error(`[ui] asset table: ${e.message}`);
    return 1;
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === resolve(process.argv[1])) process.exitCode = main(process.argv.slice(2));
