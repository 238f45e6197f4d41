'use client';
// The frame every dashboard card is drawn in (its icon, title and an optional aside) and
// the icon of each card type, which the widget library shows too.
import {
  Activity,
  ChartColumn,
  CloudDownload,
  Gauge,
  Globe,
  Image as ImageIcon,
  Layers,
  Network,
  PieChart,
  Route,
  Scale,
  Tv,
  Wifi,
  type LucideIcon,
} from 'lucide-react';
import type { ReactNode } from 'react';
import type { CardType } from './layout-model';

export const ICONS: Record<CardType, LucideIcon> = {
  'network-info': Activity,
  'network-control': Network,
  'proxy-mode': Layers,
  'ip-address': Globe,
  'traffic-chart': Gauge,
  'traffic-ranking': ChartColumn,
  'usage-overview': PieChart,
  'subscription-info': CloudDownload,
  'rules-overview': Scale,
  'connectivity-check': Wifi,
  'media-test': Tv,
  'route-trace': Route,
  image: ImageIcon,
};

export function CardSurface({
  type,
  title,
  aside,
  children,
}: {
  type: CardType;
  title: string;
  aside?: ReactNode;
  children: ReactNode;
}) {
  const Icon = ICONS[type];
  return (
    <div className="flex h-full flex-col rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-5 shadow-sm">
      <div className="mb-3 flex items-center justify-between gap-2">
        <div className="flex min-w-0 items-center gap-2 text-[0.75rem] font-semibold uppercase text-[hsl(var(--muted-foreground))]">
          <Icon size={16} className="shrink-0" />
          <span data-card-title="" className="truncate" title={title}>
            {title}
          </span>
        </div>
        {aside ? <div className="flex min-w-0 max-w-[60%] shrink-0 items-center justify-end">{aside}</div> : null}
      </div>
      <div className="min-h-0 flex-1">{children}</div>
    </div>
  );
}
