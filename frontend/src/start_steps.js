// Start-up steps whose views live in their own modules: the silent update check, the Android
// download details of the landing page and the first-run guide.
export { checkUpdateAtStart } from './about.js';
export { openGuide } from './guide.js';
export { refreshAndroidDownload } from './landing.js';
