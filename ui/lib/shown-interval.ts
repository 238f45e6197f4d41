// A repeating timer that exists only while the document is shown. A hidden page's timer
// still wakes the page's process each time it fires, even when its callback then does
// nothing; here no timer is left while the window is hidden (lightweight mode, the
// tray), and `tick` runs at once when the page is shown again, so what it shows is fresh.
// Answers the function that stops it.
export function intervalWhileShown(tick: () => unknown, ms: number): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  const run = () => void tick();
  const follow = () => {
    const shown = document.visibilityState !== 'hidden';
    if (shown && timer === null) {
      timer = setInterval(run, ms);
      return true;
    }
    if (!shown && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
    return false;
  };
  const onVisibility = () => {
    if (follow()) run();
  };
  follow();
  document.addEventListener('visibilitychange', onVisibility);
  return () => {
    document.removeEventListener('visibilitychange', onVisibility);
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
}
