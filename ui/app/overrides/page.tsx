'use client';
import dynamic from 'next/dynamic';
import { withPageTexts } from '../../lib/i18n';
import { useTranslation } from 'react-i18next';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => withPageTexts(import('../../routes/overrides/Body')), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/overrides" />,
});

// The heading is drawn at once; the page's own code follows.
export default function Page() {
  const { t } = useTranslation();
  return (
    <div className="flex h-full flex-col">
      <header className="px-6 pt-6">
        <h1 className="text-2xl font-bold" data-page-heading="">{t('overrides.title')}</h1>
        <p className="mt-1 text-sm opacity-70">{t('overrides.subtitle')}</p>
      </header>
      <div className="min-h-0 flex-1">
        <Body />
      </div>
    </div>
  );
}
