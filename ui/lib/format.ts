import { translateMessage } from './i18n';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

export function formatBytes(n: number): string {
  if (!n) return '0 B';
  const index = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(Math.abs(n)) / Math.log(1024))));
  const value = Math.round((n / Math.pow(1024, index)) * 100) / 100;
  return `${value} ${UNITS[index]}`;
}

export function formatDuration(ms: number): string {
  if (!(ms >= 1000)) return translateMessage('刚刚');
  const s = Math.floor(ms / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  if (d > 0) return translateMessage('{{p0}}天 {{p1}}小时', { p0: d, p1: h % 24 });
  if (h > 0) return translateMessage('{{p0}}小时 {{p1}}分钟', { p0: h, p1: m % 60 });
  if (m > 0) return translateMessage('{{p0}}分钟 {{p1}}秒', { p0: m, p1: s % 60 });
  return translateMessage('{{p0}}秒', { p0: s });
}

// Local dates and times in a language. Building a formatter costs far more than using
// one, and a page may format a time on every update, so each language's formatter is
// built once. The output is that of toLocaleTimeString / toLocaleDateString with the
// same options; an invalid date reads as those methods read it.
const HOURS_MINUTES: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit' };
const timeFormats = new Map<string, Intl.DateTimeFormat>();
const dateFormats = new Map<string, Intl.DateTimeFormat>();

function cachedFormat(cache: Map<string, Intl.DateTimeFormat>, language: string, options?: Intl.DateTimeFormatOptions) {
  let format = cache.get(language);
  if (!format) {
    format = new Intl.DateTimeFormat(language, options);
    cache.set(language, format);
  }
  return format;
}

export function localHoursMinutes(ms: number, language: string): string {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return date.toLocaleTimeString(language, HOURS_MINUTES);
  return cachedFormat(timeFormats, language, HOURS_MINUTES).format(date);
}

export function localDate(ms: number, language: string): string {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return date.toLocaleDateString(language);
  return cachedFormat(dateFormats, language).format(date);
}
