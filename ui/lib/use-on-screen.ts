// Whether an element is on screen: it intersects the viewport (always, where there is no
// intersection observer) and the document is visible.
import { type RefObject, useEffect, useState } from 'react';

function documentVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState === 'visible';
}

export function useOnScreen(ref: RefObject<Element | null>): boolean {
  const [intersecting, setIntersecting] = useState(true);
  const [visible, setVisible] = useState(documentVisible);
  useEffect(() => {
    const onVisibility = () => setVisible(documentVisible());
    document.addEventListener('visibilitychange', onVisibility);
    const element = ref.current;
    let observer: IntersectionObserver | null = null;
    if (element && typeof IntersectionObserver === 'function') {
      observer = new IntersectionObserver((entries) => {
        const last = entries[entries.length - 1];
        if (last) setIntersecting(last.isIntersecting);
      });
      observer.observe(element);
    } else {
      setIntersecting(true);
    }
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      observer?.disconnect();
    };
  }, [ref]);
  return intersecting && visible;
}
