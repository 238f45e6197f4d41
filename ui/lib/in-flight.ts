// Reads shared while they are under way: a caller asking for `key` is given the read
// already running for it when that read was issued after `since` (a `performance.now()`
// moment; -Infinity takes any), otherwise one of its own, which later callers may share.
// The answer is shared as it is: callers must not change it.
/* eslint-disable @typescript-eslint/no-explicit-any */
export type InFlight = Map<string, { at: number; job: Promise<any> }>;

export function sharedRead<T>(table: InFlight, key: string, since: number, start: () => Promise<T>): Promise<T> {
  const running = table.get(key);
  if (running && running.at > since) return running.job;
  const entry = { at: performance.now(), job: start() };
  entry.job = entry.job.finally(() => {
    if (table.get(key) === entry) table.delete(key);
  });
  table.set(key, entry);
  return entry.job;
}
