'use client';
import { withPageTexts } from '../../../lib/i18n';
import { routeBody } from '../../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../../routes/tools-mtr/Body')), '/tools/mtr');

export default function Page() {
  return <Body />;
}
