'use client';
// The /connections page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function ConnectionsBody() {
  return <RoutePlaceholder path="/connections" />;
}
