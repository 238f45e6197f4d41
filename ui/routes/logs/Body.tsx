'use client';
// The /logs page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function LogsBody() {
  return <RoutePlaceholder path="/logs" />;
}
