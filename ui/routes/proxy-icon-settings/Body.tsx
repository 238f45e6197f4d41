'use client';
// The /proxy-icon-settings page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function ProxyIconSettingsBody() {
  return <RoutePlaceholder path="/proxy-icon-settings" />;
}
