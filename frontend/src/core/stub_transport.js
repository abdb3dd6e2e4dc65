// A scripted page host for tests, built only into the test bundle. A test installs it with
// `window.__QUILLMOX_STUB__ = {answers}` before the page loads (Playwright's addInitScript), or
// passes the same config from node. `answers` maps a command to a value, or to a function of
// (args, stub) giving a value or a promise; a thrown error or a rejection becomes the call's
// error text. Event subscriptions are served by the stub itself. It records every call and
// offers `emit(event, payload)` and `sendChannel(channel, message)`.
export function createStubTransport(config = {}) {
  const answers = config.answers ?? {};
  const calls = [];
  const listeners = new Map(); // listener id -> {event, channel}
  let nextListenerId = 1;
  let nextBatch = 1;
  let lastBatchSent = 0;
  let deliver = () => {};

  function sendBatch(messages) {
    const batch = nextBatch++;
    lastBatchSent = batch;
    deliver({ batch, messages });
  }

  const builtIn = {
    'plugin:event|listen': (args) => {
      const id = nextListenerId++;
      listeners.set(id, { event: args.event, channel: args.handler.__channel__ });
      return id;
    },
    'plugin:event|unlisten': (args) => {
      listeners.delete(args.eventId);
      return null;
    },
  };

  async function answer(cmd, args) {
    const entry = Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : builtIn[cmd];
    if (entry === undefined) throw `Command ${cmd} not found`;
    return typeof entry === 'function' ? entry(args, stub) : entry;
  }

  const stub = {
    kind: 'stub',
    calls,
    start(deliverBatch) {
      deliver = deliverBatch;
    },
    async send(text, callId) {
      const message = JSON.parse(text);
      const args = message.bytes ? new Uint8Array(message.bytes) : message.args;
      calls.push({ cmd: message.cmd, args: message.bytes ? { bytes: message.bytes } : args });
      try {
        const ok = await answer(message.cmd, args);
        return { reply: callId, ok: ok === undefined ? null : ok, batch: lastBatchSent };
      } catch (error) {
        const err = typeof error === 'string' ? error : (error?.message ?? String(error));
        return { reply: callId, err, batch: lastBatchSent };
      }
    },
    emit(event, payload) {
      const messages = [];
      for (const [id, listener] of listeners) {
        if (listener.event === event) {
          messages.push({ channel: listener.channel, message: { event, id, payload } });
        }
      }
      if (messages.length) sendBatch(messages);
      return messages.length;
    },
    sendChannel(channel, message) {
      sendBatch([{ channel, message }]);
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event).length;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd);
    },
  };
  return stub;
}
