'use client';
import { withPageTexts } from '../../lib/i18n';
import { useEffect } from 'react';
import { routeBody } from '../../components/RouteBody';
import { startEarlyRulesRead } from '../../routes/match-rules/early-read';

const Body = routeBody(() => withPageTexts(import('../../routes/match-rules/Body')), '/match-rules');

export default function Page() {
  // The rule list is read while the page's code loads (the page takes that read).
  useEffect(() => startEarlyRulesRead(), []);
  return <Body />;
}
