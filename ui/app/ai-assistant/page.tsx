'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/ai-assistant/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/ai-assistant" />,
});

export default function Page() {
  return <Body />;
}
