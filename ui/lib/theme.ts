// Theme, theme colour, appearance mode and custom background: the pages only apply what
// the back end announces.

// Run first in every page's head, as they stand (plain ES5; every error swallowed).
export const BOOT_LEGACY_KEYS = `(function(){try{var s=window.localStorage,k=[],i;for(i=0;i<s.length;i++){var n=s.key(i);if(n&&n.indexOf('pernwick-')===0)k.push(n);}for(i=0;i<k.length;i++){try{var o=k[i],m='quorvi-'+o.slice(9);if(s.getItem(m)===null){var v=s.getItem(o);if(v!==null)s.setItem(m,v);}s.removeItem(o);}catch(e){}}}catch(e){}})();`;

export const BOOT_EARLY_THEME = `(function(){try{var t=null;try{t=window.localStorage.getItem('quorvi-resolved-theme');}catch(e){}if(t!=='dark'&&t!=='light'){t=window.matchMedia&&window.matchMedia('(prefers-color-scheme: dark)').matches?'dark':'light';}var r=document.documentElement;r.classList.add(t);r.style.colorScheme=t;var b=function(){try{document.body.classList.add('theme-'+t);}catch(e){}};if(document.body)b();else document.addEventListener('DOMContentLoaded',b);}catch(e){}})();`;

export type ResolvedTheme = 'dark' | 'light';

export function systemTheme(): ResolvedTheme {
  try {
    return window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

export function resolveTheme(value: unknown): ResolvedTheme {
  if (value === 'dark' || value === 'light') return value;
  return systemTheme();
}

export function applyTheme(theme: ResolvedTheme) {
  try {
    window.localStorage.setItem('quorvi-resolved-theme', theme);
  } catch {
    // the classes still change
  }
  const other = theme === 'dark' ? 'light' : 'dark';
  const root = document.documentElement;
  root.classList.remove(other);
  root.classList.add(theme);
  root.style.colorScheme = theme;
  document.body?.classList.remove(`theme-${other}`);
  document.body?.classList.add(`theme-${theme}`);
}

// The body (and the root) carry "theme-dark" exactly while the root has "dark".
export function mirrorThemeClasses() {
  const root = document.documentElement;
  const dark = root.classList.contains('dark');
  for (const element of [root, document.body]) {
    if (!element) continue;
    element.classList.toggle('theme-dark', dark);
    if (element === document.body) element.classList.toggle('theme-light', !dark);
  }
}

// ---------------------------------------------------------------- theme colour

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

export function parseHexColor(value: unknown): Rgb | null {
  if (typeof value !== 'string') return null;
  const match = /^#?([0-9a-fA-F]{6})$/.exec(value);
  if (!match) return null;
  const n = parseInt(match[1], 16);
  return { r: (n >> 16) & 255, g: (n >> 8) & 255, b: n & 255 };
}

export function hslTriplet({ r, g, b }: Rgb): string {
  const rf = r / 255;
  const gf = g / 255;
  const bf = b / 255;
  const max = Math.max(rf, gf, bf);
  const min = Math.min(rf, gf, bf);
  const l = (max + min) / 2;
  let h = 0;
  let s = 0;
  if (max !== min) {
    const d = max - min;
    s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
    if (max === rf) h = ((gf - bf) / d + (gf < bf ? 6 : 0)) / 6;
    else if (max === gf) h = ((bf - rf) / d + 2) / 6;
    else h = ((rf - gf) / d + 4) / 6;
  }
  return `${Math.round(360 * h)} ${Math.round(100 * s)}% ${Math.round(100 * l)}%`;
}

export function darker({ r, g, b }: Rgb): Rgb {
  return { r: Math.floor(r * 0.85), g: Math.floor(g * 0.85), b: Math.floor(b * 0.85) };
}

export function lighter({ r, g, b }: Rgb): Rgb {
  const up = (c: number) => Math.min(255, Math.floor(c + (255 - c) * 0.92));
  return { r: up(r), g: up(g), b: up(b) };
}

const rgb = ({ r, g, b }: Rgb) => `rgb(${r}, ${g}, ${b})`;
const rgba = ({ r, g, b }: Rgb, a: number) => `rgba(${r}, ${g}, ${b}, ${a})`;

export function themeColorRules(color: Rgb): string {
  const c = rgb(color);
  const dark = rgb(darker(color));
  const light = rgb(lighter(color));
  const faint = rgba(color, 0.05);
  const tint = rgba(color, 0.15);
  const clear = rgba(color, 0);
  return [
    `:root { --primary-foreground: 0 0% 100% !important; }`,
    `.bg-primary, .bg-accent-blue, [data-state="on"].bg-primary, [data-state="active"].bg-primary, button[role="switch"][data-state="checked"] { background-color: ${c} !important; }`,
    `.hover\\:bg-accent-blue:hover, .bg-accent-blue:hover { background-color: ${dark} !important; }`,
    `.node-selected, .dark .node-selected { background-color: ${tint} !important; }`,
    `.text-primary, .text-accent-blue, .hover\\:text-accent-blue:hover, [data-state="active"].text-primary { color: ${c} !important; }`,
    `[data-state="active"].text-white, .nav-entry[data-active="true"], .nav-entry[data-active="true"] svg { color: #fff !important; }`,
    `.border-primary, .border-accent-blue, [data-state="active"].border-primary { border-color: ${c} !important; }`,
    `.accent-gradient { background-image: linear-gradient(135deg, ${c}, ${clear}) !important; }`,
    `.accent-gradient-end { background-image: linear-gradient(135deg, ${c}, ${dark}) !important; }`,
    `*:focus-visible { outline-color: ${c} !important; --tw-ring-color: ${c} !important; } input[type="range"] { accent-color: ${c} !important; }`,
    `.accent-row:hover { background-color: ${light} !important; }`,
    `.dark .accent-row:hover { background-color: ${faint} !important; }`,
    `.nav-entry[data-active="true"], [data-state="active"].bg-primary-tab { background-color: ${c} !important; }`,
  ].join('\n');
}

// Applies a colour text; anything but six hex digits is logged and changes nothing.
export function applyThemeColor(value: unknown): boolean {
  const color = parseHexColor(value);
  if (!color) {
    console.warn('[Layout] 无效的颜色值:', value);
    return false;
  }
  const root = document.documentElement;
  const triplet = hslTriplet(color);
  root.style.setProperty('--theme-color', String(value));
  root.style.setProperty('--theme-color-rgb', `${color.r}, ${color.g}, ${color.b}`);
  root.style.setProperty('--primary', triplet);
  root.style.setProperty('--ring', triplet);
  let style = document.getElementById('theme-color-override');
  if (!style) {
    style = document.createElement('style');
    style.id = 'theme-color-override';
    document.head.appendChild(style);
  }
  style.textContent = themeColorRules(color);
  console.info('[Layout] 主题色已应用');
  return true;
}

// ---------------------------------------------------------------- appearance

export const APPEARANCE_MODES = ['acrylic', 'dynamic', 'solid', 'custom'] as const;
export type AppearanceMode = (typeof APPEARANCE_MODES)[number];

export function normalizeAppearance(value: unknown): AppearanceMode {
  return (APPEARANCE_MODES as readonly unknown[]).includes(value) ? (value as AppearanceMode) : 'dynamic';
}

export function applyAppearance(value: unknown) {
  const mode = normalizeAppearance(value);
  const body = document.body;
  for (const m of APPEARANCE_MODES) body.classList.remove(`appearance-${m}`);
  body.classList.add(`appearance-${mode}`);
  body.dataset.appearanceMode = mode;
}

export function clearAppearance() {
  const body = document.body;
  for (const m of APPEARANCE_MODES) body.classList.remove(`appearance-${m}`);
  delete body.dataset.appearanceMode;
}

// ---------------------------------------------------------------- custom background

export interface BackgroundPayload {
  imageData?: string | null;
  imagePath?: string | null;
  opacity?: number;
  blur?: number;
}

export function backgroundAddress(payload: BackgroundPayload): string | null {
  const raw =
    typeof payload.imageData === 'string' && payload.imageData
      ? payload.imageData
      : typeof payload.imagePath === 'string' && payload.imagePath
        ? `file:///${payload.imagePath.replace(/\\/g, '/')}`
        : null;
  if (!raw) return null;
  return raw.replace(/['"\\()]/g, '');
}

export function backgroundRules(address: string, opacityValue: unknown, blurValue: unknown): string {
  const opacity = Number.isFinite(Number(opacityValue)) ? Number(opacityValue) : 100;
  const blur = Number.isFinite(Number(blurValue)) ? Number(blurValue) : 0;
  const base =
    `body { position: relative; }\n` +
    `body::before { content: ""; position: fixed; inset: 0; z-index: -2; pointer-events: none; ` +
    `background-image: url("${address}"); background-position: center; background-size: cover; ` +
    `background-repeat: no-repeat; transition: opacity 0.2s ease;`;
  if (blur > 0 && opacity < 100) {
    return (
      `${base} filter: blur(${blur}px); transform: scale(1.1); }\n` +
      `body::after { content: ""; position: fixed; inset: 0; z-index: -1; pointer-events: none; ` +
      `background-color: rgba(255, 255, 255, ${+(1 - opacity / 100).toFixed(4)}); }`
    );
  }
  if (blur > 0) return `${base} filter: blur(${blur}px); transform: scale(1.1); }`;
  return `${base} opacity: ${opacity / 100}; }`;
}

export function applyBackground(payload: unknown): boolean {
  const p = (payload && typeof payload === 'object' ? payload : {}) as BackgroundPayload;
  const address = backgroundAddress(p);
  if (!address) {
    console.warn('[Layout] 没有提供图片数据或路径');
    return false;
  }
  let style = document.getElementById('custom-background-style');
  if (!style) {
    style = document.createElement('style');
    style.id = 'custom-background-style';
    document.head.appendChild(style);
  }
  style.textContent = backgroundRules(address, p.opacity, p.blur);
  console.info('[Layout] 自定义背景已应用');
  return true;
}

export function clearBackground() {
  document.getElementById('custom-background-style')?.remove();
  console.info('[Layout] 清除自定义背景');
}
