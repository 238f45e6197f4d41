'use client';
// The /nodes page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function NodesBody() {
  return <RoutePlaceholder path="/nodes" />;
}
