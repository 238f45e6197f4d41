'use client';
// The /tools/mtr page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function ToolsMtrBody() {
  return <RoutePlaceholder path="/tools/mtr" />;
}
