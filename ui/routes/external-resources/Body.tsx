'use client';
// The /external-resources page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function ExternalResourcesBody() {
  return <RoutePlaceholder path="/external-resources" />;
}
