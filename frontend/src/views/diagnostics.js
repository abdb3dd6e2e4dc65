// Diagnostics (runtime paths and versions, the live tail of the active relay session's log, the
// redacted report saved to a text file), Paired devices (stored pairings with revocation) and
// Clear sensitive data. Every text from outside is set as text.
import { provide } from '../core/actions.js';
import { commands } from '../core/commands.js';
import { translate } from '../core/i18n.js';
import { confirm, onOverlaysClosed, openOverlay } from '../core/overlays.js';
import { appVersion, saveDialog } from '../core/shell.js';
import { activeTab } from '../core/store.js';
import {
  clearDoneText,
  deviceMetaLine,
  diagnosticsFileName,
  readableLogTail,
} from '../rules/service_rules.js';

const el = (id) => document.getElementById(id);
const LOG_TAIL_BYTES = 8192;
const LOG_TAIL_INTERVAL_MS = 1500;

const DIAGNOSTICS_ROWS = [
  ['diag_engine', (info) => info.relay_engine],
  ['diag_version', (info) => info.cli_version || '—'],
  ['diag_exe', (info) => info.gui_exe],
  ['diag_config', (info) => info.config_path],
  ['diag_recent', (info) => info.recent_path],
];

const CLEAR_CHOICES = [
  ['clr-pairings', 'pairings'],
  ['clr-recents', 'recents'],
  ['clr-logs', 'logs'],
  ['clr-crash', 'crash_log'],
];

const isOpen = (id) => el(id)?.classList.contains('show') ?? false;

export function createDiagnosticsView() {
  let logTailTimer = null;

  function node(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = String(text ?? '');
    return element;
  }

  // The log path of the active tab when it is a relay tab, else null.
  function activeRelayLogPath() {
    const tab = activeTab();
    return tab && tab.mode === 'relay' && tab.logPath ? tab.logPath : null;
  }

  // ---- diagnostics

  function stopLogTail() {
    if (logTailTimer !== null) clearInterval(logTailTimer);
    logTailTimer = null;
  }

  function renderDiagnosticsInfo(info) {
    const box = el('diag-info');
    box.replaceChildren();
    if (!info) return;
    for (const [key, value] of DIAGNOSTICS_ROWS) {
      const row = node('div', 'diag-row');
      row.append(node('span', 'dk', translate(key)), node('span', 'dv', value(info)));
      box.appendChild(row);
    }
  }

  async function refreshLogTail() {
    const block = el('diag-log');
    const path = activeRelayLogPath();
    if (!path) {
      block.textContent = translate('diag_no_log');
      return;
    }
    let text = '';
    try {
      text = await commands.read_log_tail({ path, maxBytes: LOG_TAIL_BYTES });
    } catch {
      text = '';
    }
    block.textContent = text
      ? readableLogTail(text, translate('diag_link_not_logged'))
      : translate('diag_log_empty');
    block.scrollTop = block.scrollHeight;
  }

  async function openDiagnostics() {
    let info = null;
    try {
      info = await commands.diagnostics();
    } catch {
      info = null;
    }
    renderDiagnosticsInfo(info);
    openOverlay('ov-diag');
    await refreshLogTail();
    if (isOpen('ov-diag') && logTailTimer === null) {
      logTailTimer = setInterval(refreshLogTail, LOG_TAIL_INTERVAL_MS);
    }
  }

  async function exportDiagnostics() {
    const status = el('diag-export-status');
    const button = el('btn-diag-export');
    status.textContent = translate('diag_exporting');
    button.disabled = true;
    try {
      const logPath = activeRelayLogPath();
      const report = await commands.build_diagnostics_report({
        appVersion: await appVersion(),
        generatedAt: new Date().toISOString(),
        logPath,
      });
      const path = await saveDialog({
        defaultPath: diagnosticsFileName(new Date()),
        filters: [{ name: 'Text', extensions: ['txt'] }],
      });
      if (!path) {
        status.textContent = '';
      } else {
        await commands.write_text_file({ path, contents: report });
        status.textContent = translate('diag_export_done');
      }
    } catch (error) {
      console.error('diagnostics export failed:', error);
      status.textContent = translate('diag_export_failed');
    } finally {
      button.disabled = false;
    }
  }

  // ---- paired devices

  async function listPairedDevices() {
    try {
      const entries = await commands.list_paired_devices();
      return Array.isArray(entries) ? entries : [];
    } catch {
      return [];
    }
  }

  async function pruneExpiredPairings() {
    for (const entry of await listPairedDevices()) {
      if (!entry.expired) continue;
      try {
        await commands.revoke_pairing({ project: entry.project, kind: entry.kind });
      } catch {
        // a pairing that could not be deleted stays listed
      }
    }
  }

  async function revokeDevice(entry, button) {
    const yes = await confirm({ title: '', message: translate('dev_revoke_confirm') });
    if (!yes) return;
    button.disabled = true;
    button.textContent = translate('dev_revoking');
    try {
      await commands.revoke_pairing({ project: entry.project, kind: entry.kind });
    } catch (error) {
      console.error('revoke_pairing failed:', error);
    }
    await renderPairedDevices();
  }

  function deviceRow(entry) {
    const row = node('div', 'dev-row');
    const info = node('div', 'dev-info');
    info.append(
      node('div', 'dev-proj', [entry.kind, entry.project].join(' · ')),
      node('div', 'dev-meta', deviceMetaLine(entry, translate)),
    );
    const revoke = node('button', 'btn danger sm', translate('dev_revoke'));
    revoke.type = 'button';
    revoke.addEventListener('click', () => revokeDevice(entry, revoke));
    row.append(info, revoke);
    return row;
  }

  async function renderPairedDevices() {
    const list = el('dev-list');
    list.replaceChildren();
    const entries = await listPairedDevices();
    if (entries.length === 0) list.appendChild(node('div', 'dev-empty', translate('dev_empty')));
    else list.append(...entries.map(deviceRow));
  }

  async function openPairedDevices() {
    openOverlay('ov-devices');
    await pruneExpiredPairings();
    await renderPairedDevices();
  }

  // ---- clearing

  async function runClearData() {
    const status = el('clr-status');
    const button = el('btn-clear-confirm');
    const opts = Object.fromEntries(CLEAR_CHOICES.map(([id, key]) => [key, el(id).checked]));
    if (!Object.values(opts).some(Boolean)) {
      status.textContent = translate('clr_none');
      return;
    }
    button.disabled = true;
    status.textContent = translate('clr_clearing');
    try {
      const result = await commands.clear_sensitive_data({ opts });
      status.textContent = clearDoneText(result, translate);
    } catch (error) {
      status.textContent = translate('clr_failed', error);
    } finally {
      button.disabled = false;
    }
  }

  provide({ openDiagnostics, openPairedDevices });
  onOverlaysClosed(stopLogTail);
  el('btn-diag-export').addEventListener('click', exportDiagnostics);
  el('btn-clear-confirm').addEventListener('click', runClearData);

  return { openDiagnostics, openPairedDevices };
}
