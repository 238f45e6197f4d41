'use client';
import { Minus, X } from 'lucide-react';
import { isRecord, bridge } from '../../lib/bridge';
import { maximizedFrom } from '../../lib/shell-events';
import type { Platform } from '../../lib/platform';

function MaximizeGlyph() {
  return (
    <svg data-glyph="maximize" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <rect x="1.5" y="1.5" width="9" height="9" rx="1" fill="none" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

function RestoreGlyph() {
  return (
    <svg data-glyph="restore" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <rect x="1.5" y="3.5" width="7" height="7" rx="1" fill="none" stroke="currentColor" strokeWidth="1.2" />
      <path d="M3.5 3.5V2.5a1 1 0 0 1 1-1h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-1" fill="none" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

const ENGLISH_LABELS: Record<string, string> = { 最小化: 'Minimize', 最大化: 'Maximize', 还原: 'Restore', 关闭: 'Close' };

export function TitleBar({
  platform,
  maximized,
  setMaximized,
  label = (text) => ENGLISH_LABELS[text] ?? text,
}: {
  platform: Platform;
  maximized: boolean;
  setMaximized: (update: (previous: boolean) => boolean) => void;
  // The buttons' names for assistive technology, by their Chinese source text; the
  // static page (drawn before a language is known) names them in English.
  label?: (source: string) => string;
}) {
  if (platform === 'darwin') {
    return <div className="titlebar titlebar-darwin" data-brask-drag-region="" />;
  }
  const call = async (method: string) => {
    try {
      return await bridge()?.[method]?.();
    } catch {
      return undefined;
    }
  };
  return (
    <header className="titlebar" data-brask-drag-region="" data-titlebar="">
      <div className="titlebar-spacer" />
      <div className="titlebar-buttons" data-no-drag="">
        <button type="button" className="titlebar-button" aria-label={label('最小化')} data-window-button="minimize" onClick={() => void call('minimizeWindow')}>
          <Minus size={14} />
        </button>
        <button
          type="button"
          className="titlebar-button"
          aria-label={label(maximized ? '还原' : '最大化')}
          data-window-button="maximize"
          onClick={async () => {
            const reply = await call('maximizeWindow');
            const state = isRecord(reply) ? maximizedFrom(reply) : undefined;
            setMaximized((previous) => (state === undefined ? !previous : state));
          }}
        >
          {maximized ? <RestoreGlyph /> : <MaximizeGlyph />}
        </button>
        <button type="button" className="titlebar-button titlebar-close" aria-label={label('关闭')} data-window-button="close" onClick={() => void call('closeWindow')}>
          <X size={14} />
        </button>
      </div>
    </header>
  );
}
