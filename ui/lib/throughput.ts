// What the two throughput pages (the speed test and the LAN test) compute alike: stored
// values read back, rate and size figures, the rate chart's paths and a rejection's text.
/* eslint-disable @typescript-eslint/no-explicit-any */

export const isObject = (v: unknown): v is Record<string, any> => v !== null && typeof v === 'object' && !Array.isArray(v);
export const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// A stored JSON text read back; null for none or for text that is not JSON.
export function storedValue(text: string | null | undefined): unknown {
  try {
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

// A stored object's fields; an empty object when the text holds no object.
export function storedRecord(text: string | null | undefined): Record<string, any> {
  const stored = storedValue(text);
  return isObject(stored) ? stored : {};
}

// ---- number formats

export interface Figure {
  value: string;
  unit: string;
}

export function rateFigure(bps: unknown): Figure {
  const v = num(bps);
  if (v >= 1e9) return { value: (v / 1e9).toFixed(2), unit: 'Gbps' };
  if (v >= 1e6) return { value: (v / 1e6).toFixed(v >= 1e8 ? 0 : 1), unit: 'Mbps' };
  return { value: (v / 1e3).toFixed(0), unit: 'Kbps' };
}

export function rateText(bps: unknown): string {
  const f = rateFigure(bps);
  return `${f.value} ${f.unit}`;
}

// "--" for 0 or a missing value.
export function formatRate(bps: unknown): string {
  return num(bps) ? rateText(bps) : '--';
}

export function sizeText(bytes: unknown): string {
  const b = num(bytes);
  if (b >= 1073741824) return `${(b / 1073741824).toFixed(2)} GB`;
  if (b >= 1048576) return `${(b / 1048576).toFixed(1)} MB`;
  return `${(b / 1024).toFixed(0)} KB`;
}

// ---- rate chart

export const CHART_WIDTH = 600;
export const CHART_HEIGHT = 120;
export const GRID_LINES = [30, 60, 90];

// A smooth line through the values, scaled to `top`; empty for no values.
export function linePath(values: number[], top: number): string {
  if (values.length === 0) return '';
  const list = values.length === 1 ? [values[0], values[0]] : values;
  const step = CHART_WIDTH / (list.length - 1);
  const y = (v: number) => (CHART_HEIGHT - 2 - (num(v) / top) * (CHART_HEIGHT - 4)).toFixed(1);
  let path = `M0,${y(list[0])}`;
  for (let k = 1; k < list.length; k++) {
    const cx = ((k - 0.5) * step).toFixed(1);
    path += ` C${cx},${y(list[k - 1])} ${cx},${y(list[k])} ${(k * step).toFixed(1)},${y(list[k])}`;
  }
  return path;
}

// The area under a line: down to the bottom corners and closed.
export function areaPath(line: string): string {
  return line ? `${line} L${CHART_WIDTH},${CHART_HEIGHT} L0,${CHART_HEIGHT} Z` : '';
}

// ---- calls

export function rejectionText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
