'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/ai-settings/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/ai-settings" />,
});

export default function Page() {
  return <Body />;
}
