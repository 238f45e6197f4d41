'use client';
import { withPageTexts } from '../../lib/i18n';
import { routeBody } from '../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../routes/logs/Body')), '/logs');

export default function Page() {
  return <Body />;
}
