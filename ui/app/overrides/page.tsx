'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/overrides/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/overrides" />,
});

export default function Page() {
  return <Body />;
}
