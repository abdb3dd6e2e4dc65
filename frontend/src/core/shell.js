// The page's only way to the native side: command calls, event subscriptions, channels and the
// shell operations ("plugin:…"), over whichever host serves the page. main.js imports this module
// first, so `alert` and `confirm` are replaced before any other page module runs.
//
// Wire format (the same JSON objects in every host):
//   call   {"call":N,"cmd":NAME,"args":VALUE}  or  {"call":N,"cmd":NAME,"bytes":[…]}
//   reply  {"reply":N,"ok":VALUE,"batch":K}    or  {"reply":N,"err":TEXT,"batch":K}
//   batch  {"batch":K,"messages":[{"channel":H,"message":M},…]}
// K numbers the host's batches 1, 2, …; a reply names the last batch sent before it and settles
// only once that batch has been delivered, so messages sent before a reply are seen before it.
// A channel inside the arguments travels as {"__channel__":H}.
import { createStubTransport } from './stub_transport.js';

export const CONNECTION_LOST = 'page host connection lost';
export const NO_PAGE_HOST = 'no page host';
export const CLOSE_REQUESTED_EVENT = 'window://close-requested';
export const GTK_HANDLER_NAME = 'quillmox';
export const DISPATCH_GLOBAL = '__quillmoxDispatch';

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function isBytes(body) {
  return body instanceof Uint8Array || body instanceof ArrayBuffer;
}

// A page-side endpoint the host can send messages to, referred to by its id in call arguments.
export class Channel {
  constructor(shell, onMessage) {
    this.id = shell.registerChannel(this);
    this.onmessage = onMessage;
    this.shell = shell;
  }

  close() {
    this.shell.unregisterChannel(this.id);
  }

  toJSON() {
    return { __channel__: this.id };
  }
}

function isBatch(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    Number.isSafeInteger(value.batch) &&
    value.batch > 0 &&
    Array.isArray(value.messages) &&
    value.messages.every((m) => m && typeof m === 'object' && Number.isSafeInteger(m.channel))
  );
}

function parseIfText(value) {
  return typeof value === 'string' ? JSON.parse(value) : value;
}

// The shim over one transport. A transport has `send(text, callId)` giving a promise of the reply
// object, and `start(deliverBatch)`, after which it hands every batch it receives to the shim.
export function createShell(transport) {
  let nextCallId = 1;
  let nextChannelId = 1;
  let deliveredBatch = 0;
  const channels = new Map();
  const heldReplies = []; // {batch, settle}, in arrival order

  function releaseHeldReplies() {
    while (heldReplies.length && heldReplies[0].batch <= deliveredBatch) {
      heldReplies.shift().settle();
    }
  }

  function deliverMessage({ channel, message }) {
    const target = channels.get(channel);
    if (!target) return;
    try {
      target.onmessage(message);
    } catch (error) {
      console.error('page channel handler failed:', error);
    }
  }

  function deliverBatch(raw) {
    let batch;
    try {
      batch = parseIfText(raw);
    } catch {
      batch = null;
    }
    if (!isBatch(batch)) {
      console.error('page host sent a malformed batch; dropped:', raw);
      const number = batch && Number.isSafeInteger(batch.batch) ? batch.batch : 0;
      deliveredBatch = Math.max(deliveredBatch, number);
      releaseHeldReplies();
      return;
    }
    batch.messages.forEach(deliverMessage);
    deliveredBatch = Math.max(deliveredBatch, batch.batch);
    releaseHeldReplies();
  }

  // Settles after the batch the reply names; replies queue behind each other to keep their order.
  function settleInOrder(reply, resolve, reject) {
    const settle = () => {
      if (Object.prototype.hasOwnProperty.call(reply, 'err')) reject(errorText(reply.err));
      else resolve(reply.ok === undefined ? null : reply.ok);
    };
    const batch = Number.isSafeInteger(reply.batch) ? reply.batch : 0;
    if (batch <= deliveredBatch && heldReplies.length === 0) settle();
    else {
      heldReplies.push({ batch, settle });
      releaseHeldReplies();
    }
  }

  function invoke(cmd, args = {}) {
    const call = nextCallId++;
    let text;
    try {
      const message = isBytes(args)
        ? {
            call,
            cmd,
            bytes: Array.from(args instanceof ArrayBuffer ? new Uint8Array(args) : args),
          }
        : { call, cmd, args };
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return new Promise((resolve, reject) => {
      transport.send(text, call).then(
        (raw) => {
          let reply;
          try {
            reply = parseIfText(raw);
          } catch {
            reply = null;
          }
          if (!reply || typeof reply !== 'object') reject('invalid reply from page host');
          else settleInOrder(reply, resolve, reject);
        },
        (error) => reject(errorText(error)),
      );
    });
  }

  const shell = {
    transportKind: transport.kind,
    invoke,
    deliverBatch,
    registerChannel(channel) {
      const id = nextChannelId++;
      channels.set(id, channel);
      return id;
    },
    unregisterChannel(id) {
      channels.delete(id);
    },
    channel(onMessage) {
      return new Channel(shell, onMessage);
    },
    async listen(event, callback) {
      const handler = shell.channel((message) => callback(message));
      let eventId;
      try {
        eventId = await invoke('plugin:event|listen', { event, handler });
      } catch (error) {
        handler.close();
        throw error;
      }
      return async () => {
        handler.close();
        await invoke('plugin:event|unlisten', { event, eventId });
      };
    },
    // The handler gets {preventDefault()} and may be async; unless it prevented the close, the
    // window is destroyed once it has finished.
    onCloseRequested(handler) {
      return shell.listen(CLOSE_REQUESTED_EVENT, async (message) => {
        let prevented = false;
        const event = {
          ...message,
          preventDefault() {
            prevented = true;
          },
        };
        try {
          await handler(event);
        } catch (error) {
          console.error('close request handler failed:', error);
        }
        if (!prevented) await shell.destroyWindow().catch((e) => console.error(e));
      });
    },
    hideWindow: () => invoke('plugin:window|hide', { label: 'main' }),
    destroyWindow: () => invoke('plugin:window|destroy', { label: 'main' }),
    appVersion: () => invoke('plugin:app|version', {}),
    checkUpdate: () => invoke('plugin:updater|check', {}),
    async downloadAndInstall(update, onEvent) {
      const channel = shell.channel((message) => onEvent(message));
      try {
        return await invoke('plugin:updater|download_and_install', {
          onEvent: channel,
          rid: update.rid,
        });
      } finally {
        channel.close();
      }
    },
    restart: () => invoke('plugin:process|restart', {}),
    autostart: {
      isEnabled: () => invoke('plugin:autostart|is_enabled', {}),
      enable: () => invoke('plugin:autostart|enable', {}),
      disable: () => invoke('plugin:autostart|disable', {}),
    },
    openDialog: (options = {}) => invoke('plugin:dialog|open', { options }),
    saveDialog: (options = {}) => invoke('plugin:dialog|save', { options }),
    message: (text, options = {}) =>
      invoke('plugin:dialog|message', { message: String(text), ...options }),
    // Replacements for the page's plain dialogs: alert shows the native message box without
    // waiting; confirm asks the host, which refuses it (the page asks through its own dialog).
    alert(text) {
      invoke('plugin:dialog|message', { message: String(text) }).catch((error) =>
        console.error('alert failed:', error),
      );
    },
    confirm: async (text) => invoke('plugin:dialog|confirm', { message: String(text) }),
  };
  transport.start(deliverBatch);
  return shell;
}

// --- transports

export function gtkTransport(handler, globals) {
  return {
    kind: 'gtk',
    send: (text) => handler.postMessage(text),
    start(deliverBatch) {
      Object.defineProperty(globals, DISPATCH_GLOBAL, {
        value: (batch) => deliverBatch(batch),
        writable: false,
        configurable: false,
      });
    },
  };
}

export function loopbackTransport(url, WebSocketClass) {
  const pending = new Map();
  let lost = false;
  let deliver = () => {};
  const socket = new WebSocketClass(url);
  const opened = new Promise((resolve) => socket.addEventListener('open', resolve, { once: true }));

  function loseConnection() {
    if (lost) return;
    lost = true;
    for (const { reject } of pending.values()) reject(CONNECTION_LOST);
    pending.clear();
  }
  socket.addEventListener('close', loseConnection);
  socket.addEventListener('error', loseConnection);
  socket.addEventListener('message', (event) => {
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch {
      console.error('page host sent a frame that is not JSON; dropped');
      return;
    }
    if (frame && Number.isSafeInteger(frame.reply)) {
      const waiter = pending.get(frame.reply);
      if (!waiter) return;
      pending.delete(frame.reply);
      waiter.resolve(frame);
    } else {
      deliver(frame);
    }
  });

  return {
    kind: 'loopback',
    socket,
    start(deliverBatch) {
      deliver = deliverBatch;
    },
    send(text, callId) {
      if (lost) return Promise.reject(CONNECTION_LOST);
      return new Promise((resolve, reject) => {
        pending.set(callId, { resolve, reject });
        opened.then(() => {
          if (lost) return;
          try {
            socket.send(text);
          } catch {
            loseConnection();
          }
        });
      });
    },
  };
}

export function missingTransport() {
  return {
    kind: 'none',
    send: () => Promise.reject(NO_PAGE_HOST),
    start() {},
  };
}

// The loopback host's launch URL carries its token in the fragment, which the browser never sends
// anywhere. It moves into this tab's session storage (this origin and port only) and out of the
// address bar; a reload finds it there. None when neither has it: the host then refuses the socket.
export const LOOPBACK_TOKEN_KEY = 'quillmox.loopbackToken';

export function takeLoopbackToken(globals) {
  const fromUrl = /^#token=([0-9a-f]{64})$/.exec(globals.location.hash ?? '')?.[1];
  try {
    if (!fromUrl) return globals.sessionStorage?.getItem(LOOPBACK_TOKEN_KEY) ?? '';
    globals.sessionStorage?.setItem(LOOPBACK_TOKEN_KEY, fromUrl);
    globals.history?.replaceState(null, '', globals.location.pathname + globals.location.search);
  } catch (error) {
    // Storage turned off: this load still has the token, a reload needs the launch URL again.
    console.error('could not keep the loopback token:', error);
  }
  return fromUrl ?? '';
}

// The stub (test builds only), else the GTK host's handler, else the loopback host's socket when
// served from 127.0.0.1 over http, else none.
export function selectTransport(globals) {
  // The bundler sets QMX_TEST_BUILD and the shipped bundle (false) drops this branch with the stub.
  // Unbundled, as node's tests load the module, it stays.
  if ((typeof QMX_TEST_BUILD === 'undefined' || QMX_TEST_BUILD) && globals.__QUILLMOX_STUB__) {
    const stub = createStubTransport(globals.__QUILLMOX_STUB__);
    globals.__quillmoxStub = stub;
    return stub;
  }
  const handler = globals.webkit?.messageHandlers?.[GTK_HANDLER_NAME];
  if (handler) return gtkTransport(handler, globals);
  const location = globals.location;
  if (
    location &&
    location.protocol === 'http:' &&
    location.hostname === '127.0.0.1' &&
    globals.WebSocket
  ) {
    const token = takeLoopbackToken(globals);
    return loopbackTransport(`ws://${location.host}/ws?token=${token}`, globals.WebSocket);
  }
  if (typeof globals.document !== 'undefined') {
    console.error(
      'QuillMox page: no page host found (neither the window host nor the loopback host)',
    );
  }
  return missingTransport();
}

export function installPageDialogs(globals, shell) {
  if (typeof globals.window === 'undefined') return;
  globals.alert = (text) => shell.alert(text);
  globals.confirm = (text) => shell.confirm(text);
}

const pageShell = createShell(selectTransport(globalThis));
installPageDialogs(globalThis, pageShell);

export const transportKind = pageShell.transportKind;
export const invoke = pageShell.invoke;
export const listen = pageShell.listen;
export const onCloseRequested = pageShell.onCloseRequested;
export const channel = pageShell.channel;
export const hideWindow = pageShell.hideWindow;
export const destroyWindow = pageShell.destroyWindow;
export const appVersion = pageShell.appVersion;
export const checkUpdate = pageShell.checkUpdate;
export const downloadAndInstall = pageShell.downloadAndInstall;
export const restart = pageShell.restart;
export const autostart = pageShell.autostart;
export const openDialog = pageShell.openDialog;
export const saveDialog = pageShell.saveDialog;
export const message = pageShell.message;
