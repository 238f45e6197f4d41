// The best of several rounds after a warm-up, and the ratio line scripts/run-bench.sh reads.
import { execFileSync } from 'node:child_process';

export function best(run, rounds = 15) {
  for (let i = 0; i < 3; i++) run();
  let fastest = Infinity;
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    run();
    fastest = Math.min(fastest, performance.now() - start);
  }
  return fastest;
}

export function report(name, subject, floor, target) {
  console.log(`ratio ${name} ${(subject / floor).toFixed(2)} <= ${target}`);
}

// Runs the benchmark `script` in fresh processes and prints each ratio's median over
// them; answers false inside such a process, which then measures. The engine settles a
// hot function into one of a few compiled forms once per process, so the best of many
// rounds in one process still moved by a third from one run to the next (both for the
// subject and for the floor); a median over processes holds still.
export function inChildren(script, runs = 7) {
  if (process.env.QUORVI_BENCH_CHILD) return false;
  const seen = new Map();  // name -> {values, op, target}
  for (let i = 0; i < runs; i++) {
    const out = execFileSync(process.execPath, [script, ...process.argv.slice(2)], {
      env: { ...process.env, QUORVI_BENCH_CHILD: '1' },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    for (const line of out.split('\n')) {
      const [tag, name, value, op, target] = line.trim().split(/\s+/);
      if (tag !== 'ratio') continue;
      if (!seen.has(name)) seen.set(name, { values: [], op, target });
      seen.get(name).values.push(Number(value));
    }
  }
  for (const [name, { values, op, target }] of seen) {
    values.sort((a, b) => a - b);
    console.log(`# ${name}: ${values.join(' ')}`);
    console.log(`ratio ${name} ${values[values.length >> 1].toFixed(2)} ${op} ${target}`);
  }
  return true;
}

// Finds a compiled page module under the folder the runner made.
export async function load(dir, file) {
  const { readdirSync, statSync } = await import('node:fs');
  const { join } = await import('node:path');
  const walk = (d) => readdirSync(d).flatMap((n) => (statSync(join(d, n)).isDirectory() ? walk(join(d, n)) : [join(d, n)]));
  const found = walk(dir).find((p) => p.endsWith('/' + file));
  if (!found) throw new Error(`${file} was not compiled`);
  return import(found);
}
