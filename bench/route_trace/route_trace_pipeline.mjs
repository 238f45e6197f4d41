// The route trace store tracing 24 answering hops through a fake probe that answers after
// 100 ms, against a bare loop keeping six 100 ms promises in flight over the same 24 TTLs.
// Prints: ratio route_trace_pipeline VALUE <= 1.15 (median store time / median floor time).
import { createRequire } from 'node:module';

const HOPS = 24;
const PROBE_MS = 100;
const IN_FLIGHT = 6;
const ROUNDS = 5;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Private hop addresses: no geo lookups run beside the probes.
globalThis.window = {
  addEventListener() {},
  removeEventListener() {},
  vindrellAPI: {
    prepareRouteTrace: async () => ({ source: '10.0.0.2' }),
    resolveRouteTarget: async () => ({ ip: '10.200.0.24' }),
    probeHop: async ({ ttl }) => {
      await sleep(PROBE_MS);
      return {
        ttl,
        ip: `10.200.0.${ttl}`,
        sent: 1,
        received: 1,
        loss: 0,
        avg: 1,
        min: 1,
        max: 1,
        reached: ttl === HOPS,
      };
    },
  },
};

const require = createRequire(import.meta.url);
const { createRouteTraceStore } = require(process.argv[2]);

async function storeRun() {
  const store = createRouteTraceStore();
  const started = performance.now();
  await store.start({ target: '10.200.0.24', count: 1, maxHops: HOPS });
  const took = performance.now() - started;
  const state = store.getSnapshot();
  if (state.error || state.hops.length !== HOPS) {
    throw new Error(`store run ended with ${state.hops.length} hops, error ${state.error}`);
  }
  return took;
}

async function floorRun() {
  const started = performance.now();
  const launched = [];
  const launch = () => {
    if (launched.length < HOPS) launched.push(sleep(PROBE_MS).then(() => launched.length));
  };
  for (let i = 0; i < IN_FLIGHT; i++) launch();
  for (let ttl = 1; ttl <= HOPS; ttl++) {
    await launched[ttl - 1];
    launch();
  }
  return performance.now() - started;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

await storeRun();
const store = [];
const floor = [];
for (let i = 0; i < ROUNDS; i++) {
  floor.push(await floorRun());
  store.push(await storeRun());
}
console.log(`route_trace store ${median(store).toFixed(1)} ms, floor ${median(floor).toFixed(1)} ms`);
console.log(`ratio route_trace_pipeline ${(median(store) / median(floor)).toFixed(3)} <= 1.15`);
