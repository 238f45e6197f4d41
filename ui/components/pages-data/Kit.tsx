'use client';
// Small building blocks shared by the data pages: heading, card, search field, switch.
import { Search, X } from 'lucide-react';
import * as React from 'react';
import { cn } from '../ui/cn';

export function PageHeading({ title, subtitle, children }: { title: string; subtitle?: string; children?: React.ReactNode }) {
  return (
    <div className="mb-5 flex flex-wrap items-end justify-between gap-3">
      <div>
        <h1 data-page-heading="" className="text-2xl font-semibold tracking-tight">
          {title}
        </h1>
        {subtitle ? <p className="mt-1 text-sm text-[hsl(var(--muted-foreground))]">{subtitle}</p> : null}
      </div>
      {children ? <div className="flex flex-wrap items-center gap-2">{children}</div> : null}
    </div>
  );
}

export function Card({ className, children, ...rest }: React.HTMLAttributes<HTMLDivElement>) {
  return (
    <div
      className={cn('rounded-[var(--radius-card)] border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-5 shadow-sm', className)}
      {...rest}
    >
      {children}
    </div>
  );
}

export function SearchField({
  value,
  onChange,
  placeholder,
  name,
}: {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  name: string;
}) {
  return (
    <label className="relative flex min-w-[220px] flex-1 items-center">
      <Search className="pointer-events-none absolute left-3 h-4 w-4 text-[hsl(var(--muted-foreground))]" />
      <input
        data-search={name}
        className="h-10 w-full rounded-[var(--radius-control)] border border-[hsl(var(--input))] bg-[hsl(var(--card))] pl-9 pr-8 text-sm outline-none focus:ring-2 focus:ring-[hsl(var(--ring))]"
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
      />
      {value ? (
        <button type="button" aria-label="×" className="absolute right-2 p-1" onClick={() => onChange('')}>
          <X className="h-4 w-4" />
        </button>
      ) : null}
    </label>
  );
}

export function Toggle({
  checked,
  onChange,
  disabled,
  title,
  busy,
  ...rest
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  title?: string;
  busy?: boolean;
} & Omit<React.ButtonHTMLAttributes<HTMLButtonElement>, 'onChange'>) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      disabled={disabled}
      title={title}
      onClick={() => onChange(!checked)}
      className={cn(
        'relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition disabled:opacity-50',
        checked ? 'bg-[rgb(var(--theme-color-rgb))]' : 'bg-slate-300 dark:bg-slate-600',
        busy && 'cursor-wait opacity-70',
      )}
      {...rest}
    >
      <span className={cn('inline-block h-5 w-5 rounded-full bg-white shadow transition', checked ? 'translate-x-5' : 'translate-x-0.5')} />
    </button>
  );
}

export function ErrorLine({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div data-error-line="" className="mb-4 rounded-[var(--radius-control)] border border-red-300/60 bg-red-50/70 px-4 py-2 text-sm text-red-700 dark:bg-red-950/30 dark:text-red-300">
      {text}
    </div>
  );
}

// Listens to the in-page and back-end events after which a page's data may have changed.
export function usePageReloadEvents(reload: () => void, options: { ignoreSource?: string } = {}) {
  const ref = React.useRef(reload);
  ref.current = reload;
  const ignore = options.ignoreSource;
  React.useEffect(() => {
    const onPage = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (ignore && event.type === 'profile-updated' && detail && detail.source === ignore) return;
      ref.current();
    };
    const names = ['profile-updated', 'backup-restored', 'subscription-auto-updated'];
    for (const name of names) window.addEventListener(name, onPage);
    const api = (window as unknown as { vindrellAPI?: Record<string, unknown> }).vindrellAPI;
    const releases: Array<() => void> = [];
    for (const member of ['onActiveConfigChanged', 'onSubscriptionAutoUpdated']) {
      try {
        const subscribe = api?.[member];
        if (typeof subscribe === 'function') {
          const release = subscribe.call(api, () => ref.current());
          if (typeof release === 'function') releases.push(release);
        }
      } catch {
        // no such event
      }
    }
    return () => {
      for (const name of names) window.removeEventListener(name, onPage);
      for (const release of releases) release();
    };
  }, [ignore]);
}
