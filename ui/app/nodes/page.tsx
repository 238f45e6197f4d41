'use client';
import dynamic from 'next/dynamic';
import { withPageTexts } from '../../lib/i18n';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => withPageTexts(import('../../routes/nodes/Body')), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/nodes" />,
});

export default function Page() {
  return <Body />;
}
