'use client';
// The /subscriptions page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function SubscriptionsBody() {
  return <RoutePlaceholder path="/subscriptions" />;
}
