'use client';
import { withPageTexts } from '../../lib/i18n';
import { routeBody } from '../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../routes/nodes/Body')), '/nodes');

export default function Page() {
  return <Body />;
}
