// Pure geometry of the usage charts, kept apart from the components so it can be tested.

export function barGap(buckets: number): number {
  if (buckets > 20) return 3;
  if (buckets > 10) return 6;
  return 12;
}

// The first bucket with the largest total above 0, or -1.
export function peakBucket(points: Array<{ total: number }>): number {
  let best = -1;
  let bestTotal = 0;
  points.forEach((p, i) => {
    const total = Number(p?.total) || 0;
    if (total > bestTotal) {
      bestTotal = total;
      best = i;
    }
  });
  return best;
}

// Heights (percent of the plot) of a bucket's proxy and direct parts; null for a stub.
export function stackHeights(point: { proxy: number; direct: number; total: number }, scale: number) {
  if (!((Number(point?.total) || 0) > 0)) return null;
  const s = Math.max(1, scale);
  const part = (v: number) => Math.max(2.5, ((Number(v) || 0) / s) * 100);
  return { proxy: part(point.proxy), direct: part(point.direct) };
}

export function segmentWidths(values: number[]): number[] | null {
  const sum = values.reduce((a, v) => a + (v > 0 ? v : 0), 0);
  if (!(sum > 0)) return null;
  return values.map((v) => (v > 0 ? (v / sum) * 100 : 0));
}

const r2 = (n: number) => Number(n.toFixed(2)).toString();

// A smooth line through the points: cubic segments whose control points sit at the
// middle of each step.
export function smoothPath(points: Array<[number, number]>): string {
  if (points.length === 0) return '';
  let d = `M${r2(points[0][0])},${r2(points[0][1])}`;
  for (let i = 1; i < points.length; i++) {
    const [x0, y0] = points[i - 1];
    const [x1, y1] = points[i];
    const xm = (x0 + x1) / 2;
    d += ` C${r2(xm)},${r2(y0)} ${r2(xm)},${r2(y1)} ${r2(x1)},${r2(y1)}`;
  }
  return d;
}

export function trendPoints(values: number[], scale: number): Array<[number, number]> {
  const n = values.length;
  if (n < 2) return [];
  return values.map((v, i) => [8 + (i * 304) / (n - 1), 66 - (56 * (Number(v) || 0)) / scale]);
}

export function trendScale(values: number[], previous: number[]): number {
  return Math.max(1, 1.1 * Math.max(0, ...values.map(Number), ...previous.map(Number)));
}

export function heatOpacity(value: number, scale: number, compact: boolean): number {
  const m = compact ? 0.1 : 0.08;
  return m + ((Number(value) || 0) / Math.max(1, scale)) * (1 - m);
}

export function clampBubble(percent: number): number {
  return Math.min(86, Math.max(14, percent));
}
