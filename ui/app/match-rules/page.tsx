'use client';
import dynamic from 'next/dynamic';
import { withPageTexts } from '../../lib/i18n';
import { useEffect } from 'react';
import { RoutePlaceholder } from '../../components/RoutePlaceholder';
import { startEarlyRulesRead } from '../../routes/match-rules/early-read';

const Body = dynamic(() => withPageTexts(import('../../routes/match-rules/Body')), {
  ssr: false,
  loading: () => <RoutePlaceholder path="/match-rules" />,
});

export default function Page() {
  // The rule list is read while the page's code loads (the page takes that read).
  useEffect(() => startEarlyRulesRead(), []);
  return <Body />;
}
