'use client';
// The /usage page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function UsageBody() {
  return <RoutePlaceholder path="/usage" />;
}
