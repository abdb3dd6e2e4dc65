// Stub answers for a working desktop with relay sessions and project terminals. The attach answers
// as `window.__attach` says: 'ok' (a snapshot), 'never' (the bridge is not ready), 'hang' (no
// reply at all) or a number n (not ready until try n). Every attach call records the page's clock.
export const DESKTOP_SCRIPT = `
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: args.opts.relay ? 'relay' : 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state', 'render_qr',
    'write_workspace_terminal', 'resize_workspace_terminal', 'detach_workspace_terminal', 'close_workspace_terminal',
    'plugin:window|hide', 'plugin:window|destroy', 'plugin:dialog|message'])
    answers[name] = null;
  answers.check_relay_compatibility = { status: 'compatible' };
  answers.get_config = { favorites: [], tools: [] };
  answers.list_tools = [];
  answers.cached_tool_status = [];
  answers.list_recents = [];
  answers['plugin:autostart|is_enabled'] = false;
  window.__attach = 'ok';
  window.__attachTimes = [];
  answers.attach_workspace_terminal = () => {
    window.__attachTimes.push(Date.now());
    const plan = window.__attach;
    const tries = window.__attachTimes.length;
    if (plan === 'hang') return new Promise(() => {});
    if (plan === 'never' || (typeof plan === 'number' && tries < plan)) throw 'workspace terminal bridge is not ready';
    return { available: true, shell_id: 'sh-1', data: [...new TextEncoder().encode('kept$ ')], last_output_seq: 2, exited: false, exit_code: null };
  };
`;
