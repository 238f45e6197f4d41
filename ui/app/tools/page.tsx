'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/tools/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/tools" />,
});

export default function Page() {
  return <Body />;
}
