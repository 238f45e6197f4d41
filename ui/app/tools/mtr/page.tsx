'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../../routes/tools-mtr/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/tools/mtr" />,
});

export default function Page() {
  return <Body />;
}
