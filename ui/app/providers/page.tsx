'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/providers/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/providers" />,
});

export default function Page() {
  return <Body />;
}
