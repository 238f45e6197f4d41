'use client';
import dynamic from 'next/dynamic';
import { withPageTexts } from '../lib/i18n';
import { RoutePlaceholder } from '../components/RoutePlaceholder';

const Body = dynamic(() => withPageTexts(import('../routes/dashboard/Body')), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/" />,
});

export default function Page() {
  return <Body />;
}
