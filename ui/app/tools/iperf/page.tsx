'use client';
import { withPageTexts } from '../../../lib/i18n';
import { routeBody } from '../../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../../routes/tools-iperf/Body')), '/tools/iperf');

export default function Page() {
  return <Body />;
}
