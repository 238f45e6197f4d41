'use client';
// A large dialog for editors. Its backdrop is a plain tint: a blurred backdrop over a
// whole window costs a software-rendered view a full repaint per frame.
import * as DialogPrimitive from '@radix-ui/react-dialog';
import { cn } from '../ui/cn';
import { CornerClose } from '../ui/dialog';

export function LargeDialog({
  open,
  onOpenChange,
  title,
  className,
  children,
  ...props
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: React.ReactNode;
  className?: string;
  children: React.ReactNode;
  [key: `data-${string}`]: string;
}) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-[1000] bg-black/40" />
        <DialogPrimitive.Content
          aria-describedby={undefined}
          className={cn(
            'fixed left-1/2 top-1/2 z-[1001] flex max-h-[92vh] w-[min(1100px,calc(100vw-32px))] -translate-x-1/2 -translate-y-1/2 flex-col rounded-[28px] bg-[hsl(var(--popover))] text-[hsl(var(--foreground))] shadow-2xl',
            className,
          )}
          {...props}
        >
          <DialogPrimitive.Title className="px-6 pb-3 pt-5 text-lg font-semibold">{title}</DialogPrimitive.Title>
          {children}
          <CornerClose />
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
