'use client';
import { Slot } from '@radix-ui/react-slot';
import * as React from 'react';
import { cn } from './cn';

const VARIANTS = {
  default: 'accent-gradient-end text-white shadow-sm hover:brightness-105',
  primary: 'bg-primary text-primary-foreground hover:opacity-90',
  solid: 'bg-accent-blue text-white hover:bg-accent-blue',
  destructive: 'bg-gradient-to-r from-rose-500 to-red-500 text-white hover:brightness-105',
  outline: 'border border-white/60 bg-white/50 hover:bg-white/70 dark:border-white/15 dark:bg-white/5',
  secondary: 'bg-white/60 hover:bg-white/80 dark:bg-white/10',
  ghost: 'hover:bg-black/5 dark:hover:bg-white/10',
  link: 'text-primary underline-offset-4 hover:underline',
} as const;

const SIZES = {
  default: 'h-11 px-4',
  sm: 'h-9 px-3',
  lg: 'h-12 px-6',
  icon: 'h-11 w-11',
} as const;

export interface ButtonProps extends React.ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: keyof typeof VARIANTS;
  size?: keyof typeof SIZES;
  asChild?: boolean;
}

export const Button = React.forwardRef<HTMLButtonElement, ButtonProps>(
  ({ className, variant = 'default', size = 'default', asChild = false, ...props }, ref) => {
    const Component = asChild ? Slot : 'button';
    return (
      <Component
        ref={ref}
        className={cn(
          'inline-flex items-center justify-center gap-2 rounded-[12px] text-sm font-medium transition disabled:pointer-events-none disabled:opacity-50',
          VARIANTS[variant],
          SIZES[size],
          className,
        )}
        {...props}
      />
    );
  },
);
Button.displayName = 'Button';
