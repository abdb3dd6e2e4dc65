// The launcher configuration (`get_config`, sent whole by every save) and the tool list
// (`list_tools`), as last read: the only writer of those two fields of the store, and of why the
// configuration could not be read. A file the desktop could not read is kept beside it by the
// next save, which names where; both are shown to the user (views/config_banner.js).
import { commands } from './commands.js';
import { page, setConfigProblem, setPageConfig, setToolList } from './store.js';

function errorText(error) {
  return typeof error === 'string' ? error : (error?.message ?? String(error));
}

async function readPageConfig() {
  try {
    setPageConfig(await commands.get_config());
  } catch (error) {
    setConfigProblem({ kind: 'unreadable', detail: errorText(error) });
    throw error;
  }
  if (page.configProblem?.kind === 'unreadable') setConfigProblem(null);
}

// The configuration read afresh, or null when the read failed (logged after `failure`).
export async function readConfig(failure = 'get_config failed') {
  try {
    await readPageConfig();
    return page.pageConfig;
  } catch (error) {
    console.error(`${failure}:`, error);
    return null;
  }
}

// The configuration and the tool list; false when either read failed. `what` names the reader in
// the log.
export async function readConfigAndTools(what) {
  try {
    await readPageConfig();
    setToolList(await commands.list_tools());
    return true;
  } catch (error) {
    console.error(`${what} could not read the configuration:`, error);
    return false;
  }
}

// True while the configuration on disk could not be read: a save then keeps it beside the new one.
export function configUnreadable() {
  return page.configProblem?.kind === 'unreadable';
}

// Keeps `config` as the one shown and saves it whole; reports success.
export async function saveConfig(config) {
  setPageConfig(config);
  try {
    const answer = await commands.save_config({ config });
    if (answer?.kept_unreadable) setConfigProblem({ kind: 'kept', path: answer.kept_unreadable });
    return true;
  } catch (error) {
    console.error('save_config failed:', error);
    return false;
  }
}

// The configuration as last read, changed by `change(copy)`, then saved.
export function updateConfig(change) {
  const config = { ...page.pageConfig };
  change(config);
  return saveConfig(config);
}
