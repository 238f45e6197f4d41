'use client';
import { withPageTexts } from '../../lib/i18n';
import { routeBody } from '../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../routes/subscriptions/Body')), '/subscriptions');

export default function Page() {
  return <Body />;
}
