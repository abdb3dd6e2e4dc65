// The settings overlay: the launcher configuration (default tool and relay, return to launcher,
// custom tools, favourites), the page's own preferences, start at login, tool detection, and the
// doors to the service overlays.
import { openAbout, openDiagnostics, openPairedDevices, provide } from '../core/actions.js';
import { autostart } from '../core/shell.js';
import { confirmDelete, element as node } from '../core/dom.js';
import { getCurrentLanguage, setLanguage, translate } from '../core/i18n.js';
import {
  configUnreadable,
  readConfig,
  readConfigAndTools,
  saveConfig,
  updateConfig,
} from '../core/launcher_config.js';
import { openOverlay } from '../core/overlays.js';
import { SAMPLE_RELAY_URL } from '../core/page_settings.js';
import { readStored, store, TRAY_KEY } from '../core/storage.js';
import { page, subscribe } from '../core/store.js';
import { applyFontSize } from '../core/terminal_view.js';
import { getCurrentTheme, setTheme, terminalFontSize } from '../core/theme.js';
import { refreshToolStatus, renderToolDetection } from '../core/tool_detection.js';
import {
  customToolMeta,
  defaultToolOptionText,
  isMissing,
  splitToolArgs,
  validToolName,
} from '../rules/launcher_rules.js';

const el = (id) => document.getElementById(id);
export const SETTINGS_DETECTION_WAIT_MS = 2000;
const ADD_FORM = ['set-tool-name', 'set-tool-cmd', 'set-tool-args'];

export function createSettingsView() {
  function selectSettingsTab(group) {
    for (const element of document.querySelectorAll(
      '#ov-settings .set-group, #set-tabs .set-tab',
    )) {
      element.classList.toggle('active', element.dataset.group === group);
    }
  }

  // A fresh copy of the stored configuration into pageConfig; null (logged) when it cannot be read.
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

  function markMissingDefaultTools() {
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
    list.replaceChildren(
      ...(items.length ? items.map(row) : [node('div', 'empty-note', translate(emptyKey))]),
    );
  }

  function customToolRow(tool) {
    const row = node('div', 'ti');
    row.append(
      node('span', 'nm', tool.name),
      node('span', 'meta', customToolMeta(tool)),
      removeMark(() => removeCustomTool(tool.name)),
    );
    return row;
  }

  function favoriteRow(path) {
    const row = node('div', 'ti');
    row.append(
      node('span', 'fav-star', '★'),
      node('span', 'meta', path),
      removeMark(() => removeFavorite(path)),
    );
    return row;
  }

  function renderLists() {
    const config = page.pageConfig;
    renderList(el('set-tools'), config?.tools ?? [], 'no_custom_tools', customToolRow);
    renderList(el('set-favorites'), config?.favorites ?? [], 'no_favorites', favoriteRow);
  }

  // A language switch while Settings is open reaches its lists too.
  function retranslate() {
    if (el('ov-settings').classList.contains('show')) renderLists();
  }

  // group: the settings tab to show, "general" unless given.
  async function openSettings(group = 'general') {
    // An unreadable configuration still opens them, under its banner: the next save keeps it.
    if (!(await readConfigAndTools('settings')) && !configUnreadable()) return;
    selectSettingsTab(group);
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
    renderLists();
    for (const id of ADD_FORM) el(id).value = '';
    renderToolDetection(el('set-detect-list'), SETTINGS_DETECTION_WAIT_MS);
    openOverlay('ov-settings');
  }

  // ---- custom tools and favourites

  async function removeCustomTool(name) {
    const saved = await updateConfig((config) => {
      config.tools = (config.tools ?? []).filter((tool) => tool.name !== name);
    });
    if (saved) await openSettings();
  }

  async function removeFavorite(path) {
    if (!(await confirmDelete('fav_remove_title', 'fav_remove_confirm', path))) return;
    const saved = await updateConfig((config) => {
      config.favorites = (config.favorites ?? []).filter((p) => p !== path);
    });
    if (saved) await openSettings();
  }

  async function addCustomTool() {
    const [name, cmd, argsText] = ADD_FORM.map((id) => el(id).value.trim());
    if (!name || !cmd) {
      window.alert(translate('tool_need_name_cmd'));
      return;
    }
    if (!validToolName(name)) {
      window.alert(translate('tool_bad_name'));
      return;
    }
    const config = await readConfig();
    if (!config) return;
    const tools = config.tools ?? [];
    if (tools.some((tool) => tool.name === name)) {
      window.alert(translate('tool_exists', name));
      return;
    }
    await saveConfig({
      ...config,
      tools: [...tools, { name, cmd, args: splitToolArgs(argsText) }],
    });
    await openSettings();
  }

  // ---- preferences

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
    updateConfig(change);
  }

  // ---- tool detection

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
    el('set-tray').addEventListener('change', (event) =>
      store(TRAY_KEY, event.target.checked ? '1' : '0'),
    );
    el('set-lang').addEventListener('change', (event) => setLanguage(event.target.value));
    el('set-theme').addEventListener('change', (event) => setTheme(event.target.value));
    el('set-fontsize').addEventListener('change', (event) =>
      applyFontSize(Number(event.target.value)),
    );
  }

  provide({ openSettings });
  subscribe('installedTools', markMissingDefaultTools);
  el('set-default-relay').placeholder = SAMPLE_RELAY_URL;
  el('btn-settings').addEventListener('click', () => openSettings());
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

  return { openSettings, selectSettingsTab, retranslate };
}
