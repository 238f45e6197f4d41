'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/logs/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/logs" />,
});

export default function Page() {
  return <Body />;
}
