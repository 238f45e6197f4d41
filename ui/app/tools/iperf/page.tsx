'use client';
import dynamic from 'next/dynamic';
import { withPageTexts } from '../../../lib/i18n';
import { RoutePlaceholder } from '../../../components/RoutePlaceholder';

const Body = dynamic(() => withPageTexts(import('../../../routes/tools-iperf/Body')), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/tools/iperf" />,
});

export default function Page() {
  return <Body />;
}
