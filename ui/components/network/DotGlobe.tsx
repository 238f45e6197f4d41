'use client';
// The dot globe: the earth as land dots on a canvas, with the traced route as arcs,
// markers and labels. Frames are drawn only while the canvas is on screen and the
// document visible, at most one every 32 ms.
import { useEffect, useRef } from 'react';
import { currentLanguage } from '../../lib/i18n';
import { loadLandDots, type LandDot } from '../../lib/network/land-dots';
import {
  clamp,
  DEFAULT_CAMERA,
  fittedCamera,
  project,
  slerp,
  toVector,
  viewport,
  type Camera,
  type LatLon,
  type Vec3,
  type Viewport,
} from '../../lib/network/globe-geometry';
import type { GlobePoint } from '../../lib/network/route-trace';
import { useDarkMode } from '../../lib/use-dark-mode';
import { useOnScreen } from '../../lib/use-on-screen';

export interface GlobeDestination {
  lat: number;
  lon: number;
  label?: string;
}

export interface DotGlobeProps {
  points: readonly GlobePoint[];
  destination?: GlobeDestination | null;
  running?: boolean;
  interactive?: boolean;
  animate?: boolean;
  className?: string;
}

const FRAME_INTERVAL_MS = 32;
const FLIGHT_MS = 900;
const ARC_SAMPLES = 64;

const REGIONS: ReadonlyArray<[number, number, string, string]> = [
  [35, 105, '中国', 'China'],
  [36, 138, '日本', 'Japan'],
  [23.5, 121, '台湾', 'Taiwan'],
  [2, 104, '新加坡', 'Singapore'],
  [22, 79, '印度', 'India'],
  [39, -99, '美国', 'USA'],
  [55, -106, '加拿大', 'Canada'],
  [51, 10, '德国', 'Germany'],
  [-25, 135, '澳大利亚', 'Australia'],
];

interface Palette {
  accent: string;
  sphere: [string, string];
  outline: string;
  bands: [string, string, string];
  labelBox: string;
  labelText: string;
  region: string;
}

const DARK: Palette = {
  accent: '#40CBE0',
  sphere: ['rgba(255,255,255,.035)', 'rgba(255,255,255,.005)'],
  outline: 'rgba(255,255,255,.05)',
  bands: ['rgba(200,205,210,0.18)', 'rgba(200,205,210,0.38)', 'rgba(200,205,210,0.65)'],
  labelBox: 'rgba(42,42,42,.8)',
  labelText: '#f2f2f7',
  region: '#aeb0b4',
};

const LIGHT: Palette = {
  accent: '#30B0C7',
  sphere: ['rgba(110,125,140,.035)', 'rgba(110,125,140,.005)'],
  outline: 'rgba(60,70,80,.06)',
  bands: ['rgba(100,108,116,0.16)', 'rgba(100,108,116,0.32)', 'rgba(100,108,116,0.55)'],
  labelBox: 'rgba(255,255,255,.85)',
  labelText: '#1c1c1e',
  region: '#8e8e93',
};

interface CameraState extends Camera {
  auto: boolean;
  vx: number;
  vy: number;
  dragging: boolean;
  pointerX: number;
  pointerY: number;
  flightStart: number;
  flightKey: string;
}

interface DotCache {
  key: string;
  bands: [number[], number[], number[]];
}

function reducedMotion(): boolean {
  try {
    return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
}

function projectDots(view: Viewport, dots: readonly Vec3[]): DotCache['bands'] {
  const bands: DotCache['bands'] = [[], [], []];
  for (const v of dots) {
    const p = project(view, v);
    if (p.z <= 0) continue;
    bands[Math.min(2, Math.floor(3 * p.z))].push(p.x, p.y);
  }
  return bands;
}

function strokeArc(ctx: CanvasRenderingContext2D, view: Viewport, a: Vec3, b: Vec3) {
  ctx.beginPath();
  let drawing = false;
  for (let n = 0; n <= ARC_SAMPLES; n++) {
    const p = project(view, slerp(a, b, n / ARC_SAMPLES), 1 + 0.035 * Math.sin((Math.PI * n) / ARC_SAMPLES));
    if (p.z <= 0) {
      drawing = false;
      continue;
    }
    if (drawing) ctx.lineTo(p.x, p.y);
    else ctx.moveTo(p.x, p.y);
    drawing = true;
  }
  ctx.stroke();
}

export function DotGlobe({
  points,
  destination = null,
  running = false,
  interactive = true,
  animate = true,
  className,
}: DotGlobeProps) {
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const onScreen = useOnScreen(canvasRef);
  const dark = useDarkMode();
  const props = useRef({ points, destination, running, interactive, animate, dark });
  props.current = { points, destination, running, interactive, animate, dark };
  const dots = useRef<Vec3[]>([]);
  const cache = useRef<DotCache | null>(null);
  const camera = useRef<CameraState>({
    ...DEFAULT_CAMERA,
    auto: true,
    vx: 0,
    vy: 0,
    dragging: false,
    pointerX: 0,
    pointerY: 0,
    flightStart: 0,
    flightKey: '',
  });
  const schedule = useRef<() => void>(() => {});

  useEffect(() => {
    let cancelled = false;
    loadLandDots()
      .then((loaded: LandDot[]) => {
        if (cancelled) return;
        dots.current = loaded.map((d) => toVector(d.lat, d.lon));
        cache.current = null;
        schedule.current();
      })
      .catch(() => {});
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !onScreen) {
      schedule.current = () => {};
      return;
    }
    let timer: ReturnType<typeof setTimeout> | null = null;
    let frame: number | null = null;
    let lastFrame = -Infinity;

    const draw = () => {
      frame = null;
      lastFrame = performance.now();
      if (paint(canvas, performance.now())) request();
    };
    const request = () => {
      if (timer !== null || frame !== null) return;
      const wait = Math.max(0, FRAME_INTERVAL_MS - (performance.now() - lastFrame));
      timer = setTimeout(() => {
        timer = null;
        frame = requestAnimationFrame(draw);
      }, wait);
    };
    schedule.current = request;
    request();

    const resize = typeof ResizeObserver === 'function' ? new ResizeObserver(() => request()) : null;
    resize?.observe(canvas);
    return () => {
      schedule.current = () => {};
      if (timer !== null) clearTimeout(timer);
      if (frame !== null) cancelAnimationFrame(frame);
      resize?.disconnect();
    };
    // paint reads everything else through refs
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [onScreen]);

  useEffect(() => {
    schedule.current();
  }, [points, destination, running, animate, dark]);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !interactive) return;
    const cam = camera.current;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      cam.auto = false;
      cam.zoom = clamp(cam.zoom * Math.exp(-0.001 * event.deltaY), 0.6, 3);
      schedule.current();
    };
    const onDown = (event: PointerEvent) => {
      try {
        canvas.setPointerCapture(event.pointerId);
      } catch {
        // a synthetic pointer has nothing to capture
      }
      cam.auto = false;
      cam.vx = 0;
      cam.vy = 0;
      cam.dragging = true;
      cam.pointerX = event.clientX;
      cam.pointerY = event.clientY;
    };
    const onMove = (event: PointerEvent) => {
      if (!cam.dragging) return;
      const dx = event.clientX - cam.pointerX;
      const dy = event.clientY - cam.pointerY;
      cam.pointerX = event.clientX;
      cam.pointerY = event.clientY;
      cam.lon -= 0.4 * dx;
      cam.lat = clamp(cam.lat + 0.4 * dy, -80, 80);
      cam.vx = -0.2 * dx;
      cam.vy = 0.2 * dy;
      schedule.current();
    };
    const onUp = () => {
      cam.dragging = false;
      schedule.current();
    };
    const onDouble = () => {
      cam.auto = true;
      schedule.current();
    };
    canvas.addEventListener('wheel', onWheel, { passive: false });
    canvas.addEventListener('pointerdown', onDown);
    canvas.addEventListener('pointermove', onMove);
    canvas.addEventListener('pointerup', onUp);
    canvas.addEventListener('pointercancel', onUp);
    canvas.addEventListener('dblclick', onDouble);
    return () => {
      canvas.removeEventListener('wheel', onWheel);
      canvas.removeEventListener('pointerdown', onDown);
      canvas.removeEventListener('pointermove', onMove);
      canvas.removeEventListener('pointerup', onUp);
      canvas.removeEventListener('pointercancel', onUp);
      canvas.removeEventListener('dblclick', onDouble);
    };
  }, [interactive]);

  // Draws one frame; answers whether another is wanted.
  function paint(canvas: HTMLCanvasElement, now: number): boolean {
    const { points: route, destination: dest, running: tracing, animate: animated, dark: isDark } = props.current;
    // A canvas kept in main memory: a GPU-backed one first needs a GL context of its own,
    // and under software GL the view then showed nothing for seconds after each load.
    // Land dots are cheap enough to draw on the CPU.
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (!ctx || width <= 0 || height <= 0) return false;
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const backingWidth = Math.round(width * ratio);
    const backingHeight = Math.round(height * ratio);
    if (canvas.width !== backingWidth) canvas.width = backingWidth;
    if (canvas.height !== backingHeight) canvas.height = backingHeight;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);

    const cam = camera.current;
    const still = !animated || reducedMotion();
    let moving = false;
    if (cam.auto) {
      const fitPoints: LatLon[] = tracing ? route.slice(-2) : [...route, ...(dest ? [dest] : [])];
      const fit = fittedCamera(fitPoints);
      const lastTwo = route.slice(-2);
      const key = lastTwo.map((p) => `${p.lat},${p.lon}`).join(';');
      if (key !== cam.flightKey) {
        if (tracing && animated) cam.flightStart = now;
        cam.flightKey = key;
      }
      if (still) {
        cam.lat = fit.lat;
        cam.lon = fit.lon;
        cam.zoom = fit.zoom;
      } else {
        const progress = cam.flightStart > 0 ? Math.min(1, (now - cam.flightStart) / FLIGHT_MS) : 1;
        const aimedZoom = fit.zoom * (1 - 0.22 * Math.sin(progress * Math.PI));
        const dLon = ((((fit.lon - cam.lon + 540) % 360) + 360) % 360) - 180;
        const dLat = fit.lat - cam.lat;
        const dZoom = aimedZoom - cam.zoom;
        cam.lon += 0.08 * dLon;
        cam.lat += 0.08 * dLat;
        cam.zoom += 0.08 * dZoom;
        moving = progress < 1 || Math.abs(dLon) + Math.abs(dLat) + Math.abs(dZoom) > 0.02;
      }
    } else if (!cam.dragging) {
      cam.lon += cam.vx;
      cam.lat = clamp(cam.lat + cam.vy, -80, 80);
      cam.vx *= 0.91;
      cam.vy *= 0.91;
      moving = Math.abs(cam.vx) + Math.abs(cam.vy) > 0.01;
    }

    const palette = isDark ? DARK : LIGHT;
    const view = viewport(width, height, cam);
    const R = view.radius;

    const gradient = ctx.createRadialGradient(view.cx - 0.4 * R, view.cy - 0.5 * R, 0, view.cx - 0.4 * R, view.cy - 0.5 * R, R);
    gradient.addColorStop(0, palette.sphere[0]);
    gradient.addColorStop(1, palette.sphere[1]);
    ctx.beginPath();
    ctx.arc(view.cx, view.cy, R, 0, Math.PI * 2);
    ctx.fillStyle = gradient;
    ctx.fill();
    ctx.lineWidth = 0.6;
    ctx.strokeStyle = palette.outline;
    ctx.stroke();

    const key = `${width}|${height}|${cam.lat.toFixed(3)}|${cam.lon.toFixed(3)}|${cam.zoom.toFixed(4)}|${dots.current.length}`;
    if (!cache.current || cache.current.key !== key) {
      cache.current = { key, bands: projectDots(view, dots.current) };
    }
    const dotRadius = clamp(R / 130, 0.65, 1.5);
    cache.current.bands.forEach((band, index) => {
      if (band.length === 0) return;
      ctx.beginPath();
      for (let i = 0; i < band.length; i += 2) {
        ctx.moveTo(band[i] + dotRadius, band[i + 1]);
        ctx.arc(band[i], band[i + 1], dotRadius, 0, Math.PI * 2);
      }
      ctx.fillStyle = palette.bands[index];
      ctx.fill();
    });

    const vectors = route.map((p) => toVector(p.lat, p.lon));
    ctx.lineWidth = 1.3;
    ctx.strokeStyle = palette.accent;
    for (let i = 1; i < vectors.length; i++) {
      const dashed = route[i].hidden;
      ctx.setLineDash(dashed ? [3, 5] : []);
      ctx.globalAlpha = dashed ? 0.55 : 0.8;
      strokeArc(ctx, view, vectors[i - 1], vectors[i]);
    }
    ctx.setLineDash([]);
    ctx.globalAlpha = 1;
    ctx.fillStyle = palette.accent;
    for (let i = 1; i < vectors.length; i++) {
      for (let k = 0; k < 5; k++) {
        const t = (now / 3200 + k / 5) % 1;
        const p = project(view, slerp(vectors[i - 1], vectors[i], t), 1.025);
        if (p.z <= 0) continue;
        ctx.beginPath();
        ctx.arc(p.x, p.y, 1.7, 0, Math.PI * 2);
        ctx.fill();
      }
    }

    if (dest) {
      const destVector = toVector(dest.lat, dest.lon);
      const last = route[route.length - 1];
      if (last && Math.abs(last.lat - dest.lat) + Math.abs(last.lon - dest.lon) > 0.1) {
        ctx.setLineDash([3, 5]);
        ctx.globalAlpha = 0.55;
        ctx.strokeStyle = palette.accent;
        strokeArc(ctx, view, vectors[vectors.length - 1], destVector);
        ctx.setLineDash([]);
        ctx.globalAlpha = 1;
      }
      const p = project(view, destVector);
      if (p.z > 0) {
        ctx.beginPath();
        ctx.arc(p.x, p.y, 4, 0, Math.PI * 2);
        ctx.lineWidth = 1.4;
        ctx.strokeStyle = palette.accent;
        ctx.stroke();
      }
    }

    const fontFamily = getComputedStyle(canvas).fontFamily || 'sans-serif';
    ctx.font = `10px ${fontFamily}`;
    const placed: Array<{ x: number; top: number; w: number }> = [];
    for (let i = route.length - 1; i >= 0; i--) {
      const p = project(view, vectors[i]);
      if (p.z <= 0) continue;
      ctx.beginPath();
      ctx.arc(p.x, p.y, 2.5, 0, Math.PI * 2);
      ctx.fillStyle = palette.accent;
      ctx.fill();
      const label = route[i].label;
      if (!label) continue;
      const boxWidth = ctx.measureText(label).width + 8;
      const x = clamp(p.x + 7, 3, width - boxWidth - 3);
      const top = p.y - 8.5;
      if (top < 2 || top + 17 > height - 2) continue;
      const overlaps = placed.some(
        (box) => x < box.x + box.w + 4 && box.x < x + boxWidth + 4 && top < box.top + 17 + 3 && box.top < top + 17 + 3,
      );
      if (overlaps) continue;
      placed.push({ x, top, w: boxWidth });
      ctx.beginPath();
      ctx.roundRect(x, top, boxWidth, 17, 7);
      ctx.fillStyle = palette.labelBox;
      ctx.fill();
      ctx.fillStyle = palette.labelText;
      ctx.fillText(label, x + 4, top + 12);
    }

    if (R > 75) {
      const chinese = currentLanguage().startsWith('zh');
      ctx.fillStyle = palette.region;
      for (const [lat, lon, zh, en] of REGIONS) {
        const p = project(view, toVector(lat, lon));
        if (p.z <= 0.45) continue;
        ctx.fillText(chinese ? zh : en, p.x - 10, p.y);
      }
    }

    return moving || (animated && !reducedMotion() && route.length >= 2);
  }

  return <canvas ref={canvasRef} className={className ?? 'block h-full w-full'} data-dot-globe="" />;
}
