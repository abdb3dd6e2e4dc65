// The desktop's 51 commands with their argument keys, as its command table names them (checked
// against desktop/commands/command_table.cpp by tests/commands.test.mjs), and one call per command:
// `commands.write_session({ id, data })`. A key the command does not take rejects the call before
// anything is sent; a key left out is the desktop's to default. The shell operations
// ("plugin:…") are not commands: they stay with core/shell.js.
import { invoke } from './shell.js';

export const COMMAND_KEYS = Object.freeze({
  create_session: ['opts'],
  write_session: ['id', 'data'],
  resize_session: ['id', 'rows', 'cols'],
  close_session: ['id'],
  get_relay_state: ['id'],
  attach_workspace_terminal: ['id'],
  detach_workspace_terminal: ['id'],
  resize_workspace_terminal: ['id', 'rows', 'cols'],
  close_workspace_terminal: ['id'],
  write_workspace_terminal: ['id', 'data'],
  get_config: [],
  save_config: ['config'],
  list_tools: [],
  list_recents: [],
  forget_recent: ['id'],
  default_project: [],
  detect_tools: [],
  cached_tool_status: [],
  list_paired_devices: [],
  revoke_pairing: ['project', 'kind'],
  clear_sensitive_data: ['opts'],
  diagnostics: [],
  read_log_tail: ['path', 'maxBytes'],
  build_diagnostics_report: ['appVersion', 'generatedAt', 'logPath'],
  write_text_file: ['path', 'contents'],
  render_qr: ['data'],
  copy_image_png: ['bytes'],
  check_relay_compatibility: ['relayUrl'],
  open_url: ['url'],
  fetch_android_update_manifest: [],
  git_repository_summary: ['project'],
  git_workspace_status: ['project'],
  git_list_refs: ['project'],
  git_workspace_diff: ['project', 'relativePath', 'staged'],
  git_workspace_history: ['project', 'skip', 'limit', 'query', 'author', 'reference'],
  git_workspace_commit_diff: ['project', 'commit'],
  git_stage_paths: ['project', 'paths'],
  git_unstage_paths: ['project', 'paths'],
  git_discard_paths: ['project', 'paths'],
  git_apply_patch: ['project', 'patch', 'cached', 'reverse'],
  git_checkout_ref: ['project', 'reference', 'track'],
  git_remote_operation: ['project', 'operation', 'forceWithLease'],
  git_create_commit: ['project', 'message', 'amend'],
  git_create_branch: ['project', 'name', 'startPoint', 'checkout'],
  git_delete_branch: ['project', 'name'],
  git_rename_branch: ['project', 'name'],
  git_create_tag: ['project', 'name', 'target'],
  git_commit_action: ['project', 'action', 'commit'],
  git_reset_to: ['project', 'commit', 'mode'],
  list_workspace_entries: ['project', 'relativePath', 'offset', 'limit'],
  read_workspace_file: ['project', 'relativePath', 'maxBytes'],
});

// The call of `name` with `args`, through `send(name, args)` (the shim's invoke); a promise.
export function callCommand(name, args = {}, send = invoke) {
  const keys = COMMAND_KEYS[name];
  if (!keys) return Promise.reject(`unknown command ${name}`);
  const unknown = Object.keys(args).filter((key) => !keys.includes(key));
  if (unknown.length) return Promise.reject(`${name} takes no ${unknown.join(', ')}`);
  return send(name, args);
}

export const commands = Object.freeze(
  Object.fromEntries(
    Object.keys(COMMAND_KEYS).map((name) => [name, (args) => callCommand(name, args)]),
  ),
);
