import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  CLOSE_REQUESTED_EVENT,
  CONNECTION_LOST,
  DISPATCH_GLOBAL,
  NO_PAGE_HOST,
  createShell,
  installPageDialogs,
  LOOPBACK_TOKEN_KEY,
  loopbackTransport,
  selectTransport,
  takeLoopbackToken,
} from '../src/core/shell.js';

// A host whose replies the test releases by hand; it records the calls as the host reads them.
function fakeHost() {
  const calls = [];
  let deliver;
  let lastBatch = 0;
  const transport = {
    kind: 'fake',
    start: (d) => {
      deliver = d;
    },
    send(text, id) {
      const message = JSON.parse(text);
      assert.equal(message.call, id);
      return new Promise((resolve, reject) => calls.push({ message, resolve, reject }));
    },
  };
  const host = {
    calls,
    shell: createShell(transport),
    batch(messages, number = ++lastBatch) {
      lastBatch = Math.max(lastBatch, number);
      deliver({ batch: number, messages });
    },
    raw: (value) => deliver(value),
    ok: (i, ok) => calls[i].resolve({ reply: calls[i].message.call, ok, batch: lastBatch }),
    err: (i, err) => calls[i].resolve({ reply: calls[i].message.call, err, batch: lastBatch }),
    lastBatch: () => lastBatch,
  };
  return host;
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

test('calls resolve with the value and reject with the error text itself', async () => {
  const host = fakeHost();
  const ok = host.shell.invoke('list_recents');
  const bad = host.shell.invoke('plugin:window|show', { label: 'main' });
  assert.deepEqual(
    host.calls.map((c) => c.message),
    [
      { call: 1, cmd: 'list_recents', args: {} },
      { call: 2, cmd: 'plugin:window|show', args: { label: 'main' } },
    ],
  );
  host.ok(0, [{ id: 'r-1' }]);
  host.err(1, 'shell operation not allowed: plugin:window|show');
  assert.deepEqual(await ok, [{ id: 'r-1' }]);
  await assert.rejects(bad, (e) => e === 'shell operation not allowed: plugin:window|show');
});

test('a byte body travels as bytes', async () => {
  const host = fakeHost();
  host.shell.invoke('copy_image_png', new Uint8Array([0, 137, 255]));
  host.shell.invoke('copy_image_png', new Uint8Array([1, 2]).buffer);
  assert.deepEqual(
    host.calls.map((c) => c.message),
    [
      { call: 1, cmd: 'copy_image_png', bytes: [0, 137, 255] },
      { call: 2, cmd: 'copy_image_png', bytes: [1, 2] },
    ],
  );
});

test('listen, events in order, unlisten, then silence', async () => {
  const host = fakeHost();
  const seen = [];
  const listening = host.shell.listen('session://output', (e) => seen.push(e.payload));
  const { message } = host.calls[0];
  assert.equal(message.cmd, 'plugin:event|listen');
  assert.equal(message.args.event, 'session://output');
  const channel = message.args.handler.__channel__;
  assert.ok(Number.isInteger(channel));
  host.ok(0, 7);
  const unlisten = await listening;
  const event = (payload) => ({ channel, message: { event: 'session://output', id: 7, payload } });
  host.batch([event(1), event(2)]);
  host.batch([event(3)]);
  assert.deepEqual(seen, [1, 2, 3]);
  const stopping = unlisten();
  assert.deepEqual(host.calls[1].message.args, { event: 'session://output', eventId: 7 });
  host.batch([event(4)]);
  host.ok(1, null);
  await stopping;
  assert.deepEqual(seen, [1, 2, 3]);
});

test('channels get their own messages; a reply waits for the batch it names', async () => {
  const host = fakeHost();
  const progress = [];
  const installing = host.shell.downloadAndInstall({ rid: 5 }, (e) => progress.push(e.event));
  const { args } = host.calls[0].message;
  assert.deepEqual(Object.keys(args).sort(), ['onEvent', 'rid']);
  assert.equal(args.rid, 5);
  const channel = args.onEvent.__channel__;
  const other = host.shell.channel(() => progress.push('other'));
  // The reply names batch 2 but arrives before it: the call must not settle first.
  host.calls[0].resolve({ reply: 1, ok: null, batch: 2 });
  let done = false;
  installing.then(() => {
    done = true;
  });
  host.batch([{ channel, message: { event: 'Started', data: {} } }], 1);
  await settled();
  assert.equal(done, false);
  host.batch(
    [
      { channel, message: { event: 'Progress', data: { chunkLength: 3 } } },
      { channel: other.id, message: {} },
      { channel: 999, message: {} },
      { channel, message: { event: 'Finished' } },
    ],
    2,
  );
  await installing;
  assert.deepEqual(progress, ['Started', 'Progress', 'other', 'Finished']);
  host.batch([{ channel, message: { event: 'late' } }]);
  assert.equal(progress.length, 4); // the channel closed with the call
});

test('a malformed batch is dropped alone, with one console error', async (t) => {
  const errors = t.mock.method(console, 'error', () => {});
  const host = fakeHost();
  const seen = [];
  const channel = host.shell.channel((m) => seen.push(m)).id;
  host.raw('{not json');
  host.raw({ batch: 1, messages: 'nope' });
  host.raw({ batch: 2, messages: [{ channel, message: 'ok' }] });
  assert.equal(errors.mock.callCount(), 2);
  assert.deepEqual(seen, ['ok']);
});

test('close request', async (t) => {
  const cases = [
    { name: 'prevented', handler: (e) => e.preventDefault(), destroyed: false },
    { name: 'not prevented', handler: () => {}, destroyed: true },
    {
      name: 'async handler awaited',
      handler: async (e) => {
        await settled();
        e.preventDefault();
      },
      destroyed: false,
    },
  ];
  for (const { name, handler, destroyed } of cases) {
    await t.test(name, async () => {
      const host = fakeHost();
      const listening = host.shell.onCloseRequested(handler);
      assert.equal(host.calls[0].message.args.event, CLOSE_REQUESTED_EVENT);
      host.ok(0, 1);
      await listening;
      const channel = host.calls[0].message.args.handler.__channel__;
      host.batch([{ channel, message: { event: CLOSE_REQUESTED_EVENT, id: 1, payload: null } }]);
      await settled();
      await settled();
      const destroy = host.calls.slice(1).map((c) => c.message);
      assert.deepEqual(
        destroy,
        destroyed ? [{ call: 2, cmd: 'plugin:window|destroy', args: { label: 'main' } }] : [],
      );
    });
  }
});

test('wrappers send the keys the host expects', () => {
  const host = fakeHost();
  const s = host.shell;
  s.hideWindow();
  s.destroyWindow();
  s.appVersion();
  s.checkUpdate();
  s.restart();
  s.autostart.isEnabled();
  s.autostart.enable();
  s.autostart.disable();
  s.openDialog({ directory: true, multiple: false });
  s.saveDialog({ defaultPath: 'diag.txt' });
  s.message('hi', { title: 'T', kind: 'info' });
  assert.deepEqual(
    host.calls.map(({ message }) => [message.cmd, message.args]),
    [
      ['plugin:window|hide', { label: 'main' }],
      ['plugin:window|destroy', { label: 'main' }],
      ['plugin:app|version', {}],
      ['plugin:updater|check', {}],
      ['plugin:process|restart', {}],
      ['plugin:autostart|is_enabled', {}],
      ['plugin:autostart|enable', {}],
      ['plugin:autostart|disable', {}],
      ['plugin:dialog|open', { options: { directory: true, multiple: false } }],
      ['plugin:dialog|save', { options: { defaultPath: 'diag.txt' } }],
      ['plugin:dialog|message', { message: 'hi', title: 'T', kind: 'info' }],
    ],
  );
});

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..');
const OPERATION_TABLE = join(frontend, '..', 'desktop', 'commands', 'shell_operation_table.cpp');

// name -> keys, from rows like `operation<kSync, &f>("plugin:event|listen", {"event", "handler"})`.
function desktopOperations(text) {
  const rows = new Map();
  for (const [, name, keys] of text.matchAll(
    /\boperation<[^>]*>\(\s*"(plugin:[\w-]+\|\w+)",\s*\{([^}]*)\}\s*\)/g,
  )) {
    assert.ok(!rows.has(name), `${name} is listed twice`);
    rows.set(
      name,
      [...keys.matchAll(/"(\w+)"/g)].map(([, key]) => key),
    );
  }
  return rows;
}

test('every shell operation the page calls is a row of the desktop table, sent keys it reads', () => {
  const table = desktopOperations(readFileSync(OPERATION_TABLE, 'utf8'));
  assert.equal(table.size, 15);
  const source = readFileSync(join(frontend, 'src', 'core', 'shell.js'), 'utf8');
  const called = new Map();
  for (const [, name, args] of source.matchAll(
    /\binvoke\('(plugin:[\w-]+\|\w+)',\s*\{([^}]*)\}/g,
  )) {
    // The keys written out (`key: value` or shorthand `key`), not what a spread adds.
    const keys = [...args.matchAll(/(?:^|,)\s*(\w+)(?=\s*(?::|,|$))/g)].map(([, key]) => key);
    called.set(name, [...new Set([...(called.get(name) ?? []), ...keys])]);
  }
  assert.ok(called.size >= 14, `${called.size} operations found`);
  // The page's confirm is asked of the host only to be refused: it asks through its own dialog.
  called.delete('plugin:dialog|confirm');
  for (const [name, keys] of called) {
    assert.ok(table.has(name), `${name} is not in the desktop's table`);
    assert.deepEqual(
      keys.filter((key) => !table.get(name).includes(key)),
      [],
      `${name} sends keys the desktop does not read`,
    );
  }
});

test('alert returns at once; confirm returns a promise of the host answer', async () => {
  const host = fakeHost();
  const page = { window: {} };
  installPageDialogs(page, host.shell);
  assert.equal(page.alert(42), undefined);
  assert.deepEqual(host.calls[0].message.args, { message: '42' });
  const asked = page.confirm('sure?');
  assert.ok(asked instanceof Promise);
  await settled();
  assert.deepEqual(host.calls[1].message, {
    call: 2,
    cmd: 'plugin:dialog|confirm',
    args: { message: 'sure?' },
  });
  host.err(1, 'shell operation not allowed: plugin:dialog|confirm');
  await assert.rejects(asked, (e) => e === 'shell operation not allowed: plugin:dialog|confirm');
});

class FakeSocket extends EventEmitter {
  static last;
  constructor(url) {
    super();
    this.url = url;
    this.sent = [];
    FakeSocket.last = this;
  }
  addEventListener(name, fn, options) {
    if (options?.once) this.once(name, fn);
    else this.on(name, fn);
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  frame(value) {
    this.emit('message', { data: typeof value === 'string' ? value : JSON.stringify(value) });
  }
}

test('loopback transport: ids, ordering with batches, unknown replies, lost connection', async (t) => {
  t.mock.method(console, 'error', () => {});
  const transport = loopbackTransport('ws://127.0.0.1:9/ws', FakeSocket);
  const socket = FakeSocket.last;
  const shell = createShell(transport);
  const seen = [];
  const channel = shell.channel((m) => seen.push(m)).id;
  const first = shell.invoke('a');
  const second = shell.invoke('b', { x: 1 });
  await settled();
  assert.deepEqual(socket.sent, []); // queued until the socket opens
  socket.emit('open');
  await settled();
  assert.deepEqual(socket.sent, [
    { call: 1, cmd: 'a', args: {} },
    { call: 2, cmd: 'b', args: { x: 1 } },
  ]);
  socket.frame({ reply: 99, ok: 'stray' });
  socket.frame('not json');
  socket.frame({ batch: 1, messages: [{ channel, message: 'before' }] });
  socket.frame({ reply: 2, ok: 'B', batch: 1 });
  assert.equal(await second, 'B');
  assert.deepEqual(seen, ['before']);
  socket.emit('close');
  await assert.rejects(first, (e) => e === CONNECTION_LOST);
  await assert.rejects(shell.invoke('c'), (e) => e === CONNECTION_LOST);
});

test('the loopback token moves from the launch fragment into the tab storage and onto the socket', () => {
  const token = 'ab'.repeat(32);
  const stored = new Map();
  const replaced = [];
  const globals = {
    location: {
      protocol: 'http:',
      hostname: '127.0.0.1',
      host: '127.0.0.1:5',
      hash: `#token=${token}`,
      pathname: '/',
      search: '',
    },
    sessionStorage: { setItem: (k, v) => stored.set(k, v), getItem: (k) => stored.get(k) ?? null },
    history: { replaceState: (_state, _title, url) => replaced.push(url) },
    WebSocket: FakeSocket,
  };
  assert.equal(selectTransport(globals).kind, 'loopback');
  assert.equal(FakeSocket.last.url, `ws://127.0.0.1:5/ws?token=${token}`);
  assert.deepEqual(replaced, ['/']);
  assert.equal(stored.get(LOOPBACK_TOKEN_KEY), token);
  // A reload: the address has no fragment any more, the tab's storage still has the token.
  globals.location.hash = '';
  assert.equal(takeLoopbackToken(globals), token);
  // Anything else in the fragment is no token.
  stored.clear();
  globals.location.hash = `#token=${token}0`;
  assert.equal(takeLoopbackToken(globals), '');
});

test('transport selection', async (t) => {
  const errors = t.mock.method(console, 'error', () => {});
  const handler = { postMessage: async () => ({ reply: 1, ok: '0.1.8', batch: 0 }) };
  const gtk = {
    webkit: { messageHandlers: { quillmox: handler } },
    location: { protocol: 'app:', hostname: 'localhost' },
  };
  const cases = [
    [{ __QUILLMOX_STUB__: {}, ...gtk }, 'stub'],
    [gtk, 'gtk'],
    [
      {
        location: { protocol: 'http:', hostname: '127.0.0.1', host: '127.0.0.1:5' },
        WebSocket: FakeSocket,
      },
      'loopback',
    ],
    [
      {
        location: { protocol: 'http:', hostname: 'localhost', host: 'localhost:5' },
        WebSocket: FakeSocket,
      },
      'none',
    ],
    [
      {
        location: { protocol: 'https:', hostname: '127.0.0.1', host: '127.0.0.1' },
        WebSocket: FakeSocket,
      },
      'none',
    ],
  ];
  for (const [globals, kind] of cases) assert.equal(selectTransport(globals).kind, kind, kind);
  assert.equal(FakeSocket.last.url, 'ws://127.0.0.1:5/ws?token=');

  const shell = createShell(selectTransport(gtk));
  assert.equal(await shell.appVersion(), '0.1.8');
  assert.equal(typeof gtk[DISPATCH_GLOBAL], 'function');
  assert.throws(() => {
    'use strict';
    gtk[DISPATCH_GLOBAL] = () => {};
  });

  const page = { document: {} };
  const none = createShell(selectTransport(page));
  await assert.rejects(none.invoke('x'), (e) => e === NO_PAGE_HOST);
  assert.equal(errors.mock.callCount(), 1);
});
