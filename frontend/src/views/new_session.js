// The New session dialog: tool chips with their installed marks, the project list (favourites,
// then recent projects) with star, remove and its menu, the path and relay fields, and Launch.
import { checkTabLimit, launchSession, openSettings, provide } from '../core/actions.js';
import { commands } from '../core/commands.js';
import { confirmDelete, element as node } from '../core/dom.js';
import { translate } from '../core/i18n.js';
import { readConfig, readConfigAndTools, saveConfig } from '../core/launcher_config.js';
import { addMenuItem, closeContextMenu, placeContextMenu } from '../core/menu.js';
import { closeAllOverlays, openOverlay } from '../core/overlays.js';
import { SAMPLE_RELAY_URL } from '../core/page_settings.js';
import { openDialog } from '../core/shell.js';
import { page, subscribe } from '../core/store.js';
import { refreshToolStatus } from '../core/tool_detection.js';
import {
  firstInstalledTool,
  firstRecentRelay,
  initialTool,
  isMissing,
  mergeProjectEntries,
} from '../rules/launcher_rules.js';
import { projectRowMenuItems } from '../rules/utils.js';

const el = (id) => document.getElementById(id);
const PROJECT_MENU_ICONS = ['⧉', '↳'];

export function createNewSessionView() {
  // The dialog's choices; every opening sets them afresh.
  const dialog = { selectedTool: 'shell', projectEntries: [], selectedProject: '' };

  async function openNewSession() {
    if (!checkTabLimit()) return;
    let recents;
    if (!(await readConfigAndTools('the new-session dialog'))) return;
    dialog.selectedTool = initialTool(page.pageConfig, page.toolList);
    renderToolChips();
    refreshToolChips();
    try {
      recents = await commands.list_recents();
    } catch (error) {
      console.error('the new-session dialog could not read the recent sessions:', error);
      return;
    }
    dialog.projectEntries = mergeProjectEntries(page.pageConfig.favorites, recents);
    dialog.selectedProject = dialog.projectEntries[0]?.path ?? '';
    renderProjectList();
    el('proj-input').value = '';
    el('relay-input').value = page.pageConfig.default_relay || firstRecentRelay(recents);
    validateNewSession();
    openOverlay('ov-new');
  }

  // ---- tools

  function selectChip(box, chip, name) {
    dialog.selectedTool = name;
    for (const other of box.children) other.classList.toggle('sel', other === chip);
  }

  function renderToolChips() {
    const box = el('tool-chips');
    box.replaceChildren();
    for (const tool of page.toolList) {
      const chip = node('div', 'chip', tool.label);
      chip.dataset.tool = tool.name;
      chip.classList.toggle('sel', tool.name === dialog.selectedTool);
      if (isMissing(page.installedTools, tool.name)) {
        chip.classList.add('disabled');
        chip.title = translate('ns_tool_not_installed');
      } else {
        chip.addEventListener('click', () => selectChip(box, chip, tool.name));
      }
      box.appendChild(chip);
    }
  }

  async function refreshToolChips() {
    await refreshToolStatus();
    if (isMissing(page.installedTools, dialog.selectedTool)) {
      dialog.selectedTool =
        firstInstalledTool(page.toolList, page.installedTools) ?? dialog.selectedTool;
    }
    renderToolChips();
  }

  // ---- projects

  function markSelectedRow(path) {
    for (const row of el('proj-list').querySelectorAll('.row')) {
      row.classList.toggle('sel', path !== null && row.dataset.path === path);
    }
  }

  function actionMark(className, text, title, action) {
    const mark = node('span', className, text);
    mark.title = title;
    mark.addEventListener('click', (event) => {
      event.stopPropagation();
      action();
    });
    return mark;
  }

  function projectRow(entry) {
    const row = node('div', 'row');
    row.dataset.path = entry.path;
    row.classList.toggle('sel', entry.path === dialog.selectedProject);
    const star = actionMark(
      entry.favorite ? 'star on' : 'star',
      entry.favorite ? '★' : '☆',
      translate(entry.favorite ? 'unfavorite' : 'favorite'),
      () => toggleFavorite(entry.path),
    );
    const remove = actionMark('rm', '✕', translate('delete'), () => removeProject(entry.path));
    row.append(star, node('span', 'path', entry.path), remove);
    row.addEventListener('click', () => {
      dialog.selectedProject = entry.path;
      el('proj-input').value = '';
      markSelectedRow(entry.path);
      validateNewSession();
    });
    row.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      event.stopPropagation();
      showProjectMenu(entry.path, event.clientX, event.clientY);
    });
    return row;
  }

  function renderProjectList() {
    const list = el('proj-list');
    list.replaceChildren();
    if (dialog.projectEntries.length === 0) {
      list.appendChild(node('div', 'empty-note', translate('proj_list_empty')));
      return;
    }
    for (const entry of dialog.projectEntries) list.appendChild(projectRow(entry));
  }

  function fillPath(path) {
    const field = el('proj-input');
    field.value = path;
    validateNewSession();
    field.focus();
  }

  function copyText(text) {
    navigator.clipboard?.writeText(text).catch((error) => console.error('copy failed:', error));
  }

  function showProjectMenu(path, x, y) {
    closeContextMenu();
    const menu = node('div', 'ctxmenu');
    projectRowMenuItems(path, copyText, fillPath).forEach((item, index) => {
      addMenuItem(menu, {
        icon: PROJECT_MENU_ICONS[index],
        label: translate(item.labelKey),
        onClick: item.run,
      });
    });
    placeContextMenu(menu, x, y);
  }

  async function toggleFavorite(path) {
    const config = await readConfig();
    if (!config) return;
    const favorites = config.favorites ?? [];
    await saveConfig({
      ...config,
      favorites: favorites.includes(path)
        ? favorites.filter((p) => p !== path)
        : [...favorites, path],
    });
    const entry = dialog.projectEntries.find((e) => e.path === path);
    if (entry) entry.favorite = !entry.favorite;
    renderProjectList();
  }

  async function recentRecords() {
    try {
      return (await commands.list_recents()) ?? [];
    } catch {
      return [];
    }
  }

  async function removeProject(path) {
    if (!(await confirmDelete('proj_remove_title', 'proj_remove_confirm', path))) return;
    const config = await readConfig();
    if (!config) return;
    const favorites = config.favorites ?? [];
    if (favorites.includes(path))
      await saveConfig({ ...config, favorites: favorites.filter((p) => p !== path) });
    for (const record of await recentRecords()) {
      if (record.project !== path) continue;
      try {
        await commands.forget_recent({ id: record.id });
      } catch {
        // a record that cannot be forgotten simply stays
      }
    }
    dialog.projectEntries = dialog.projectEntries.filter((entry) => entry.path !== path);
    if (dialog.selectedProject === path)
      dialog.selectedProject = dialog.projectEntries[0]?.path ?? '';
    renderProjectList();
    validateNewSession();
  }

  async function browseProject() {
    let chosen;
    try {
      chosen = await openDialog({ directory: true, multiple: false });
    } catch (error) {
      console.error('the folder dialog failed:', error);
      return;
    }
    if (typeof chosen !== 'string' || chosen === '') return;
    el('proj-input').value = chosen;
    dialog.selectedProject = chosen;
    markSelectedRow(null);
    validateNewSession();
  }

  // ---- fields and launch

  function markField(field, missing, titleKey) {
    field.classList.toggle('invalid', missing);
    field.title = missing ? translate(titleKey) : '';
  }

  function validateNewSession() {
    const relayMissing = el('relay-input').value.trim() === '';
    const projectMissing = el('proj-input').value.trim() === '' && dialog.selectedProject === '';
    el('btn-launch').disabled = relayMissing || projectMissing;
    markField(el('relay-input'), relayMissing, 'ns_relay_required');
    markField(el('proj-input'), projectMissing, 'ns_project_required');
  }

  function launchFromDialog() {
    const relay = el('relay-input').value.trim();
    const project = el('proj-input').value.trim() || dialog.selectedProject;
    if (!relay || !project) {
      validateNewSession();
      el(relay ? 'proj-input' : 'relay-input').focus();
      return;
    }
    if (!checkTabLimit()) return;
    closeAllOverlays();
    launchSession(dialog.selectedTool, project, relay);
  }

  async function openToolCheck(event) {
    event.preventDefault();
    await openSettings('detect');
  }

  // What a test may read of the dialog's choices.
  function newSessionChoices() {
    return { ...dialog, projectEntries: dialog.projectEntries.map((entry) => ({ ...entry })) };
  }

  provide({ openNewSession });
  subscribe('installedTools', renderToolChips);
  for (const id of ['btn-new', 'btn-newtab', 'empty-new'])
    el(id).addEventListener('click', () => openNewSession());
  el('relay-input').placeholder = SAMPLE_RELAY_URL;
  el('relay-input').addEventListener('input', validateNewSession);
  el('proj-input').addEventListener('input', validateNewSession);
  el('btn-browse').addEventListener('click', browseProject);
  el('btn-launch').addEventListener('click', launchFromDialog);
  el('ns-tool-check').addEventListener('click', openToolCheck);

  return { openNewSession, newSessionChoices };
}
