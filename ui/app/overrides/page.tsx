'use client';
import { usePageTextsLoaded, withPageTexts } from '../../lib/i18n';
import { useTranslation } from 'react-i18next';
import { routeBody } from '../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../routes/overrides/Body')), '/overrides');

// The heading is drawn as soon as its texts are in (before the page's own code); until
// then its place is kept empty.
export default function Page() {
  const { t } = useTranslation();
  const loaded = usePageTextsLoaded();
  return (
    <div className="flex h-full flex-col">
      <header className="px-6 pt-6">
        <h1 className="text-2xl font-bold" data-page-heading="">{loaded ? t('overrides.title') : '\u00a0'}</h1>
        <p className="mt-1 text-sm opacity-70">{loaded ? t('overrides.subtitle') : '\u00a0'}</p>
      </header>
      <div className="min-h-0 flex-1">
        <Body />
      </div>
    </div>
  );
}
