// What one relay-state payload does to a tab: a new state, or an error line, or nothing.
import { acceptsRelayRevision } from './utils.js';
import { stripControls } from './session_text.js';

const TAB_STATES = new Set(['paired', 'syncing', 'wait']);

export function relayErrorLine(payload, translate) {
  const code = payload.code == null ? 'unknown' : stripControls(payload.code);
  const kind = translate(payload.retryable === true ? 'relay_err_retryable' : 'relay_err_fatal');
  let line = translate('relay_err_line', code, kind);
  const message = stripControls(payload.message);
  if (message) line += `: ${message}`;
  return `\r\n\x1b[33m${line}\x1b[0m\r\n`;
}

// {revision, state?, line?}, or null when the payload is refused.
export function relayStateEffect(tab, payload, translate) {
  if (!acceptsRelayRevision(tab.relayRevision, payload.revision, tab.state === 'exited'))
    return null;
  const effect = { revision: payload.revision };
  if (TAB_STATES.has(payload.state)) effect.state = payload.state;
  else if (payload.state === 'error') effect.line = relayErrorLine(payload, translate);
  return effect;
}
