'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../components/RoutePlaceholder';

const Body = dynamic(() => import('../routes/dashboard/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/" />,
});

export default function Page() {
  return <Body />;
}
