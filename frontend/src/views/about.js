// About, updates and help: the page's outside links, the About overlay with its versions, the
// update check at start-up and on demand with its banner, the download and installation with its
// progress, the help menu and the licence notice. Every `about-link` of the page file opens its
// `data-url`, read at click time, in the system browser; the addresses come from the page
// settings (`data-site-path` on the product's site, `data-link="repository"`).
import { openGuide, openSettings, openShortcutList, provide } from '../core/actions.js';
import { commands } from '../core/commands.js';
import { translate } from '../core/i18n.js';
import { LICENCE_NOTICE } from '../core/licence_notice.js';
import { openSitePage, openUrl } from '../core/links.js';
import { openOverlay } from '../core/overlays.js';
import { REPOSITORY_URL, SITE_URL } from '../core/page_settings.js';
import { appVersion, checkUpdate, downloadAndInstall, restart } from '../core/shell.js';
import { downloadPercent } from '../rules/service_rules.js';

const el = (id) => document.getElementById(id);

const setStatus = (text) => {
  el('about-update-status').textContent = text;
};

export function createAboutView() {
  // The update of the last check that found one; never cleared by a check that finds none.
  let pendingUpdate = null;

  function openExternalLink(event) {
    event.preventDefault();
    const url = event.currentTarget.dataset.url;
    if (!url) return;
    openUrl(url);
  }

  function fillLinkAddresses() {
    for (const link of document.querySelectorAll('[data-site-path]')) {
      link.dataset.url = `${SITE_URL}${link.dataset.sitePath}`;
    }
    for (const link of document.querySelectorAll('[data-link="repository"]'))
      link.dataset.url = REPOSITORY_URL;
  }

  function wireExternalLinks() {
    fillLinkAddresses();
    for (const link of document.querySelectorAll('.about-link'))
      link.addEventListener('click', openExternalLink);
  }

  // ---- updates

  function showBanner(update) {
    const banner = el('update-banner');
    banner.textContent = translate('update_banner', update.version);
    banner.classList.add('show');
  }

  async function checkUpdateAtStart() {
    let update;
    try {
      update = await checkUpdate();
    } catch {
      return;
    }
    if (update) {
      pendingUpdate = update;
      showBanner(update);
    } else {
      el('update-banner').classList.remove('show');
    }
  }

  async function openAbout() {
    openOverlay('ov-about');
    setStatus('');
    let version = null;
    try {
      version = await appVersion();
    } catch {
      version = null;
    }
    el('about-app-version').textContent = version ? `v${version}` : '—';
    commands.diagnostics().then(
      (info) => {
        el('about-cli-version').textContent = info?.cli_version || '—';
      },
      () => {},
    );
  }

  async function checkForUpdate() {
    const install = el('btn-install-update');
    const notes = el('about-update-notes');
    install.hidden = true;
    notes.hidden = true;
    notes.textContent = '';
    setStatus(translate('about_checking'));
    let update;
    try {
      update = await checkUpdate();
    } catch {
      setStatus(translate('about_update_failed'));
      return;
    }
    if (!update) {
      setStatus(translate('about_uptodate'));
      return;
    }
    pendingUpdate = update;
    setStatus(translate('about_update_found', update.version));
    const body = typeof update.body === 'string' ? update.body : '';
    if (body.trim()) {
      notes.textContent = body;
      notes.hidden = false;
    }
    install.hidden = false;
    install.disabled = false;
    showBanner(update);
  }

  // The status for one progress event; `progress` keeps the running totals.
  function followProgress(progress, { event, data }) {
    if (event === 'Started') {
      progress.total = data?.contentLength ?? 0;
      setStatus(translate('about_downloading', 0));
    } else if (event === 'Progress') {
      progress.downloaded += data?.chunkLength ?? 0;
      setStatus(
        translate('about_downloading', downloadPercent(progress.downloaded, progress.total)),
      );
    } else if (event === 'Finished') {
      setStatus(translate('about_installing'));
    }
  }

  async function installUpdate() {
    if (!pendingUpdate) return;
    const install = el('btn-install-update');
    install.disabled = true;
    const progress = { downloaded: 0, total: 0 };
    try {
      await downloadAndInstall(pendingUpdate, (message) => followProgress(progress, message));
      setStatus(translate('about_restart'));
      await restart();
    } catch (error) {
      console.error('the update failed:', error);
      setStatus(translate('about_update_failed'));
      install.disabled = false;
    }
  }

  // ---- help and licences

  function openLicenses() {
    el('lic-text').textContent = LICENCE_NOTICE;
    openOverlay('ov-licenses');
  }

  async function openDetection() {
    await openSettings('detect');
  }

  const HELP_ACTIONS = [
    ['help-guide', () => openGuide()],
    ['help-shortcuts', () => openShortcutList()],
    ['help-licenses', () => openLicenses()],
    ['help-docs', () => openSitePage('/docs')],
    ['help-detect', () => openDetection()],
    ['help-feedback', () => openSitePage('/contact')],
    ['help-about', () => openAbout()],
  ];

  provide({ openAbout });
  // The outside links first: the licences link, which has no address, then trades its handler.
  wireExternalLinks();
  el('btn-about').addEventListener('click', openAbout);
  el('btn-check-update').addEventListener('click', checkForUpdate);
  el('btn-install-update').addEventListener('click', installUpdate);
  el('update-banner').addEventListener('click', () => {
    openAbout();
    checkForUpdate();
  });
  const licences = el('about-licenses');
  licences.removeEventListener('click', openExternalLink);
  licences.addEventListener('click', (event) => {
    event.preventDefault();
    openLicenses();
  });
  for (const [id, action] of HELP_ACTIONS) el(id).addEventListener('click', action);

  return { checkUpdateAtStart, openAbout, checkForUpdate };
}
