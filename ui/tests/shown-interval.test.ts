import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { intervalWhileShown } from '../lib/shown-interval';

let state: DocumentVisibilityState = 'visible';
const become = (next: DocumentVisibilityState) => {
  state = next;
  document.dispatchEvent(new Event('visibilitychange'));
};

describe('intervalWhileShown', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    state = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  });
  afterEach(() => {
    vi.useRealTimers();
    Reflect.deleteProperty(document, 'visibilityState');
  });

  it('keeps no timer while hidden and catches up once when shown again', () => {
    const tick = vi.fn();
    const stop = intervalWhileShown(tick, 1000);
    vi.advanceTimersByTime(3000);
    expect(tick).toHaveBeenCalledTimes(3);

    become('hidden');
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(10_000);
    expect(tick).toHaveBeenCalledTimes(3);

    become('visible');
    expect(tick).toHaveBeenCalledTimes(4);
    // A second "shown" event while already shown neither ticks nor adds a timer.
    become('visible');
    expect(tick).toHaveBeenCalledTimes(4);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(1000);
    expect(tick).toHaveBeenCalledTimes(5);

    stop();
    expect(vi.getTimerCount()).toBe(0);
    become('hidden');
    become('visible');
    vi.advanceTimersByTime(5000);
    expect(tick).toHaveBeenCalledTimes(5);
  });

  it('started on a hidden page waits for it to be shown', () => {
    state = 'hidden';
    const tick = vi.fn();
    const stop = intervalWhileShown(tick, 1000);
    vi.advanceTimersByTime(5000);
    expect(tick).not.toHaveBeenCalled();
    become('visible');
    expect(tick).toHaveBeenCalledTimes(1);
    stop();
  });
});
