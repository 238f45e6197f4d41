// Notices (toasts). With the notice layer mounted they go to it as "quorvi:toast";
// without it they are drawn directly into "quorvi-toast-root". They never throw.
import { translateMessage } from './i18n';

export type NoticeType = 'success' | 'error' | 'info' | 'warning';

export interface Notice {
  message: string;
  type?: NoticeType;
  duration?: number;
}

export const NOTICE_TITLES: Record<NoticeType, string> = {
  success: '成功',
  error: '错误',
  info: '提示',
  warning: '警告',
};

export const NOTICE_MARKS: Record<NoticeType, { glyph: string; color: string; background: string }> = {
  success: { glyph: '✓', color: '#16a34a', background: 'rgba(34, 197, 94, 0.10)' },
  error: { glyph: '✕', color: '#dc2626', background: 'rgba(239, 68, 68, 0.10)' },
  info: { glyph: 'ℹ', color: '#2563eb', background: 'rgba(59, 130, 246, 0.10)' },
  warning: { glyph: '!', color: '#d97706', background: 'rgba(245, 158, 11, 0.10)' },
};

export function splitNotice(message: string, type: NoticeType): { title: string; body: string } {
  const match = /^([^:：]{1,16})[:：]\s*([\s\S]+)$/u.exec(message);
  if (match && match[2].trim()) {
    const title = match[1].trim();
    if (title && Array.from(match[1]).length <= 16) return { title, body: match[2].trim() };
  }
  return { title: translateMessage(NOTICE_TITLES[type]), body: message };
}

let layerMounted = 0;
export function setNoticeLayerMounted(mounted: boolean) {
  layerMounted += mounted ? 1 : -1;
}

export function normalizeNotice(notice: Notice): Required<Notice> {
  const type: NoticeType = notice.type && notice.type in NOTICE_TITLES ? notice.type : 'info';
  const duration = typeof notice.duration === 'number' ? notice.duration : 3000;
  return { message: String(notice.message ?? ''), type, duration };
}

export function showNotice(notice: Notice) {
  try {
    if (typeof document === 'undefined' || typeof window === 'undefined') return;
    const n = normalizeNotice(notice);
    if (layerMounted > 0) {
      window.dispatchEvent(new CustomEvent('quorvi:toast', { detail: n }));
      return;
    }
    drawDirect(n);
  } catch {
    // notices never break their caller
  }
}

function drawDirect(n: Required<Notice>) {
  let root = document.getElementById('quorvi-toast-root');
  if (!root) {
    root = document.createElement('div');
    root.id = 'quorvi-toast-root';
    root.setAttribute('aria-live', 'polite');
    Object.assign(root.style, {
      position: 'fixed',
      right: '24px',
      bottom: '24px',
      zIndex: '2147483647',
      display: 'flex',
      flexDirection: 'column',
      gap: '12px',
      width: 'min(320px, calc(100vw - 48px))',
    });
    document.body.appendChild(root);
  }
  const { title, body } = splitNotice(n.message, n.type);
  const mark = NOTICE_MARKS[n.type];
  const item = document.createElement('div');
  item.setAttribute('role', n.type === 'error' ? 'alert' : 'status');
  item.className = 'quorvi-notice';
  Object.assign(item.style, {
    display: 'flex',
    gap: '10px',
    padding: '12px 14px',
    borderRadius: '14px',
    background: 'rgba(255,255,255,0.96)',
    color: '#111827',
    boxShadow: '0 10px 30px rgba(15,23,42,0.18)',
    transition: 'opacity 180ms ease, transform 180ms ease',
  });
  const glyph = document.createElement('span');
  glyph.textContent = mark.glyph;
  Object.assign(glyph.style, { color: mark.color, background: mark.background, borderRadius: '999px', padding: '0 7px' });
  const text = document.createElement('div');
  const strong = document.createElement('strong');
  strong.textContent = title;
  const line = document.createElement('div');
  line.textContent = body;
  text.append(strong, line);
  item.append(glyph, text);
  root.appendChild(item);
  if (n.duration > 0) {
    window.setTimeout(() => {
      item.style.opacity = '0';
      item.style.transform = 'translateY(6px)';
      window.setTimeout(() => {
        item.remove();
        if (root && root.childElementCount === 0) root.remove();
      }, 180);
    }, n.duration);
  }
}
