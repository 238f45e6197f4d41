// Typed access to the bridge object and the shell's script API. Both are looked up on
// every use: the pages never keep them.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { type InFlight, sharedRead } from './in-flight';

export type BridgeApi = Record<string, any>;

export interface ShellApi {
  invoke: (cmd: string, args?: unknown) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => Promise<() => void>;
  endpoints?: Record<string, string>;
  window?: { startDragging?: () => Promise<void> };
}

export function bridge(): BridgeApi | null {
  if (typeof window === 'undefined') return null;
  const api = (window as any).vindrellAPI;
  return api && typeof api === 'object' ? api : null;
}

export function shell(): ShellApi | null {
  if (typeof window === 'undefined') return null;
  const api = (window as any).__BRASK__;
  return api && typeof api.invoke === 'function' ? api : null;
}

export function isRecord(value: unknown): value is Record<string, any> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Calls a bridge member that answers a promise; a missing member or a throw rejects.
export async function callBridge(method: string, ...args: unknown[]): Promise<any> {
  const api = bridge();
  const member = api?.[method];
  if (typeof member !== 'function') throw new Error(`${method} unavailable`);
  return await member.apply(api, args);
}

// A bridge call without arguments shared by callers that need the same read: one under
// way that was issued after `since` shows everything from then on (see in-flight.ts).
const sharedCalls: InFlight = new Map();
export function sharedBridgeCall(method: string, since: number): Promise<any> {
  return sharedRead(sharedCalls, method, since, () => callBridge(method));
}

// Subscribes through a bridge `on...` member; answers the release function (or a no-op).
export function onBridge(member: string, handler: (...args: any[]) => void): () => void {
  const api = bridge();
  const subscribe = api?.[member];
  if (typeof subscribe !== 'function') return () => {};
  try {
    const release = subscribe.call(api, handler);
    return typeof release === 'function' ? release : () => {};
  } catch {
    return () => {};
  }
}
