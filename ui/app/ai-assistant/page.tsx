'use client';
import { withPageTexts } from '../../lib/i18n';
import { routeBody } from '../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../routes/ai-assistant/Body')), '/ai-assistant');

export default function Page() {
  return <Body />;
}
