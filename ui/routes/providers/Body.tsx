'use client';
// The /providers page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function ProvidersBody() {
  return <RoutePlaceholder path="/providers" />;
}
