// The settings overlay: the launcher configuration (default tool and relay, return to launcher,
// custom tools, favourites), the page's own preferences, start at login, tool detection, and the
// doors to the service overlays.
import { openAbout } from './about.js';
import { openDiagnostics, openPairedDevices } from './diagnostics.js';
import { confirmDelete, element as node } from './elements.js';
import { getCurrentLanguage, setLanguage, translate } from './i18n.js';
import {
  customToolMeta,
  defaultToolOptionText,
  installedMap,
  installGuidePath,
  isMissing,
  splitToolArgs,
  validToolName,
} from './launcher_rules.js';
import { refreshToolStatus, renderToolChips } from './new_session.js';
import { openOverlay } from './overlays.js';
import { SAMPLE_RELAY_URL, SITE_URL } from './page_settings.js';
import { autostart, invoke } from './shell.js';
import { page } from './state.js';
import { readStored, store } from './storage.js';
import { FONT_SIZE_KEY, getCurrentTheme, setTheme, terminalFontSize, terminalPalette } from './theme.js';
import { fitTab } from './terminal_view.js';

const el = (id) => document.getElementById(id);
export const TRAY_KEY = 'quillmox.minimizeToTray';
export const SETTINGS_DETECTION_WAIT_MS = 2000;
const ADD_FORM = ['set-tool-name', 'set-tool-cmd', 'set-tool-args'];

export function selectSettingsTab(group) {
  for (const element of document.querySelectorAll('#ov-settings .set-group, #set-tabs .set-tab')) {
    element.classList.toggle('active', element.dataset.group === group);
  }
}

// A fresh copy of the stored configuration into pageConfig; null (logged) when it cannot be read.
export async function freshConfig() {
  try {
    page.pageConfig = await invoke('get_config');
    return page.pageConfig;
  } catch (error) {
    console.error('get_config failed:', error);
    return null;
  }
}

export async function savePageConfig() {
  try {
    await invoke('save_config', { config: page.pageConfig });
    return true;
  } catch (error) {
    console.error('save_config failed:', error);
    return false;
  }
}

// ---- opening

function fillDefaultToolSelector() {
  const selector = el('set-default-tool');
  selector.replaceChildren();
  for (const tool of page.toolList) {
    const option = node('option', '', tool.label);
    option.value = tool.name;
    option.selected = tool.name === page.pageConfig.default_tool;
    selector.appendChild(option);
  }
}

export function markMissingDefaultTools() {
  const selector = el('set-default-tool');
  if (!selector) return;
  const missingWord = translate('ob_tool_missing');
  for (const option of selector.options) {
    const missing = isMissing(page.installedTools, option.value);
    option.disabled = missing;
    option.textContent = defaultToolOptionText(page.toolList, option.value, missing, missingWord);
  }
}

async function autostartEnabled() {
  try {
    return (await autostart.isEnabled()) === true;
  } catch (error) {
    console.error('start at login could not be read:', error);
    return false;
  }
}

function removeMark(action) {
  const mark = node('span', 'rm', '✕');
  mark.title = translate('delete');
  mark.addEventListener('click', action);
  return mark;
}

function renderList(list, items, emptyKey, row) {
  list.replaceChildren(...(items.length ? items.map(row) : [node('div', 'empty-note', translate(emptyKey))]));
}

function customToolRow(tool) {
  const row = node('div', 'ti');
  row.append(node('span', 'nm', tool.name), node('span', 'meta', customToolMeta(tool)), removeMark(() => removeCustomTool(tool.name)));
  return row;
}

function favoriteRow(path) {
  const row = node('div', 'ti');
  row.append(node('span', 'fav-star', '★'), node('span', 'meta', path), removeMark(() => removeFavorite(path)));
  return row;
}

export async function openSettings() {
  try {
    page.pageConfig = await invoke('get_config');
    page.toolList = await invoke('list_tools');
  } catch (error) {
    console.error('settings could not read the configuration:', error);
    return;
  }
  selectSettingsTab('general');
  fillDefaultToolSelector();
  refreshToolStatus().then(markMissingDefaultTools);
  const config = page.pageConfig;
  el('set-default-relay').value = config.default_relay ?? '';
  el('set-return').checked = Boolean(config.return_to_launcher);
  el('set-fontsize').value = String(terminalFontSize());
  el('set-lang').value = getCurrentLanguage();
  el('set-theme').value = getCurrentTheme();
  el('set-tray').checked = readStored(TRAY_KEY) === '1';
  el('set-autostart').checked = await autostartEnabled();
  renderList(el('set-tools'), config.tools ?? [], 'no_custom_tools', customToolRow);
  renderList(el('set-favorites'), config.favorites ?? [], 'no_favorites', favoriteRow);
  for (const id of ADD_FORM) el(id).value = '';
  renderToolDetection(el('set-detect-list'), SETTINGS_DETECTION_WAIT_MS);
  openOverlay('ov-settings');
}

// ---- custom tools and favourites

async function removeCustomTool(name) {
  page.pageConfig.tools = (page.pageConfig.tools ?? []).filter((tool) => tool.name !== name);
  if (await savePageConfig()) await openSettings();
}

async function removeFavorite(path) {
  if (!(await confirmDelete('fav_remove_title', 'fav_remove_confirm', path))) return;
  page.pageConfig.favorites = (page.pageConfig.favorites ?? []).filter((p) => p !== path);
  if (await savePageConfig()) await openSettings();
}

export async function addCustomTool() {
  const [name, cmd, argsText] = ADD_FORM.map((id) => el(id).value.trim());
  if (!name || !cmd) {
    window.alert(translate('tool_need_name_cmd'));
    return;
  }
  if (!validToolName(name)) {
    window.alert(translate('tool_bad_name'));
    return;
  }
  if (!(await freshConfig())) return;
  const tools = page.pageConfig.tools ?? [];
  if (tools.some((tool) => tool.name === name)) {
    window.alert(translate('tool_exists', name));
    return;
  }
  page.pageConfig.tools = [...tools, { name, cmd, args: splitToolArgs(argsText) }];
  await savePageConfig();
  await openSettings();
}

// ---- preferences

export function applyFontSize(size) {
  store(FONT_SIZE_KEY, String(size));
  for (const tab of page.tabs) {
    if (!tab.term) continue;
    tab.term.options.fontSize = size;
    fitTab(tab);
  }
  page.projectTerminals?.updateAppearance(terminalPalette(), size);
}

async function changeAutostart() {
  const wanted = el('set-autostart').checked;
  try {
    const enabled = await autostart.isEnabled();
    if (wanted && !enabled) await autostart.enable();
    else if (!wanted && enabled) await autostart.disable();
  } catch (error) {
    console.error('start at login could not be changed:', error);
  }
}

function changeConfig(change) {
  change(page.pageConfig);
  savePageConfig();
}

// ---- tool detection

function loadingItem() {
  const item = node('li', 'ob-tools-progress');
  const track = node('div', 'pair-progress');
  track.appendChild(node('div', 'pair-progress-bar'));
  item.append(track, node('div', 'ob-tools-loading', translate('ob_tools_loading')));
  return item;
}

function openInstallGuide(event, name) {
  event.preventDefault();
  invoke('open_url', { url: `${SITE_URL}${installGuidePath(name)}` }).catch((error) =>
    console.error('open_url failed:', error),
  );
}

function detectionRow(entry) {
  const item = node('li', entry.installed ? 'ob-tool ok' : 'ob-tool missing');
  const main = node('div', 'ob-tool-main');
  main.append(node('span', 'ob-tool-name', entry.label ?? entry.name), node('span', 'ob-tool-cmd', entry.program ?? ''));
  if (entry.installed && entry.version) main.appendChild(node('span', 'ob-tool-ver', entry.version));
  item.appendChild(main);
  if (entry.installed) {
    const badge = node('span', 'ob-tool-badge ok');
    badge.append(node('span', 'ob-tool-check', '✓'), node('span', '', translate('ob_tool_installed')));
    item.appendChild(badge);
    return item;
  }
  const right = node('div', 'ob-tool-right');
  right.appendChild(node('span', 'ob-tool-badge missing', translate('ob_tool_missing')));
  if (entry.kind === 'builtin') {
    const guide = node('a', 'about-link ob-tool-guide', translate('ob_tool_guide'));
    guide.href = '#';
    guide.addEventListener('click', (event) => openInstallGuide(event, entry.name));
    right.appendChild(guide);
  }
  item.appendChild(right);
  return item;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function renderToolDetection(list, minimumWaitMs) {
  if (!list) return;
  list.replaceChildren(loadingItem());
  let entries;
  try {
    [entries] = await Promise.all([invoke('detect_tools'), minimumWaitMs > 0 ? pause(minimumWaitMs) : null]);
  } catch (error) {
    console.error('detect_tools failed:', error);
    return;
  }
  list.replaceChildren(...entries.map(detectionRow));
  page.installedTools = installedMap(entries);
  renderToolChips();
  markMissingDefaultTools();
}

// ---- wiring, once

function wireControls() {
  el('set-default-tool').addEventListener('change', (event) =>
    changeConfig((config) => {
      config.default_tool = event.target.value || null;
    }),
  );
  el('set-default-relay').addEventListener('change', (event) =>
    changeConfig((config) => {
      config.default_relay = event.target.value.trim() || null;
    }),
  );
  el('set-return').addEventListener('change', (event) =>
    changeConfig((config) => {
      config.return_to_launcher = event.target.checked;
    }),
  );
  el('set-autostart').addEventListener('change', changeAutostart);
  el('set-tray').addEventListener('change', (event) => store(TRAY_KEY, event.target.checked ? '1' : '0'));
  el('set-lang').addEventListener('change', (event) => setLanguage(event.target.value));
  el('set-theme').addEventListener('change', (event) => setTheme(event.target.value));
  el('set-fontsize').addEventListener('change', (event) => applyFontSize(Number(event.target.value)));
}

export function wireSettings() {
  el('set-default-relay').placeholder = SAMPLE_RELAY_URL;
  el('btn-settings').addEventListener('click', openSettings);
  for (const tab of el('set-tabs').querySelectorAll('.set-tab')) {
    tab.addEventListener('click', () => selectSettingsTab(tab.dataset.group));
  }
  wireControls();
  el('btn-add-tool').addEventListener('click', addCustomTool);
  el('btn-redetect').addEventListener('click', () =>
    renderToolDetection(el('set-detect-list'), SETTINGS_DETECTION_WAIT_MS),
  );
  el('btn-open-devices').addEventListener('click', openPairedDevices);
  el('btn-open-diag').addEventListener('click', openDiagnostics);
  el('btn-open-about').addEventListener('click', openAbout);
}
