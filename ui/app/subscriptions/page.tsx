'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/subscriptions/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/subscriptions" />,
});

export default function Page() {
  return <Body />;
}
