// Class names shared by the profile pages' forms.
export const FIELD =
  'w-full rounded-[12px] border border-black/10 bg-white/70 px-3 py-2 text-sm outline-none focus:border-accent-blue dark:border-white/15 dark:bg-white/5';
export const BTN_PRIMARY =
  'inline-flex h-10 items-center justify-center gap-2 rounded-[12px] bg-accent-blue px-4 text-sm font-medium text-white disabled:opacity-50';
export const BTN_GHOST =
  'inline-flex h-10 items-center justify-center gap-2 rounded-[12px] px-4 text-sm hover:bg-black/5 disabled:opacity-50 dark:hover:bg-white/10';
export const CARD = 'rounded-[20px] bg-[hsl(var(--card))] p-4 shadow-sm';
