// Which tools are installed: the cached status and a full detection, the only writer of the
// store's `installedTools` (the new-session chips and the settings' default-tool list follow it),
// and the detection list the settings and the first-run guide share.
import { commands } from './commands.js';
import { element as node } from './dom.js';
import { translate } from './i18n.js';
import { SITE_URL } from './page_settings.js';
import { setInstalledTools } from './store.js';
import { installedMap, installGuidePath } from '../rules/launcher_rules.js';

export async function refreshToolStatus() {
  try {
    setInstalledTools(installedMap(await commands.cached_tool_status()));
  } catch (error) {
    console.error('cached_tool_status failed:', error);
  }
}

// The detection's entries (and the installed tools from them), or null when it failed.
export async function detectTools() {
  try {
    const entries = await commands.detect_tools();
    setInstalledTools(installedMap(entries));
    return entries;
  } catch (error) {
    console.error('detect_tools failed:', error);
    return null;
  }
}

function loadingItem() {
  const item = node('li', 'ob-tools-progress');
  const track = node('div', 'pair-progress');
  track.appendChild(node('div', 'pair-progress-bar'));
  item.append(track, node('div', 'ob-tools-loading', translate('ob_tools_loading')));
  return item;
}

function openInstallGuide(event, name) {
  event.preventDefault();
  commands
    .open_url({ url: `${SITE_URL}${installGuidePath(name)}` })
    .catch((error) => console.error('open_url failed:', error));
}

function detectionRow(entry) {
  const item = node('li', entry.installed ? 'ob-tool ok' : 'ob-tool missing');
  const main = node('div', 'ob-tool-main');
  main.append(
    node('span', 'ob-tool-name', entry.label ?? entry.name),
    node('span', 'ob-tool-cmd', entry.program ?? ''),
  );
  if (entry.installed && entry.version)
    main.appendChild(node('span', 'ob-tool-ver', entry.version));
  item.appendChild(main);
  if (entry.installed) {
    const badge = node('span', 'ob-tool-badge ok');
    badge.append(
      node('span', 'ob-tool-check', '✓'),
      node('span', '', translate('ob_tool_installed')),
    );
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

// The loading item, then one row per tool once a detection (shown for at least `minimumWaitMs`)
// has answered; the detection that finishes last wins.
export async function renderToolDetection(list, minimumWaitMs) {
  if (!list) return;
  list.replaceChildren(loadingItem());
  let entries;
  try {
    [entries] = await Promise.all([
      commands.detect_tools(),
      minimumWaitMs > 0 ? pause(minimumWaitMs) : null,
    ]);
  } catch (error) {
    console.error('detect_tools failed:', error);
    return;
  }
  list.replaceChildren(...entries.map(detectionRow));
  setInstalledTools(installedMap(entries));
}
