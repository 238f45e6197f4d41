'use client';
import dynamic from 'next/dynamic';
import { withPageTexts } from '../../lib/i18n';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => withPageTexts(import('../../routes/ai-settings/Body')), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/ai-settings" />,
});

export default function Page() {
  return <Body />;
}
