'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../../routes/tools-iperf/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/tools/iperf" />,
});

export default function Page() {
  return <Body />;
}
