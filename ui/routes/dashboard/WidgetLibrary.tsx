'use client';
// The widget library: a gallery of every card type, and a detail view that steps through
// a type's variants before adding one.
import * as DialogPrimitive from '@radix-ui/react-dialog';
import { ChevronLeft, ChevronRight, X } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { ICONS } from './card-surface';
import { cardDefinition, galleryOrder, type CardType, type CardVariant, type DashboardCard } from './layout-model';

const SIZE_KEYS: Record<string, string> = {
  'large-full': 'dashboard.widgetLibrary.sizeExtraLargeFull',
  full: 'dashboard.widgetLibrary.sizeFull',
  half: 'dashboard.widgetLibrary.sizeHalf',
};

function Preview({ variant, children }: { variant: CardVariant; children: ReactNode }) {
  const width = variant.width === 'full' ? 560 : 272;
  const height = variant.size === 'large-full' ? 304 : 144;
  return (
    <div inert aria-hidden="true" className="pointer-events-none select-none" style={{ width, height }}>
      {children}
    </div>
  );
}

export function WidgetLibraryDialog({
  open,
  onOpenChange,
  cards,
  onAdd,
  renderPreview,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  cards: DashboardCard[];
  onAdd: (type: CardType, variant: string) => void;
  renderPreview: (type: CardType, variant: string) => ReactNode;
}) {
  const { t } = useTranslation();
  const [detail, setDetail] = useState<CardType | null>(null);
  const [index, setIndex] = useState(0);
  const swipe = useRef<{ x: number; time: number } | null>(null);

  useEffect(() => {
    if (open) return;
    const timer = setTimeout(() => {
      setDetail(null);
      setIndex(0);
    }, 200);
    return () => clearTimeout(timer);
  }, [open]);

  const shownTypes = new Set(cards.filter((c) => c.enabled).map((c) => c.type));
  const def = detail ? cardDefinition(detail) : null;
  const variants = def?.variants ?? [];
  const variant = variants[Math.min(index, variants.length - 1)];
  const step = (delta: number) => setIndex((i) => Math.max(0, Math.min(variants.length - 1, i + delta)));

  const sizeLabel = (v: CardVariant) => {
    const size = t(SIZE_KEYS[v.size]);
    const own = t(v.nameKey);
    return variants.length > 1 && own !== size ? `${own} · ${size}` : size;
  };

  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-[1000] bg-black/40 backdrop-blur-sm" />
        <DialogPrimitive.Content
          data-widget-library=""
          aria-describedby={undefined}
          className="fixed left-1/2 top-1/2 z-[1001] flex w-[min(680px,calc(100vw-32px))] -translate-x-1/2 -translate-y-1/2 flex-col overflow-hidden rounded-[28px] bg-[hsl(var(--popover))] p-6 text-[hsl(var(--foreground))] shadow-2xl"
          style={{ height: 'min(760px, 86vh)' }}
          onKeyDown={(e) => {
            if (!detail) return;
            if (e.key === 'ArrowLeft') step(-1);
            if (e.key === 'ArrowRight') step(1);
          }}
        >
          <DialogPrimitive.Close className="absolute right-4 top-4 rounded-full p-1 opacity-70 hover:opacity-100">
            <X size={16} />
          </DialogPrimitive.Close>
          {!def ? (
            <div data-library-view="gallery" className="flex min-h-0 flex-1 flex-col">
              <DialogPrimitive.Title className="text-lg font-semibold">{t('dashboard.widgetLibrary.title')}</DialogPrimitive.Title>
              <p className="mb-4 text-sm opacity-75">{t('dashboard.widgetLibrary.subtitle')}</p>
              <div className="min-h-0 flex-1 overflow-y-auto">
                <div className="mx-auto grid grid-cols-2 gap-4" style={{ width: 576 }}>
                  {galleryOrder().map((d) => {
                    const Icon = ICONS[d.type];
                    const full = d.variants[0].width === 'full';
                    return (
                      <button
                        key={d.type}
                        type="button"
                        data-library-item={d.type}
                        onClick={() => {
                          setDetail(d.type);
                          setIndex(0);
                        }}
                        className={`flex flex-col gap-2 overflow-hidden rounded-[var(--radius-item)] border border-[hsl(var(--border))] p-2 text-left hover:bg-black/5 ${full ? 'col-span-2' : ''}`}
                      >
                        <div className="overflow-hidden" style={{ height: 110 }}>
                          <div style={{ transform: 'scale(0.5)', transformOrigin: 'top left' }}>
                            <Preview variant={d.variants[0]}>{renderPreview(d.type, d.variants[0].id)}</Preview>
                          </div>
                        </div>
                        <div className="flex items-center gap-2 text-sm font-medium">
                          <Icon size={16} />
                          <span>{t(d.titleKey)}</span>
                          {shownTypes.has(d.type) ? (
                            <span data-on-dashboard="" className="ml-auto rounded-full bg-accent-blue/15 px-2 text-xs text-accent-blue">
                              {t('dashboard.widgetLibrary.onDashboard')}
                            </span>
                          ) : null}
                        </div>
                      </button>
                    );
                  })}
                </div>
              </div>
            </div>
          ) : (
            <div data-library-view="detail" data-library-type={def.type} className="flex min-h-0 flex-1 flex-col gap-3">
              <button type="button" data-library-back="" onClick={() => setDetail(null)} className="flex items-center gap-1 self-start text-sm">
                <ChevronLeft size={16} /> {t('dashboard.widgetLibrary.back')}
              </button>
              <DialogPrimitive.Title className="text-lg font-semibold">{t(def.titleKey)}</DialogPrimitive.Title>
              <p className="text-sm opacity-75">{t(def.descriptionKey)}</p>
              <div
                className="relative flex flex-1 items-center justify-center"
                onPointerDown={(e) => (swipe.current = { x: e.clientX, time: e.timeStamp })}
                onPointerUp={(e) => {
                  const start = swipe.current;
                  swipe.current = null;
                  if (!start) return;
                  const dx = e.clientX - start.x;
                  const speed = Math.abs(dx) / Math.max(1, e.timeStamp - start.time) * 1000;
                  if (Math.abs(dx) >= 60 || speed >= 400) step(dx < 0 ? 1 : -1);
                }}
              >
                {index > 0 ? (
                  <button type="button" aria-label={t('dashboard.widgetLibrary.previousSize')} onClick={() => step(-1)} className="absolute left-0 rounded-full p-2">
                    <ChevronLeft size={20} />
                  </button>
                ) : null}
                <Preview variant={variant}>{renderPreview(def.type, variant.id)}</Preview>
                {index < variants.length - 1 ? (
                  <button type="button" aria-label={t('dashboard.widgetLibrary.nextSize')} onClick={() => step(1)} className="absolute right-0 rounded-full p-2">
                    <ChevronRight size={20} />
                  </button>
                ) : null}
              </div>
              <div className="text-center text-sm" data-variant-label="">
                {sizeLabel(variant)}
              </div>
              {def.type === 'network-info' || def.type === 'usage-overview' ? (
                <div role="group" aria-label={t('dashboard.widgetLibrary.networkVariants')} className="flex flex-wrap justify-center gap-2">
                  {variants.map((v, i) => (
                    <button
                      key={v.id}
                      type="button"
                      aria-pressed={i === index}
                      onClick={() => setIndex(i)}
                      className={`rounded-full px-3 py-1 text-xs ${i === index ? 'bg-accent-blue text-white' : 'bg-black/5'}`}
                    >
                      {t(v.nameKey)}
                    </button>
                  ))}
                </div>
              ) : variants.length > 1 ? (
                <div className="flex justify-center gap-1">
                  {variants.map((v, i) => (
                    <span key={v.id} className={`h-2 w-2 rounded-full ${i === index ? 'bg-accent-blue' : 'bg-slate-300'}`} />
                  ))}
                </div>
              ) : null}
              <button
                type="button"
                data-library-add=""
                onClick={() => onAdd(def.type, variant.id)}
                className="self-center rounded-[12px] bg-accent-blue px-4 py-2 text-sm font-medium text-white"
              >
                {t('dashboard.widgetLibrary.addToDashboard')}
              </button>
            </div>
          )}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
