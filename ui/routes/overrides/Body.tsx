'use client';
// The /overrides page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function OverridesBody() {
  return <RoutePlaceholder path="/overrides" />;
}
