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
