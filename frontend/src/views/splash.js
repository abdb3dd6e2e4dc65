// The boot splash: shown from the first frame, faded out once start-up is done but not before
// 500 ms after navigation start, then removed.
const MIN_SHOWN_MS = 500;
const FADE_MS = 360;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function createSplashView() {
  async function hideBootSplash() {
    const splash = document.getElementById('boot-splash');
    if (!splash) return;
    if (document.body.classList.contains('plat-win')) {
      splash.remove();
      return;
    }
    const wait = MIN_SHOWN_MS - performance.now();
    if (wait > 0) await delay(wait);
    splash.classList.add('boot-hide');
    setTimeout(() => splash.remove(), FADE_MS);
  }

  return { hideBootSplash };
}
