'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/nodes/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/nodes" />,
});

export default function Page() {
  return <Body />;
}
