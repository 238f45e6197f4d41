'use client';
import { withPageTexts } from '../../lib/i18n';
import { routeBody } from '../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../routes/providers/Body')), '/providers');

export default function Page() {
  return <Body />;
}
