'use client';
import { withPageTexts } from '../../lib/i18n';
import { routeBody } from '../../components/RouteBody';

const Body = routeBody(() => withPageTexts(import('../../routes/proxy-icon-settings/Body')), '/proxy-icon-settings');

export default function Page() {
  return <Body />;
}
