'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/converter/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/converter" />,
});

export default function Page() {
  return <Body />;
}
