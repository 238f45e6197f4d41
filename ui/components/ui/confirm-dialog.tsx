'use client';
import { AlertTriangle } from 'lucide-react';
import { useState } from 'react';
import { createPortal } from 'react-dom';
import { useThemeColorState } from '../../lib/theme-color-state';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  description?: string;
  confirmText?: string;
  cancelText?: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({
  open,
  title,
  description,
  confirmText = 'Confirm',
  cancelText = 'Cancel',
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const color = useThemeColorState((s) => s.color);
  const [hover, setHover] = useState(false);
  if (!open || typeof document === 'undefined') return null;
  return createPortal(
    <div className="fixed inset-0 z-[2000] flex items-center justify-center">
      <div className="absolute inset-0 bg-black/40 backdrop-blur-sm" onClick={onCancel} data-confirm-backdrop="" />
      <div role="alertdialog" aria-modal="true" className="relative w-[min(420px,calc(100vw-32px))] rounded-[28px] bg-[hsl(var(--popover))] p-6 shadow-2xl">
        <div className="flex items-start gap-3">
          <AlertTriangle className="mt-0.5 text-amber-500" size={22} />
          <div className="flex-1">
            <h2 className="text-base font-semibold">{title}</h2>
            {description ? <p className="mt-2 whitespace-pre-line text-sm opacity-80">{description}</p> : null}
          </div>
        </div>
        <div className="mt-6 flex justify-end gap-2">
          <button type="button" className="h-10 rounded-[12px] px-4 hover:bg-black/5 dark:hover:bg-white/10" onClick={onCancel}>
            {cancelText}
          </button>
          <button
            type="button"
            className="h-10 rounded-[12px] px-4 text-white"
            style={{ background: color, boxShadow: `0 8px 20px ${color}${hover ? '90' : '70'}` }}
            onMouseEnter={() => setHover(true)}
            onMouseLeave={() => setHover(false)}
            onClick={onConfirm}
          >
            {confirmText}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
