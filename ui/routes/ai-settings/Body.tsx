'use client';
// The /ai-settings page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function AiSettingsBody() {
  return <RoutePlaceholder path="/ai-settings" />;
}
