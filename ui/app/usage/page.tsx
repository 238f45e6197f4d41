'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/usage/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/usage" />,
});

export default function Page() {
  return <Body />;
}
