'use client';
// A page's body, drawn once its code (and the pages' texts) are in. Until then the page's
// placeholder stands in its place; a page the route preloader has already brought in
// draws its body in its first render. No Suspense boundary is involved: one that shows its
// fallback during a navigation keeps it for at least 300 ms, however soon the code
// arrives, and every first visit of a page in a document then waited that long.
import { useEffect, useState, type ComponentType } from 'react';
import { preloadedRouteBody } from '../lib/route-bodies';
import { RoutePlaceholder } from './RoutePlaceholder';

export function routeBody(load: () => Promise<{ default: ComponentType }>, path: string): ComponentType {
  let Loaded: ComponentType | null = null;
  let loading: Promise<ComponentType> | null = null;
  const start = () =>
    (loading ??= load().then(
      (module) => (Loaded = module.default),
      (error: unknown) => {
        loading = null; // the next visit tries again
        throw error;
      },
    ));

  function RouteBody() {
    const [state, setState] = useState<{ body: ComponentType | null; error?: unknown }>(() => ({
      body: (Loaded ??= preloadedRouteBody(path)),
    }));
    useEffect(() => {
      if (state.body) return;
      let live = true;
      start().then(
        (body) => live && setState({ body }),
        (error: unknown) => live && setState({ body: null, error }),
      );
      return () => {
        live = false;
      };
    }, [state.body]);
    // A failed load goes to the error boundary, as a failed page would.
    if (state.error !== undefined) throw state.error;
    const Body = state.body;
    return Body ? <Body /> : <RoutePlaceholder path={path} />;
  }
  return RouteBody;
}
