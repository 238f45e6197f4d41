'use client';

// The head of a tool page: the way back to the tools overview, then the tool's icon,
// title and subtitle.
import { ChevronLeft, type LucideIcon } from 'lucide-react';
import Link from 'next/link';
import { useTranslation } from 'react-i18next';

const muted = 'text-[hsl(var(--muted-foreground))]';

export function ToolHeading(props: {
  icon: LucideIcon;
  title: string;
  subtitle: string;
  // The data attribute that marks the title, for the tests.
  titleMark: Record<string, string>;
}) {
  const { t } = useTranslation();
  const Icon = props.icon;
  return (
    <>
      <Link href="/tools" className={`inline-flex w-fit items-center gap-1 text-sm ${muted} hover:text-accent-blue`}>
        <ChevronLeft className="h-4 w-4" />
        {t('tools.title')}
      </Link>
      <header className="flex items-center gap-3">
        <div className="flex h-11 w-11 items-center justify-center rounded-2xl bg-[rgba(var(--theme-color-rgb),0.14)] text-accent-blue">
          <Icon className="h-6 w-6" />
        </div>
        <div>
          <h1 className="text-2xl font-semibold" {...props.titleMark}>
            {props.title}
          </h1>
          <p className={`text-sm ${muted}`}>{props.subtitle}</p>
        </div>
      </header>
    </>
  );
}
