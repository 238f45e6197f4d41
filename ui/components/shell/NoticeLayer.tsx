'use client';
import { useEffect, useRef, useState } from 'react';
import { NOTICE_MARKS, normalizeNotice, setNoticeLayerMounted, splitNotice, type Notice } from '../../lib/notice';

interface Shown extends Required<Notice> {
  id: number;
}

export function NoticeLayer() {
  const [notices, setNotices] = useState<Shown[]>([]);
  const next = useRef(1);
  useEffect(() => {
    setNoticeLayerMounted(true);
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const onToast = (event: Event) => {
      const n = normalizeNotice((event as CustomEvent).detail ?? {});
      const id = next.current++;
      setNotices((list) => [...list, { ...n, id }]);
      if (n.duration > 0) {
        const timer = setTimeout(() => {
          timers.delete(timer);
          setNotices((list) => list.filter((x) => x.id !== id));
        }, n.duration);
        timers.add(timer);
      }
    };
    window.addEventListener('quorvi:toast', onToast);
    return () => {
      setNoticeLayerMounted(false);
      window.removeEventListener('quorvi:toast', onToast);
      for (const timer of timers) clearTimeout(timer);
    };
  }, []);
  return (
    <div className="notice-layer" aria-live="polite" data-notice-layer="">
      {notices.map((n) => {
        const { title, body } = splitNotice(n.message, n.type);
        const mark = NOTICE_MARKS[n.type];
        return (
          <div key={n.id} className="notice" role={n.type === 'error' ? 'alert' : 'status'} data-notice-type={n.type}>
            <span className="notice-mark" style={{ color: mark.color, background: mark.background }}>
              {mark.glyph}
            </span>
            <div className="notice-text">
              <strong className="notice-title">{title}</strong>
              <div className="notice-body">{body}</div>
            </div>
            <button
              type="button"
              className="notice-close"
              aria-label="Close"
              onClick={() => setNotices((list) => list.filter((x) => x.id !== n.id))}
            >
              ✕
            </button>
          </div>
        );
      })}
    </div>
  );
}
