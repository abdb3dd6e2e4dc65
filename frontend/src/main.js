// The page's start-up. The shell comes first: it replaces alert and confirm before any other
// module runs.
import { appVersion } from './shell.js';
import { applyPageTexts } from './i18n.js';
import { handleOverlayEscape, openOverlay, wireOverlays } from './overlays.js';
import { hideBootSplash } from './splash.js';
import { applyTheme, toggleTheme } from './theme.js';
import { attachTooltips } from './tooltips.js';

function wireTitleBar() {
  document.getElementById('btn-theme').addEventListener('click', toggleTheme);
  document.getElementById('btn-help').addEventListener('click', () => openOverlay('ov-help'));
  document.getElementById('btn-open-clear').addEventListener('click', () => openOverlay('ov-clear'));
}

async function showVersion() {
  try {
    document.getElementById('about-app-version').textContent = await appVersion();
  } catch (error) {
    console.error('could not read the application version:', error);
  }
}

async function startPage() {
  try {
    if (navigator.userAgent.includes('Windows')) document.body.classList.add('plat-win');
    applyPageTexts();
    applyTheme();
    wireOverlays();
    attachTooltips();
    wireTitleBar();
    // Escape for the overlays, until the window's shortcut handler takes it over.
    window.addEventListener('keydown', handleOverlayEscape);
    showVersion();
  } catch (error) {
    console.error('page start-up failed:', error);
  } finally {
    await hideBootSplash();
  }
}

startPage();
