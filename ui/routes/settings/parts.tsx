'use client';
// Small pieces shared by the settings page's tabs.
import { CheckCircle2, Info, X, XCircle } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

export const CARD = 'rounded-[20px] bg-[hsl(var(--card))] p-5 shadow-sm';
export const FIELD =
  'w-full min-w-0 rounded-[12px] border border-black/10 bg-white/70 px-3 py-2 text-sm outline-none focus:border-accent-blue disabled:opacity-50 dark:border-white/15 dark:bg-white/5';
export const BTN =
  'inline-flex h-9 shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-[12px] border border-black/10 px-3 text-sm hover:bg-black/5 disabled:opacity-50 dark:border-white/15 dark:hover:bg-white/10';
export const BTN_PRIMARY =
  'inline-flex h-9 shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-[12px] bg-accent-blue px-4 text-sm font-medium text-white disabled:opacity-50';

export function Switch({
  checked,
  onChange,
  label,
  disabled,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  label?: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`relative h-6 w-11 shrink-0 rounded-full transition disabled:opacity-50 ${checked ? 'bg-accent-blue' : 'bg-black/20 dark:bg-white/20'}`}
    >
      <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition ${checked ? 'left-[22px]' : 'left-0.5'}`} />
    </button>
  );
}

export function Row({ title, desc, children, name }: { title: string; desc?: string; children: ReactNode; name?: string }) {
  return (
    <div className="flex items-center justify-between gap-4 py-3" data-setting={name}>
      <div className="min-w-0">
        <div className="text-sm font-medium">{title}</div>
        {desc ? <div className="text-xs opacity-60">{desc}</div> : null}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

export type ToastKind = 'success' | 'error' | 'info';
// How a tab asks the page for a toast.
export type Notify = (title: string, text: string, kind: ToastKind) => void;
export interface ToastState {
  title: string;
  text: string;
  kind: ToastKind;
  open: boolean;
}

// One toast at a time: a new message closes the open one and reopens 20 ms later, so
// every message animates in; each shows for 3000 ms.
export function useToast() {
  const [toast, setToast] = useState<ToastState>({ title: '', text: '', kind: 'info', open: false });
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);
  const clear = () => {
    for (const timer of timers.current) clearTimeout(timer);
    timers.current = [];
  };
  useEffect(() => clear, []);
  const show = useCallback((title: string, text: string, kind: ToastKind) => {
    clear();
    setToast((t) => ({ ...t, open: false }));
    timers.current.push(
      setTimeout(() => {
        setToast({ title, text, kind, open: true });
        timers.current.push(setTimeout(() => setToast((t) => ({ ...t, open: false })), 3000));
      }, 20),
    );
  }, []);
  const close = useCallback(() => {
    clear();
    setToast((t) => ({ ...t, open: false }));
  }, []);
  return { toast, show, close };
}

export function ToastView({ toast, onClose }: { toast: ToastState; onClose: () => void }) {
  const start = useRef<number | null>(null);
  if (!toast.open) return null;
  const Icon = toast.kind === 'success' ? CheckCircle2 : toast.kind === 'error' ? XCircle : Info;
  const color = toast.kind === 'success' ? 'text-green-600' : toast.kind === 'error' ? 'text-red-600' : 'text-info';
  return (
    <div
      role={toast.kind === 'error' ? 'alert' : 'status'}
      data-settings-toast={toast.kind}
      className="fixed bottom-6 right-6 z-[1500] flex w-[min(340px,calc(100vw-48px))] items-start gap-3 rounded-[14px] bg-white/95 p-3 text-gray-900 shadow-xl dark:bg-neutral-800/95 dark:text-white"
      onPointerDown={(e) => {
        start.current = e.clientX;
      }}
      onPointerUp={(e) => {
        if (start.current !== null && e.clientX - start.current > 60) onClose();
        start.current = null;
      }}
    >
      <Icon className={`mt-0.5 shrink-0 ${color}`} size={18} />
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold">{toast.title}</div>
        <div className="whitespace-pre-line break-words text-sm opacity-80">{toast.text}</div>
      </div>
      <button type="button" aria-label="close" onClick={onClose} className="opacity-60 hover:opacity-100">
        <X size={16} />
      </button>
    </div>
  );
}
