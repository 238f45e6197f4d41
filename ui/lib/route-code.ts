// The page code of each route of the route-code table, for preloading. The page
// wrappers load the same modules and take a preloaded body in their first render, so a
// preloaded route opens at once.
import type { ComponentType } from 'react';
import { withPageTexts } from './i18n';
import { rememberRouteBody } from './route-bodies';
import { createCodePreloader } from './routes';

const LOADERS: Record<string, () => Promise<{ default: ComponentType }>> = {
  '/': () => import('../routes/dashboard/Body'),
  '/nodes': () => import('../routes/nodes/Body'),
  '/subscriptions': () => import('../routes/subscriptions/Body'),
  '/connections': () => import('../routes/connections/Body'),
  '/usage': () => import('../routes/usage/Body'),
  '/match-rules': () => import('../routes/match-rules/Body'),
  '/providers': () => import('../routes/providers/Body'),
  '/overrides': () => import('../routes/overrides/Body'),
  '/external-resources': () => import('../routes/external-resources/Body'),
  '/logs': () => import('../routes/logs/Body'),
  '/ai-assistant': () => import('../routes/ai-assistant/Body'),
  '/settings': () => import('../routes/settings/Body'),
  '/tools/mtr': () => import('../routes/tools-mtr/Body'),
  '/tools/iperf': () => import('../routes/tools-iperf/Body'),
  '/tools/speedtest': () => import('../routes/tools-speedtest/Body'),
  '/tools': () => import('../routes/tools/Body'),
  // Both provider pages share the route's code.
};

export const preloadRouteCode = createCodePreloader((route) => {
  const load = LOADERS[route];
  return load ? withPageTexts(load()).then((module) => rememberRouteBody(route, module.default)) : Promise.resolve();
});
