'use client';
// The /ai-assistant page body: its placeholder until the page itself lands.
import { RoutePlaceholder } from '../../components/RoutePlaceholder';

export default function AiAssistantBody() {
  return <RoutePlaceholder path="/ai-assistant" />;
}
