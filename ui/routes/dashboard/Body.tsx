'use client';
// The / page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function DashboardBody() {
  return <RoutePlaceholder path="/" />;
}
