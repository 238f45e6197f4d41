'use client';
// The /tools/iperf page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function ToolsIperfBody() {
  return <RoutePlaceholder path="/tools/iperf" />;
}
