// About, updates and help. Built so far: the page's outside links. Every `about-link` of the page
// file opens its `data-url`, read at click time, in the system browser; the addresses come from
// the page settings (`data-site-path` on the product's site, `data-link="repository"`).
import { openOverlay } from './overlays.js';
import { REPOSITORY_URL, SITE_URL } from './page_settings.js';
import { invoke } from './shell.js';

export function openExternalLink(event) {
  event.preventDefault();
  const url = event.currentTarget.dataset.url;
  if (!url) return;
  invoke('open_url', { url }).catch((error) => console.error('open_url failed:', error));
}

function fillLinkAddresses() {
  for (const link of document.querySelectorAll('[data-site-path]')) {
    link.dataset.url = `${SITE_URL}${link.dataset.sitePath}`;
  }
  for (const link of document.querySelectorAll('[data-link="repository"]')) link.dataset.url = REPOSITORY_URL;
}

export function wireExternalLinks() {
  fillLinkAddresses();
  for (const link of document.querySelectorAll('.about-link')) link.addEventListener('click', openExternalLink);
}

// Opens the About overlay; its contents come with the update view.
export function openAbout() {
  openOverlay('ov-about');
}
