// The best of several rounds after a warm-up, and the ratio line scripts/run-bench.sh reads.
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

// Finds a compiled page module under the folder the runner made.
export async function load(dir, file) {
  const { readdirSync, statSync } = await import('node:fs');
  const { join } = await import('node:path');
  const walk = (d) => readdirSync(d).flatMap((n) => (statSync(join(d, n)).isDirectory() ? walk(join(d, n)) : [join(d, n)]));
  const found = walk(dir).find((p) => p.endsWith('/' + file));
  if (!found) throw new Error(`${file} was not compiled`);
  return import(found);
}
