// The per-tab input queue: one write_session in flight per tab, in the order the input came, and
// nothing that was still waiting when a close of the tab was asked for.
import { isFailedId } from '../rules/session_text.js';

// send(name, args): the command call (core/commands.js's callCommand; a fake in node's tests).
export function queueSessionInput(tab, text, send) {
  if (!text || isFailedId(tab.id) || tab.state === 'exited') return;
  const generation = tab.inputGeneration;
  tab.inputQueue = tab.inputQueue.then(async () => {
    if (tab.inputGeneration !== generation || tab.state === 'exited') return;
    try {
      await send('write_session', { id: tab.id, data: text });
    } catch {
      // The session is gone or its input failed; later input still goes out.
    }
  });
}
