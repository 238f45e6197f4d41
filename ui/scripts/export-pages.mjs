#!/usr/bin/env node
// Build step: the static export into out/, skipped when out/ already holds the export
// of exactly these inputs. Every build folder of a checkout (test, release, sanitizer)
// embeds the same export, so it is built once per state of the sources instead of once
// per folder. Usage: node scripts/export-pages.mjs <npm> <inputs.txt>
//
// inputs.txt lists the export's input files, one absolute path a line (the build writes
// it). Their key is the SHA-256 over each file's path (relative to ui/) and content, the
// Node.js version and the installed packages' lock stamp. The key of the export out/
// holds is kept beside Next.js's own build folder (.next/, never part of the export),
// written only after that export succeeded.
import { createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const outDir = join(uiDir, 'out');
const stampFile = join(uiDir, '.next', 'quorvi-export.sha256');
const lockStamp = join(uiDir, 'node_modules', '.quorvi-lock.sha256');

const [npm, listFile] = process.argv.slice(2);
if (!npm || !listFile) {
  console.error('usage: node scripts/export-pages.mjs <npm> <inputs.txt>');
  process.exit(2);
}

const files = readFileSync(listFile, 'utf8')
  .split('\n')
  .filter((line) => line !== '')
  .map((file) => relative(uiDir, file))
  .sort();
const hash = createHash('sha256');
hash.update(`node ${process.version}\0`);
hash.update(existsSync(lockStamp) ? readFileSync(lockStamp) : 'no lock stamp');
for (const file of files) {
  const content = readFileSync(join(uiDir, file));
  hash.update(`\0${file}\0${content.length}\0`);
  hash.update(content);
}
const key = hash.digest('hex');

if (existsSync(join(outDir, 'index.html')) && existsSync(stampFile) &&
    readFileSync(stampFile, 'utf8').trim() === key) {
  console.log('[ui] out/ already holds the export of these sources');
  process.exit(0);
}
// A failed or interrupted export must not pass for a finished one.
rmSync(stampFile, { force: true });
const run = spawnSync(npm, ['run', '--silent', 'build'], {
  cwd: uiDir,
  stdio: 'inherit',
  env: { ...process.env, NEXT_TELEMETRY_DISABLED: '1' },
});
if (run.status !== 0) {
  process.exit(run.status ?? 1);
}
mkdirSync(dirname(stampFile), { recursive: true });
writeFileSync(stampFile, `${key}\n`);
