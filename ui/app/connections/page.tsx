'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/connections/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/connections" />,
});

export default function Page() {
  return <Body />;
}
