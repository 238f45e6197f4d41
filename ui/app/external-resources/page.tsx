'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/external-resources/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/external-resources" />,
});

export default function Page() {
  return <Body />;
}
