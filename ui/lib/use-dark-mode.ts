// Whether the dark theme is active: the root element carries the class `dark`, re-read
// whenever its class attribute changes.
import { useEffect, useState } from 'react';

function rootIsDark(): boolean {
  return typeof document !== 'undefined' && document.documentElement.classList.contains('dark');
}

export function useDarkMode(): boolean {
  const [dark, setDark] = useState(rootIsDark);
  useEffect(() => {
    setDark(rootIsDark());
    if (typeof MutationObserver !== 'function') return;
    const observer = new MutationObserver(() => setDark(rootIsDark()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
    return () => observer.disconnect();
  }, []);
  return dark;
}
