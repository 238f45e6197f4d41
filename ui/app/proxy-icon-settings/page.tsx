'use client';
import dynamic from 'next/dynamic';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

const Body = dynamic(() => import('../../routes/proxy-icon-settings/Body'), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/proxy-icon-settings" />,
});

export default function Page() {
  return <Body />;
}
