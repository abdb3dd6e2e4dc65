// Start-up steps whose views are built elsewhere: the silent update check and the first-run guide
// do nothing until those views exist; the Android download details are the landing page's.
export { refreshAndroidDownload } from './landing.js';

export function checkUpdateAtStart() {}

export function openGuide() {}
