'use client';
// The dashboard: the header with the core's switches, and the user's card grid with edit
// mode, drag-and-drop ordering and the widget library.
import {
  closestCenter,
  DndContext,
  DragOverlay,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
} from '@dnd-kit/core';
import { rectSortingStrategy, SortableContext, sortableKeyboardCoordinates, useSortable } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { GripVertical, X } from 'lucide-react';
import { useState, type CSSProperties, type ReactNode } from 'react';
import { useRouter } from 'next/navigation';
import { useTranslation } from 'react-i18next';
import { showNotice } from '../../lib/notice';
import { renderDashboardCard } from './cards';
import { resolveVariant, type DashboardCard } from './layout-model';
import { resetStoredLayout, useDashboardLayout } from './layout-store';
import { useDashboardRuntime, type DashboardState } from './useDashboardRuntime';
import { WidgetLibraryDialog } from './WidgetLibrary';

const EASING = 'cubic-bezier(0.25, 1, 0.5, 1)';

function spanClass(card: DashboardCard): string {
  const size = resolveVariant(card.type, card.variant).size;
  if (size === 'large-full') return 'md:col-span-2 row-span-2';
  if (size === 'full') return 'md:col-span-2';
  return '';
}

function SortableCard({
  card,
  editing,
  onRemove,
  children,
}: {
  card: DashboardCard;
  editing: boolean;
  onRemove: () => void;
  children: ReactNode;
}) {
  const { t } = useTranslation();
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({
    id: card.id,
    disabled: !editing,
    transition: { duration: 200, easing: EASING },
  });
  const style: CSSProperties = {
    transform: CSS.Transform.toString(transform),
    transition,
    opacity: isDragging ? 0.5 : 1,
    zIndex: isDragging ? 999 : undefined,
  };
  return (
    <div
      ref={setNodeRef}
      style={style}
      data-card-id={card.id}
      data-card-type={card.type}
      data-card-variant={resolveVariant(card.type, card.variant).id}
      className={`relative min-w-0 ${spanClass(card)}`}
    >
      {editing ? (
        <div className="absolute left-1/2 top-1 z-10 flex -translate-x-1/2 gap-1">
          <button
            type="button"
            ref={setActivatorNodeRef}
            data-drag-handle={card.id}
            aria-label={t('dashboard.dragCard')}
            className="cursor-grab rounded-full bg-white/80 p-1 shadow dark:bg-black/60"
            {...attributes}
            {...listeners}
          >
            <GripVertical size={14} />
          </button>
          <button
            type="button"
            data-remove-card={card.id}
            aria-label={t('dashboard.removeCard')}
            onClick={onRemove}
            className="rounded-full bg-white/80 p-1 text-red-500 shadow dark:bg-black/60"
          >
            <X size={14} />
          </button>
        </div>
      ) : null}
      {children}
    </div>
  );
}

function Header({
  state,
  editing,
  onEdit,
  onAdd,
  onReset,
  onDone,
}: {
  state: DashboardState;
  editing: boolean;
  onEdit: () => void;
  onAdd: () => void;
  onReset: () => void;
  onDone: () => void;
}) {
  const { t } = useTranslation();
  const config = state.activeConfig ?? state.fallbackConfig;
  const fileName = config ? config.split(/[/\\]/).pop() || config : t('dashboard.noConfigSelected');
  const coreDisabled = state.busy.core || !state.runningKnown;
  return (
    <div className="mb-4 flex flex-wrap items-start justify-between gap-3">
      <div>
        <h1 className="text-2xl font-semibold" data-dashboard-title="">
          {t('dashboard.title')}
        </h1>
        <p className="text-sm text-[hsl(var(--muted-foreground))]">{t('dashboard.subtitle')}</p>
        <div className="mt-2 flex items-center gap-2 text-sm">
          <span
            data-status-badge={state.runningKnown ? (state.isRunning ? 'running' : 'stopped') : 'unknown'}
            className={`rounded-full px-2 py-0.5 text-xs ${state.isRunning ? 'bg-emerald-500/15 text-emerald-600' : 'bg-black/5'}`}
          >
            {!state.runningKnown ? t('common.loading') : state.isRunning ? t('dashboard.running') : t('dashboard.notRunning')}
          </span>
          <span data-config-name="" className="text-[hsl(var(--muted-foreground))]">
            {fileName}
          </span>
        </div>
      </div>
      <div className="flex flex-wrap gap-2">
        <button type="button" data-action="start" disabled={coreDisabled} onClick={() => void state.start()} className="rounded-[12px] bg-accent-blue px-3 py-2 text-sm text-white disabled:opacity-50">
          {t('dashboard.start')}
        </button>
        <button type="button" data-action="stop" disabled={coreDisabled} onClick={() => void state.stop()} className="rounded-[12px] bg-black/5 px-3 py-2 text-sm disabled:opacity-50 dark:bg-white/10">
          {t('dashboard.stop')}
        </button>
        <button
          type="button"
          data-action="restart"
          disabled={coreDisabled || !state.isRunning}
          onClick={() => void state.restart()}
          className="rounded-[12px] bg-black/5 px-3 py-2 text-sm disabled:opacity-50 dark:bg-white/10"
        >
          {t('dashboard.restart')}
        </button>
        {editing ? (
          <>
            <button type="button" data-action="add-card" onClick={onAdd} className="rounded-[12px] bg-accent-blue px-3 py-2 text-sm text-white">
              {t('dashboard.addCard')}
            </button>
            <button type="button" data-action="reset" onClick={onReset} className="rounded-[12px] bg-black/5 px-3 py-2 text-sm dark:bg-white/10">
              {t('dashboard.reset')}
            </button>
            <button type="button" data-action="done" onClick={onDone} className="rounded-[12px] bg-black/5 px-3 py-2 text-sm dark:bg-white/10">
              {t('dashboard.done')}
            </button>
          </>
        ) : (
          <button type="button" data-action="customize" onClick={onEdit} className="rounded-[12px] bg-black/5 px-3 py-2 text-sm dark:bg-white/10">
            {t('dashboard.customizeLayout')}
          </button>
        )}
      </div>
    </div>
  );
}

const BANNER_COLOURS = {
  success: 'bg-emerald-500/15 text-emerald-700',
  error: 'bg-red-500/15 text-red-700',
  info: 'bg-info/15 text-info',
  warning: 'bg-amber-500/15 text-amber-700',
};

export default function DashboardBody() {
  const { t } = useTranslation();
  const state = useDashboardRuntime();
  const router = useRouter();
  const layout = useDashboardLayout();
  const [libraryOpen, setLibraryOpen] = useState(false);
  const [dragging, setDragging] = useState<string | null>(null);
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 10 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  const cards = layout.cards;

  const onDragStart = (event: DragStartEvent) => setDragging(String(event.active.id));
  const onDragEnd = (event: DragEndEvent) => {
    setDragging(null);
    const over = event.over?.id;
    if (over === undefined || over === event.active.id) return;
    const from = cards.findIndex((c) => c.id === event.active.id);
    const to = cards.findIndex((c) => c.id === over);
    if (from >= 0 && to >= 0) layout.reorderCards(from, to);
  };

  const reset = async () => {
    if (!window.confirm(t('dashboard.confirmReset'))) return;
    const failure = await resetStoredLayout();
    if (failure) state.showBanner('error', failure);
    else window.location.reload();
  };

  const draggedCard = dragging ? cards.find((c) => c.id === dragging) : undefined;
  return (
    <div data-dashboard="" className="p-1">
      <Header
        state={state}
        editing={layout.isEditMode}
        onEdit={() => layout.setEditMode(true)}
        onAdd={() => setLibraryOpen(true)}
        onReset={() => void reset()}
        onDone={() => layout.setEditMode(false)}
      />
      {state.banner ? (
        <div data-dashboard-banner={state.banner.type} className={`mb-3 rounded-[12px] px-3 py-2 text-sm ${BANNER_COLOURS[state.banner.type]}`}>
          {state.banner.message}
        </div>
      ) : null}
      {state.startFailure ? (
        <div role="dialog" data-start-failure="" className="mb-3 rounded-[16px] border border-red-300 bg-red-500/10 p-3 text-sm">
          <div className="font-semibold">{t('dashboard.startFailed')}</div>
          <pre className="my-2 whitespace-pre-wrap text-xs">{state.startFailure}</pre>
          <div className="flex flex-wrap gap-2">
            <button
              type="button"
              data-action="open-core-settings"
              onClick={() => {
                state.clearStartFailure();
                router.push('/settings?tab=kernel');
              }}
              className="rounded-[10px] bg-black/5 px-3 py-1"
            >
              {t('dashboard.openCoreSettings')}
            </button>
            <button type="button" onClick={state.clearStartFailure} className="rounded-[10px] bg-black/5 px-3 py-1">
              {t('common.confirm')}
            </button>
          </div>
        </div>
      ) : null}
      <DndContext sensors={sensors} collisionDetection={closestCenter} onDragStart={onDragStart} onDragEnd={onDragEnd} onDragCancel={() => setDragging(null)}>
        <SortableContext items={cards.map((c) => c.id)} strategy={rectSortingStrategy}>
          <div data-card-grid="" className="grid grid-flow-row-dense grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-4" style={{ gridAutoRows: '144px' }}>
            {cards.map((card) => (
              <SortableCard key={card.id} card={card} editing={layout.isEditMode} onRemove={() => void layout.removeCard(card.id)}>
                {renderDashboardCard(card.type, card.variant, { cardId: card.id, state, editing: layout.isEditMode })}
              </SortableCard>
            ))}
          </div>
        </SortableContext>
        <DragOverlay dropAnimation={{ duration: 200, easing: EASING }}>
          {draggedCard ? (
            <div style={{ transform: 'scale(1.05)', opacity: 0.9, height: '100%' }}>
              {renderDashboardCard(draggedCard.type, draggedCard.variant, { cardId: draggedCard.id, state })}
            </div>
          ) : null}
        </DragOverlay>
      </DndContext>
      <WidgetLibraryDialog
        open={libraryOpen}
        onOpenChange={setLibraryOpen}
        cards={layout.allCards}
        onAdd={(type, variant) => {
          layout.addCard(type, variant);
          setLibraryOpen(false);
          showNotice({ type: 'success', message: t('dashboard.widgetLibrary.added') });
        }}
        renderPreview={(type, variant) => renderDashboardCard(type, variant, { preview: true })}
      />
    </div>
  );
}
