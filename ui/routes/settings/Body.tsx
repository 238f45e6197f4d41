'use client';
// The /settings page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function SettingsBody() {
  return <RoutePlaceholder path="/settings" />;
}
