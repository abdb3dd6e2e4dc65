// The landing page (download boxes with the Android release refreshed from its manifest, the
// footer links) and the Recent sessions dialog.
import { launchSession } from '../core/actions.js';
import { commands } from '../core/commands.js';
import { element as node } from '../core/dom.js';
import { translate } from '../core/i18n.js';
import { closeAllOverlays, openOverlay } from '../core/overlays.js';
import { ANDROID_FALLBACK_URL, APP_STORE_URL, QR_IMAGE_SERVICE } from '../core/page_settings.js';
import {
  androidLabel,
  parseAndroidManifest,
  qrImageAddress,
  recentLabel,
} from '../rules/launcher_rules.js';

const el = (id) => document.getElementById(id);
export const MANIFEST_WARNING =
  'Unable to refresh Android download metadata; using bundled fallback.';

export function createLandingView() {
  // ---- recent sessions
  async function forgetRecent(record) {
    try {
      await commands.forget_recent({ id: record.id });
    } catch {
      return;
    }
    await renderRecentSessions();
  }

  function recentRow(record) {
    const row = node('div', 'rc');
    const label = recentLabel(record);
    row.title = label;
    const remove = node('span', 'rcx', '✕');
    remove.title = translate('delete');
    remove.addEventListener('click', (event) => {
      event.stopPropagation();
      forgetRecent(record);
    });
    row.append(node('span', 'rc-label', label), remove);
    row.addEventListener('click', () => {
      closeAllOverlays();
      launchSession(record.kind, record.project, record.relay);
    });
    return row;
  }

  async function renderRecentSessions() {
    let records;
    try {
      records = (await commands.list_recents()) ?? [];
    } catch {
      records = [];
    }
    const list = el('empty-recent');
    list.replaceChildren(...records.map(recentRow));
    el('recent-empty').hidden = records.length > 0;
  }

  async function openRecentSessions() {
    await renderRecentSessions();
    openOverlay('ov-recent');
  }

  // ---- the Android download

  function applyAndroidDownload({ version, url }) {
    const label = el('lp-android-version');
    const button = el('lp-android-download');
    const image = el('lp-android-qr');
    if (!label || !button || !image) return;
    const text = androidLabel(translate('lp_dl_android'), version);
    label.dataset.version = version;
    label.textContent = text;
    button.dataset.url = url;
    button.title = text;
    image.src = qrImageAddress(QR_IMAGE_SERVICE, url);
    image.alt = text;
  }

  async function refreshAndroidDownload() {
    let manifest;
    try {
      manifest = JSON.parse(await commands.fetch_android_update_manifest());
    } catch (error) {
      console.warn(MANIFEST_WARNING, error);
      return;
    }
    const release = parseAndroidManifest(manifest);
    if (release) applyAndroidDownload(release);
  }

  // The bundled release and the App Store box, from the page settings.
  function fillDownloadBoxes() {
    applyAndroidDownload({
      version: el('lp-android-version').dataset.version,
      url: ANDROID_FALLBACK_URL,
    });
    el('lp-ios-qr').src = qrImageAddress(QR_IMAGE_SERVICE, APP_STORE_URL);
  }

  fillDownloadBoxes();
  el('empty-recent-btn').addEventListener('click', openRecentSessions);

  return { refreshAndroidDownload };
}
