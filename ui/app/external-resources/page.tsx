'use client';
import { withPageTexts } from '../../lib/i18n';
import { routeBody } from '../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../routes/external-resources/Body')), '/external-resources');

export default function Page() {
  return <Body />;
}
