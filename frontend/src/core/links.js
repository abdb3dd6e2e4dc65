// Outside addresses open in the system browser through `open_url`, fire and forget: a refused or
// failed link shows nothing.
import { commands } from './commands.js';
import { SITE_URL } from './page_settings.js';

export function openUrl(url) {
  commands.open_url({ url }).catch((error) => console.error('open_url failed:', error));
}

export const openSitePage = (path) => openUrl(`${SITE_URL}${path}`);
