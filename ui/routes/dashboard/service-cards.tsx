'use client';
// The dashboard's connectivity, media services and picture cards.
import { ChevronLeft, ChevronRight, ImagePlus, Loader2, Pencil, Play, Trash2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { MediaTestDialog } from '../../components/media-test/MediaTestDialog';
import { bridge, isRecord } from '../../lib/bridge';
import {
  MEDIA_TEST_PREVIEW,
  MEDIA_TEST_SERVICES,
  runMediaTest,
  useMediaTest,
  type MediaTestStatus,
} from '../../lib/media-test';
import { showNotice } from '../../lib/notice';
import { useDarkMode } from '../../lib/use-dark-mode';
import { CardSurface } from './card-surface';
import {
  CONNECTIVITY_TARGETS,
  connectivitySummary,
  imageMemory,
  LEVEL_COLOURS,
  LEVEL_TEXTS,
  replyError,
  runConnectivityCheck,
  scaledSize,
  useConnectivity,
  type ConnectivityResult,
  type ConnectivityState,
} from './connectivity';

const muted = 'text-[hsl(var(--muted-foreground))]';

// Our own simple glyphs, one path each, drawn in the text colour.
const GLYPHS: Record<string, string> = {
  netflix: 'M6 2h3.2l5.6 13.5V2H18v20h-3.2L9.2 8.5V22H6z',
  google: 'M12 2a10 10 0 1 0 9.8 12H12v-3.6h9.9c.1.5.1 1 .1 1.6A10 10 0 1 1 18.9 4.8l-2.6 2.6A6.4 6.4 0 1 0 18 14h-6v.1z',
  youtube: 'M3 6.5C3 5 4 4 5.5 4h13C20 4 21 5 21 6.5v11c0 1.5-1 2.5-2.5 2.5h-13C4 20 3 19 3 17.5zM10 8.5v7l6-3.5z',
  github: 'M12 2a10 10 0 0 0-3.2 19.5c.5.1.7-.2.7-.5v-2c-2.8.6-3.4-1.2-3.4-1.2-.5-1.1-1.1-1.4-1.1-1.4-.9-.6.1-.6.1-.6 1 .1 1.5 1 1.5 1 .9 1.5 2.4 1.1 2.9.8.1-.6.4-1.1.6-1.3-2.2-.3-4.6-1.1-4.6-5 0-1.1.4-2 1-2.7-.1-.3-.4-1.3.1-2.7 0 0 .8-.3 2.8 1a9.6 9.6 0 0 1 5 0c2-1.3 2.8-1 2.8-1 .5 1.4.2 2.4.1 2.7.6.7 1 1.6 1 2.7 0 3.9-2.4 4.7-4.6 5 .4.3.7.9.7 1.9v2.8c0 .3.2.6.7.5A10 10 0 0 0 12 2z',
  chatgpt: 'M12 2l8.7 5v10L12 22l-8.7-5V7zm0 3.5L6.3 8.8v6.4L12 18.5l5.7-3.3V8.8zm0 3a3.5 3.5 0 1 1 0 7 3.5 3.5 0 0 1 0-7z',
  telegram: 'M21.5 3.5L2.8 10.7c-1 .4-1 1.4 0 1.7l4.7 1.5 1.8 5.6c.2.7 1 .9 1.5.4l2.6-2.5 4.8 3.6c.8.5 1.6.2 1.8-.8L23 4.8c.2-1.1-.6-1.7-1.5-1.3zM9.6 14.3l8.5-7.6-6.6 8.9-.3 3z',
  cloudflare: 'M7 18a5 5 0 0 1-.6-10A6.5 6.5 0 0 1 18.8 9.6 4.2 4.2 0 0 1 18.5 18z',
};

export function BrandIcon({ brand, size = 20 }: { brand: string; size?: number }) {
  const dark = useDarkMode();
  if (brand === 'disney') {
    return (
      <img
        src="/brands/disney-plus.webp"
        alt=""
        width={size}
        height={size}
        style={{ filter: dark ? 'invert(1)' : undefined }}
        className="shrink-0 object-contain"
      />
    );
  }
  const d = GLYPHS[brand];
  if (!d) return null;
  return (
    <svg viewBox="0 0 24 24" width={size} height={size} fill="currentColor" aria-hidden="true" className="shrink-0">
      <path d={d} />
    </svg>
  );
}

// ---------------------------------------------------------------- connectivity

const CONNECTIVITY_PREVIEW: ConnectivityState = {
  results: [
    { id: 'google', level: 'good', delay: 128 },
    { id: 'youtube', level: 'good', delay: 156 },
    { id: 'github', level: 'fair', delay: 412 },
    { id: 'chatgpt', level: 'good', delay: 233 },
    { id: 'telegram', level: 'good', delay: 187 },
    { id: 'cloudflare', level: 'good', delay: 38 },
  ],
  running: false,
  checkedAt: 1,
  error: null,
};

export function ConnectivityCard({ preview, variant }: { preview: boolean; variant: string }) {
  const { t } = useTranslation();
  const live = useConnectivity();
  const state = preview ? CONNECTIVITY_PREVIEW : live;
  const check = () => {
    if (!preview) void runConnectivityCheck();
  };
  const value = (r: ConnectivityResult, unit: boolean) =>
    r.level === 'pending' ? (state.running ? '···' : '--') : r.delay === null ? t('dashboard.connectivity.timeout') : unit ? `${r.delay}ms` : `${r.delay}`;
  const status = (r: ConnectivityResult) =>
    r.level === 'pending'
      ? t(state.running ? 'dashboard.connectivity.checking' : 'dashboard.connectivity.notChecked')
      : t(LEVEL_TEXTS[r.level]);
  const summary = variant === 'small' ? null : connectivitySummary(state);
  const label = (id: string) => CONNECTIVITY_TARGETS.find((x) => x.id === id)?.label ?? id;
  const dot = (r: ConnectivityResult) => (
    <span className="absolute -right-0.5 -top-0.5 h-2 w-2 rounded-full" data-level-dot={LEVEL_COLOURS[r.level]} style={{ background: LEVEL_COLOURS[r.level] }} />
  );
  const common = (r: ConnectivityResult) => ({
    'data-connectivity': r.id,
    'data-level': r.level,
    'data-status': status(r),
    title: `${label(r.id)} · ${status(r)}`,
  });
  let body;
  if (variant === 'list') {
    body = (
      <div className="flex h-full flex-col justify-around gap-2">
        {state.results.map((r) => (
          <div key={r.id} {...common(r)} className="flex items-center gap-3 text-sm">
            <span className="relative">
              <BrandIcon brand={r.id} size={18} />
            </span>
            <span className="w-24">{label(r.id)}</span>
            <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-black/5 dark:bg-white/10">
              {r.delay !== null ? (
                <div className="h-full rounded-full" style={{ width: `${Math.max(0.08, 1 - r.delay / 1500) * 100}%`, background: LEVEL_COLOURS[r.level] }} />
              ) : null}
            </div>
            <span className="w-16 text-right text-xs" data-connectivity-value="">
              {value(r, true)}
            </span>
          </div>
        ))}
      </div>
    );
  } else {
    const small = variant === 'small';
    body = (
      <div className={`grid h-full gap-2 ${small ? 'grid-cols-3 grid-rows-2' : 'grid-cols-6'}`}>
        {state.results.map((r) => (
          <div
            key={r.id}
            {...common(r)}
            className={`flex min-h-0 min-w-0 items-center justify-center rounded-[12px] bg-black/[0.03] p-1 dark:bg-white/5 ${small ? 'gap-1.5' : 'flex-col gap-1'}`}
          >
            <span className="relative">
              <BrandIcon brand={r.id} size={small ? 18 : 22} />
              {dot(r)}
            </span>
            {small ? null : <span className="text-[11px]">{label(r.id)}</span>}
            <span className="text-xs font-semibold" data-connectivity-value="">
              {value(r, !small)}
            </span>
          </div>
        ))}
      </div>
    );
  }
  return (
    <div className={`h-full ${preview ? '' : 'cursor-pointer'}`} onClick={check}>
      <CardSurface
        type="connectivity-check"
        title={t('dashboard.connectivity.title')}
        aside={
          <div className="flex items-center gap-2">
            {summary ? (
              <span className={`text-xs ${muted}`} data-connectivity-summary="">
                {summary}
              </span>
            ) : null}
            <button
              type="button"
              data-connectivity-check=""
              disabled={preview || state.running}
              onClick={(event) => {
                event.stopPropagation();
                check();
              }}
              className="flex items-center gap-1 rounded-full bg-black/5 px-2 py-0.5 text-xs disabled:opacity-60 dark:bg-white/10"
            >
              {state.running ? <Loader2 size={12} className="animate-spin" /> : null}
              {t(state.running ? 'dashboard.connectivity.checking' : 'dashboard.connectivity.check')}
            </button>
          </div>
        }
      >
        {body}
      </CardSurface>
    </div>
  );
}

// ---------------------------------------------------------------- media services

const STATUS_COLOURS: Record<MediaTestStatus, string> = {
  supported: 'text-emerald-500',
  reachable: 'text-emerald-500',
  partial: 'text-amber-500',
  restricted: 'text-red-500',
  failed: 'text-red-500',
  pending: muted,
  testing: muted,
  unknown: muted,
};

export function MediaCard({ preview, variant }: { preview: boolean; variant: string }) {
  const { t } = useTranslation();
  const live = useMediaTest();
  const state = preview ? MEDIA_TEST_PREVIEW : live;
  const [index, setIndex] = useState(0);
  const [dialog, setDialog] = useState(false);
  const small = variant === 'small';
  const services = small ? [MEDIA_TEST_SERVICES[index]] : MEDIA_TEST_SERVICES;
  const disabled = preview || state.running;
  const entry = (id: string) => state.results.find((e) => e.id === id);
  const tile = (service: (typeof MEDIA_TEST_SERVICES)[number]) => {
    const e = entry(service.id);
    const status = e?.status ?? 'pending';
    return (
      <button
        key={service.id}
        type="button"
        data-media-entry={service.id}
        data-status={status}
        disabled={disabled}
        title={t('dashboard.mediaTest.testService', { service: service.name })}
        onClick={(event) => {
          event.stopPropagation();
          void runMediaTest(service.id);
        }}
        className="flex min-h-0 min-w-0 flex-1 flex-col items-center justify-center gap-0.5 rounded-[12px] bg-black/[0.03] p-1.5 disabled:cursor-default dark:bg-white/5"
      >
        {small ? (
          <span className="flex items-center gap-1.5">
            <BrandIcon brand={service.id} size={18} />
            <span className="truncate text-sm font-medium">{service.name}</span>
          </span>
        ) : (
          <>
            <BrandIcon brand={service.id} size={24} />
            <span className="truncate text-sm font-medium">{service.name}</span>
          </>
        )}
        <span className={`max-w-full truncate text-xs ${STATUS_COLOURS[status]}`}>
          {status === 'testing' ? <Loader2 size={12} className="inline animate-spin" /> : null}{' '}
          {t(`dashboard.mediaTest.status.${status}`)}
          {e?.region ? ` · ${e.region}` : ''}
        </span>
      </button>
    );
  };
  const move = (step: number) => setIndex((i) => (i + step + MEDIA_TEST_SERVICES.length) % MEDIA_TEST_SERVICES.length);
  return (
    <>
      <div
        className="h-full cursor-pointer"
        onClick={() => {
          if (!preview) setDialog(true);
        }}
      >
        <CardSurface
          type="media-test"
          title={t('dashboard.mediaTest.title')}
          aside={
            <button
              type="button"
              data-media-check=""
              disabled={disabled}
              onClick={(event) => {
                event.stopPropagation();
                void runMediaTest(small ? MEDIA_TEST_SERVICES[index].id : undefined);
              }}
              className="flex items-center gap-1 rounded-full bg-black/5 px-2 py-0.5 text-xs disabled:opacity-60 dark:bg-white/10"
            >
              {state.running ? <Loader2 size={12} className="animate-spin" /> : <Play size={11} />}
              {t(small ? 'dashboard.mediaTest.check' : 'dashboard.mediaTest.checkAll')}
            </button>
          }
        >
          <div className={small ? 'flex h-full flex-col gap-1.5' : 'contents'}>
          <div className={`flex items-stretch gap-2 ${small ? 'min-h-0 flex-1' : 'h-full'}`}>
            {small ? (
              <button
                type="button"
                aria-label={t('dashboard.mediaTest.previous')}
                disabled={preview}
                onClick={(event) => {
                  event.stopPropagation();
                  move(-1);
                }}
              >
                <ChevronLeft size={16} />
              </button>
            ) : null}
            {services.map(tile)}
            {small ? (
              <button
                type="button"
                aria-label={t('dashboard.mediaTest.next')}
                disabled={preview}
                onClick={(event) => {
                  event.stopPropagation();
                  move(1);
                }}
              >
                <ChevronRight size={16} />
              </button>
            ) : null}
          </div>
          {small ? (
            <div className="flex justify-center gap-1">
              {MEDIA_TEST_SERVICES.map((s, i) => (
                <button
                  key={s.id}
                  type="button"
                  aria-label={s.name}
                  disabled={preview}
                  onClick={(event) => {
                    event.stopPropagation();
                    setIndex(i);
                  }}
                  className={`h-1.5 w-1.5 rounded-full ${i === index ? 'bg-accent-blue' : 'bg-black/20 dark:bg-white/20'}`}
                />
              ))}
            </div>
          ) : null}
          </div>
        </CardSurface>
      </div>
      {preview ? null : <MediaTestDialog open={dialog} onOpenChange={setDialog} />}
    </>
  );
}

// ---------------------------------------------------------------- picture

function decode(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('image decode failed'));
    image.src = dataUrl;
  });
}

// Scaled to at most 1600 px on the longer side; WebP where the view can encode it,
// else JPEG over white.
export async function normaliseImage(dataUrl: string): Promise<{ dataUrl: string; extension: string }> {
  const image = await decode(dataUrl);
  const { width, height } = scaledSize(image.naturalWidth || image.width, image.naturalHeight || image.height);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('canvas unavailable');
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(image, 0, 0, width, height);
  const webp = canvas.toDataURL('image/webp', 0.86);
  if (webp.startsWith('data:image/webp')) return { dataUrl: webp, extension: 'webp' };
  ctx.globalCompositeOperation = 'destination-over';
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, width, height);
  return { dataUrl: canvas.toDataURL('image/jpeg', 0.86), extension: 'jpg' };
}

export function ImageCard({ cardId, preview, variant }: { cardId: string; preview: boolean; variant: string }) {
  const { t } = useTranslation();
  const [picture, setPicture] = useState<string | null>(() => imageMemory.get(cardId) ?? null);
  const [loading, setLoading] = useState(!preview && !imageMemory.has(cardId));
  const [choosing, setChoosing] = useState(false);

  useEffect(() => {
    if (preview) return;
    if (imageMemory.has(cardId)) {
      setPicture(imageMemory.get(cardId) ?? null);
      setLoading(false);
      return;
    }
    let alive = true;
    const load = async () => {
      const api = bridge();
      if (typeof api?.loadDashboardImage !== 'function') return null;
      const reply = await api.loadDashboardImage(cardId);
      if (!(isRecord(reply) && reply.success)) throw new Error(replyError(reply, 'load failed'));
      return typeof reply.dataUrl === 'string' ? reply.dataUrl : null;
    };
    load()
      .then((value) => {
        if (!alive) return;
        imageMemory.set(cardId, value);
        setPicture(value);
      })
      .catch((error) => console.warn('Failed to load dashboard image:', error))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [cardId, preview]);

  const choose = async () => {
    if (preview || choosing) return;
    setChoosing(true);
    try {
      const api = bridge();
      if (typeof api?.pickDashboardImage !== 'function' || typeof api?.saveDashboardImage !== 'function') {
        throw new Error('dashboard image bridge unavailable');
      }
      const picked = await api.pickDashboardImage();
      if (!(isRecord(picked) && picked.success)) {
        if (isRecord(picked) && (picked.canceled === true || picked.error === '用户取消')) return;
        throw new Error(replyError(picked, 'pick failed'));
      }
      if (typeof picked.dataUrl !== 'string' || !picked.dataUrl) return;
      const normal = await normaliseImage(picked.dataUrl);
      const saved = await api.saveDashboardImage(cardId, normal.dataUrl, normal.extension);
      if (!(isRecord(saved) && saved.success)) throw new Error(replyError(saved, 'save failed'));
      imageMemory.set(cardId, normal.dataUrl);
      setPicture(normal.dataUrl);
    } catch (error) {
      console.error('Failed to set dashboard image:', error);
      showNotice({ type: 'error', message: t('dashboard.imageCard.saveFailed') });
    } finally {
      setChoosing(false);
    }
  };

  const remove = async () => {
    imageMemory.delete(cardId);
    try {
      const api = bridge();
      if (typeof api?.removeDashboardImage === 'function') {
        const reply = await api.removeDashboardImage(cardId);
        if (isRecord(reply) && reply.success === false) throw new Error(replyError(reply, 'remove failed'));
      }
      imageMemory.set(cardId, null);
      setPicture(null);
    } catch (error) {
      console.error('Failed to remove dashboard image:', error);
      setPicture(null);
      showNotice({ type: 'error', message: t('dashboard.imageCard.removeFailed') });
    }
  };

  return (
    <div
      data-card="image"
      data-card-id={cardId}
      className="group relative h-full min-h-[150px] overflow-hidden rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] shadow-sm"
    >
      {loading ? (
        <div className="h-full w-full animate-pulse bg-black/5 dark:bg-white/10" />
      ) : picture ? (
        <>
          <img src={picture} alt="" className="absolute inset-0 h-full w-full object-cover" data-image-shown="" />
          <div className="absolute right-3 top-3 flex gap-2 opacity-0 transition group-hover:opacity-100">
            <button
              type="button"
              data-image-change=""
              title={t('dashboard.imageCard.change')}
              onClick={() => void choose()}
              className="rounded-full bg-black/50 p-2 text-white"
            >
              <Pencil size={14} />
            </button>
            <button
              type="button"
              data-image-remove=""
              title={t('dashboard.imageCard.remove')}
              onClick={() => void remove()}
              className="rounded-full bg-black/50 p-2 text-white"
            >
              <Trash2 size={14} />
            </button>
          </div>
        </>
      ) : (
        <button
          type="button"
          data-image-pick=""
          disabled={preview || choosing}
          onClick={() => void choose()}
          className={`flex h-full w-full flex-col items-center justify-center gap-2 ${muted}`}
        >
          {choosing ? <Loader2 size={28} className="animate-spin" /> : <ImagePlus size={28} />}
          {variant === 'large' ? <span className="text-sm">{t('dashboard.imageCard.pick')}</span> : null}
        </button>
      )}
    </div>
  );
}
