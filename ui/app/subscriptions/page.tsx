'use client';
import dynamic from 'next/dynamic';
import { withPageTexts } from '../../lib/i18n';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => withPageTexts(import('../../routes/subscriptions/Body')), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/subscriptions" />,
});

export default function Page() {
  return <Body />;
}
