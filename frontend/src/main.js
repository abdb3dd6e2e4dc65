// The page's start-up. The shell comes first: it replaces alert and confirm before any other
// module runs.
import { appVersion } from './shell.js';
import { applyPageTexts } from './i18n.js';

async function startPage() {
  applyPageTexts();
  const version = document.getElementById('about-app-version');
  try {
    version.textContent = await appVersion();
  } catch (error) {
    console.error('could not read the application version:', error);
  }
}

startPage();
