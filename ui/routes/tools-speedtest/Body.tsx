'use client';
// The /tools/speedtest page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function ToolsSpeedtestBody() {
  return <RoutePlaceholder path="/tools/speedtest" />;
}
