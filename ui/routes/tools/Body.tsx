'use client';
// The /tools page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function ToolsBody() {
  return <RoutePlaceholder path="/tools" />;
}
