// Loads the bridge script into the test's jsdom window against a fake of the shell's
// injected API (window.__BRASK__), which behaves like the real one: replies travel as
// JSON text, failures reject with a plain string, and registrations can be held back to
// reproduce the listen/unlisten race.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SOURCE_PATH = join(dirname(fileURLToPath(import.meta.url)), '../public/brask-compat.js');
export const SOURCE = readFileSync(SOURCE_PATH, 'utf8');
export const RUNTIME_UNAVAILABLE = { success: false, error: 'Brask runtime is not available' };

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Api = Record<string, any>;
type Handler = (payload: unknown) => void;

declare global {
  interface Window {
    vindrellAPI?: Api;
    __BRASK__?: unknown;
    __quorviCompatWarnings?: unknown;
    __quorviRouterNavigate?: (route: string) => void;
  }
}

export interface Invocation {
  cmd: string;
  args: any;
}

export interface FakeShellOptions {
  // Answers an invoke; throwing a string makes the command fail with that text.
  reply?: (cmd: string, args: any) => unknown;
  // Keep registrations pending until confirm() is called.
  holdRegistrations?: boolean;
  // Event names whose registration fails.
  failListen?: string[];
}

export class FakeShell {
  readonly invocations: Invocation[] = [];
  readonly registrations: string[] = [];
  releases = 0;
  private handlers = new Map<string, Set<Handler>>();
  private held: Array<() => void> = [];

  constructor(private options: FakeShellOptions = {}) {}

  readonly api = {
    invoke: (cmd: string, args: any = {}): Promise<unknown> => {
      const sent = JSON.parse(JSON.stringify(args));
      this.invocations.push({ cmd, args: sent });
      try {
        const reply = this.options.reply ? this.options.reply(cmd, sent) : { success: true };
        return Promise.resolve(JSON.parse(JSON.stringify(reply ?? null)));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen: (event: string, handler: Handler): Promise<() => void> => {
      this.registrations.push(event);
      if (this.options.failListen?.includes(event)) return Promise.reject('listen failed');
      let released = false;
      const release = () => {
        if (released) return;
        released = true;
        this.releases++;
        this.handlers.get(event)?.delete(handler);
      };
      const activate = () => {
        if (!this.handlers.has(event)) this.handlers.set(event, new Set());
        this.handlers.get(event)!.add(handler);
      };
      if (!this.options.holdRegistrations) {
        activate();
        return Promise.resolve(release);
      }
      return new Promise((resolve) => {
        this.held.push(() => {
          activate();
          resolve(release);
        });
      });
    },
    window: {
      startDragging: async () => {},
      onDragDropEvent: async () => () => {},
    },
  };

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(JSON.parse(JSON.stringify(payload ?? null)));
  }

  live(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  confirm(): void {
    const held = this.held;
    this.held = [];
    held.forEach((f) => f());
  }

  lastRequest(): { method: string; args: unknown[] } {
    return this.invocations[this.invocations.length - 1].args.request;
  }
}

// Runs the script as a page would. `processValue` stands in for a global `process`
// (undefined, as in the web view, unless a test sets it).
export function runScript(processValue?: unknown): void {
  new Function('process', SOURCE)(processValue);
}

// A fresh bridge on a fresh page against `shell` (none: the shell is missing).
export function loadBridge(shell?: FakeShell, processValue?: unknown): Api {
  resetWindow();
  if (shell) window.__BRASK__ = shell.api;
  runScript(processValue);
  return window.vindrellAPI as Api;
}

export function resetWindow(): void {
  delete window.vindrellAPI;
  delete window.__BRASK__;
  delete window.__quorviCompatWarnings;
  delete window.__quorviRouterNavigate;
  window.history.replaceState(null, '', '/');
}

// Lets pending promise callbacks run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

// Records in-page events in the order they are dispatched.
export function recordEvents(names: string[]): { log: Array<[string, unknown]>; stop: () => void } {
  const log: Array<[string, unknown]> = [];
  const listeners = names.map((name) => {
    const l = (e: Event) => log.push([name, (e as CustomEvent).detail]);
    window.addEventListener(name, l);
    return [name, l] as const;
  });
  return { log, stop: () => listeners.forEach(([n, l]) => window.removeEventListener(n, l)) };
}
