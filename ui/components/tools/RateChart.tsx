'use client';
// The throughput pages' rate chart: guide lines, a filled main line and, as children, any
// further line drawn over it.
import type { ReactNode } from 'react';
import { CHART_HEIGHT, CHART_WIDTH, GRID_LINES } from '../../lib/throughput';

export function RateChart({
  fillId,
  mark,
  line,
  area,
  lineMark,
  children,
}: {
  fillId: string;
  mark: Record<string, string>;
  line: string;
  area: string;
  lineMark?: Record<string, string>;
  children?: ReactNode;
}) {
  return (
    <svg viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`} preserveAspectRatio="none" className="mt-3 h-32 w-full" {...mark}>
      <defs>
        <linearGradient id={fillId} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0%" stopColor="rgb(var(--theme-color-rgb))" stopOpacity="0.28" />
          <stop offset="100%" stopColor="rgb(var(--theme-color-rgb))" stopOpacity="0" />
        </linearGradient>
      </defs>
      {GRID_LINES.map((y) => (
        <line key={y} x1="0" x2={CHART_WIDTH} y1={y} y2={y} stroke="currentColor" strokeOpacity="0.08" />
      ))}
      {line && <path d={area} fill={`url(#${fillId})`} />}
      {line && <path d={line} fill="none" stroke="rgb(var(--theme-color-rgb))" strokeWidth="2" {...lineMark} />}
      {children}
    </svg>
  );
}
