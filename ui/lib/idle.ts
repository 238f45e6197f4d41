// Idle periods. WebKitGTK offers no requestIdleCallback, so the timer fallbacks are
// what runs in the application.
type IdleWindow = Window & {
  requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

export function hasIdleCallbacks(): boolean {
  return typeof window !== 'undefined' && typeof (window as IdleWindow).requestIdleCallback === 'function';
}

// Calls `fn` in the next idle period (at most `timeout` ms away), or after `fallback` ms
// where idle periods are not offered. Answers the cancel function.
export function whenIdle(fn: () => void, timeout: number, fallback: number): () => void {
  const w = window as IdleWindow;
  if (hasIdleCallbacks()) {
    const id = w.requestIdleCallback!(() => fn(), { timeout });
    return () => w.cancelIdleCallback?.(id);
  }
  const id = window.setTimeout(fn, fallback);
  return () => window.clearTimeout(id);
}

export function idle(timeout: number, fallback: number): Promise<void> {
  return new Promise((resolve) => whenIdle(resolve, timeout, fallback));
}

// After `delay` ms, then an idle period of at most `idleMax` ms (`fallback` ms where
// idle periods are not offered), calls `fn`. Answers the cancel function.
export function afterIdle(delay: number, idleMax: number, fn: () => void, fallback = 50): () => void {
  let cancelIdle: (() => void) | null = null;
  const timer = window.setTimeout(() => {
    cancelIdle = whenIdle(fn, idleMax, fallback);
  }, delay);
  return () => {
    window.clearTimeout(timer);
    cancelIdle?.();
  };
}
