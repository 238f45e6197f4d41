// The page bodies whose code (and the pages' texts) the route preloader has brought in,
// by route. A page's first render takes its body from here, so a page preloaded in idle
// time or on the pointer's approach draws without its placeholder.
import type { ComponentType } from 'react';

const bodies = new Map<string, ComponentType>();

export function rememberRouteBody(route: string, body: ComponentType): void {
  bodies.set(route, body);
}

export function preloadedRouteBody(route: string): ComponentType | null {
  return bodies.get(route) ?? null;
}
