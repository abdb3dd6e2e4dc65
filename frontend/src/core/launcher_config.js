// The launcher configuration (`get_config`, sent whole by every save) and the tool list
// (`list_tools`), as last read: the only writer of those two fields of the store.
import { commands } from './commands.js';
import { page, setPageConfig, setToolList } from './store.js';

// The configuration read afresh, or null when the read failed (logged after `failure`).
export async function readConfig(failure = 'get_config failed') {
  try {
    setPageConfig(await commands.get_config());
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
    setPageConfig(await commands.get_config());
    setToolList(await commands.list_tools());
    return true;
  } catch (error) {
    console.error(`${what} could not read the configuration:`, error);
    return false;
  }
}

// Keeps `config` as the one shown and saves it whole; reports success.
export async function saveConfig(config) {
  setPageConfig(config);
  try {
    await commands.save_config({ config });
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
