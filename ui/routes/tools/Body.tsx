'use client';
// The tools page: one card per network tool, and the node the current route uses, which
// the reachability dialog shows.
import { ArrowRightLeft, Gauge, Network, Route, Tv, type LucideIcon } from 'lucide-react';
import { useRouter } from 'next/navigation';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { MediaTestDialog } from '../../components/media-test/MediaTestDialog';
import { Button } from '../../components/ui/button';
import { useToolsNode } from './node-name';

interface ToolCard {
  id: string;
  icon: LucideIcon;
  title: string;
  description: string;
  detail: string;
  button: string;
  route?: string;
}

const CARDS: ToolCard[] = [
  {
    id: 'media',
    icon: Tv,
    title: 'tools.mediaTest.title',
    description: 'tools.mediaTest.description',
    detail: 'tools.mediaTest.detail',
    button: 'tools.mediaTest.start',
  },
  { id: 'mtr', icon: Route, title: 'tools.mtr.title', description: 'tools.mtr.subtitle', detail: 'tools.mtr.detail', button: 'tools.mtr.open', route: '/tools/mtr/' },
  {
    id: 'iperf',
    icon: Network,
    title: 'tools.iperf.title',
    description: 'tools.iperf.subtitle',
    detail: 'tools.iperf.detail',
    button: 'tools.iperf.open',
    route: '/tools/iperf/',
  },
  {
    id: 'speedtest',
    icon: Gauge,
    title: 'tools.speedTest.title',
    description: 'tools.speedTest.subtitle',
    detail: 'tools.speedTest.detail',
    button: 'tools.speedTest.open',
    route: '/tools/speedtest/',
  },
  {
    id: 'converter',
    icon: ArrowRightLeft,
    title: 'converter.title',
    description: 'converter.subtitle',
    detail: 'tools.converter.detail',
    button: 'tools.converter.open',
    route: '/converter/',
  },
];

export default function ToolsBody() {
  const { t } = useTranslation();
  const router = useRouter();
  const node = useToolsNode();
  const [mediaOpen, setMediaOpen] = useState(false);
  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-6 p-6" data-tools-page="">
      <header>
        <h1 className="text-2xl font-semibold" data-page-heading="">
          {t('tools.title')}
        </h1>
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('tools.subtitle')}</p>
      </header>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        {CARDS.map((card) => {
          const Icon = card.icon;
          return (
            <section
              key={card.id}
              data-tool-card={card.id}
              className="flex flex-col gap-3 rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-5 shadow-sm"
            >
              <div className="flex items-center gap-3">
                <span className="flex h-10 w-10 items-center justify-center rounded-[12px] bg-accent-blue/15 text-accent-blue">
                  <Icon size={20} />
                </span>
                <div className="min-w-0">
                  <h2 className="font-semibold">{t(card.title)}</h2>
                  <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(card.description)}</p>
                </div>
              </div>
              <p className="flex-1 text-sm text-[hsl(var(--muted-foreground))]">{t(card.detail)}</p>
              <Button
                data-tool-open={card.id}
                className="self-start"
                onClick={() => (card.route ? router.push(card.route) : setMediaOpen(true))}
              >
                {t(card.button)}
              </Button>
            </section>
          );
        })}
      </div>
      <MediaTestDialog open={mediaOpen} onOpenChange={setMediaOpen} currentNode={node} />
    </div>
  );
}
