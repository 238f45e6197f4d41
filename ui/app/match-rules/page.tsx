'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/match-rules/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/match-rules" />,
});

export default function Page() {
  return <Body />;
}
