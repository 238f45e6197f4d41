'use client';
// The /match-rules page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function MatchRulesBody() {
  return <RoutePlaceholder path="/match-rules" />;
}
