// The loopback relay program's control commands and its frame and connection log, seen from a
// plain WebSocket client.
import assert from 'node:assert/strict';
import test from 'node:test';
import { decode, encode } from '@msgpack/msgpack';
import WebSocket from 'ws';
import { programs, startRelay } from './harness.mjs';

const skip = programs.relay ? false : 'QUILLMOX_LOOPBACK_RELAY is not set';

async function withRelay(body) {
  const relay = await startRelay();
  try {
    await body(relay);
  } finally {
    await relay.stop();
  }
}

const cliJoin = (room) =>
  Buffer.from(
    encode({
      join: {
        room_id: room,
        role: 'cli',
        device_pubkey: Array(32).fill(1),
        pairing_token_proof: Array(32).fill(2),
        relay_admission: Array(32).fill(3),
        connection_salt: Array(32).fill(4),
        supports_join_accepted: false,
        app_join_intent: 'takeover',
      },
    }),
  );

// A client socket whose messages queue up, each {binary, bytes}.
async function client(relay, room = 'room1', role = 'cli') {
  const ws = new WebSocket(`${relay.url}/ws?room_id=${room}&role=${role}`);
  ws.received = [];
  ws.on('message', (data, binary) => ws.received.push({ binary, bytes: Buffer.from(data) }));
  ws.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return ws;
}

async function eventually(ready, what, seen = () => '') {
  for (let i = 0; i < 600; i++) {
    const value = ready();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}${seen()}`);
}

test('health answers as commanded, and each request is logged', { skip }, () =>
  withRelay(async (relay) => {
    const first = await fetch(`${relay.httpUrl}/`);
    assert.equal(first.status, 200);
    assert.equal((await first.json()).protocol_version, 1);
    await relay.command('health 404 {"status":"ok"}');
    assert.equal((await fetch(`${relay.httpUrl}/base/`)).status, 404);
    await relay.command('health 200 not json');
    assert.equal(await (await fetch(`${relay.httpUrl}/`)).text(), 'not json');
    await relay.command('health-stall on');
    // The client gives up once the relay has logged the request it holds, not after a fixed time
    // in which a loaded machine may not even have sent it.
    const healthPaths = () => relay.events.filter((e) => e.event === 'health').map((e) => e.path);
    const giveUp = new AbortController();
    const stalled = fetch(`${relay.httpUrl}/`, { signal: giveUp.signal });
    await relay.waitFor(() => healthPaths().length >= 4, {
      what: 'the stalled request in the log',
    });
    giveUp.abort();
    await assert.rejects(stalled, { name: 'AbortError' });
    assert.deepEqual(healthPaths(), ['/', '/base/', '/', '/']);
  }),
);

test('upgrades are refused with a status, or never finished', { skip }, () =>
  withRelay(async (relay) => {
    await relay.command('upgrade refuse 503');
    const refused = new WebSocket(`${relay.url}/ws?room_id=r&role=cli`);
    const status = await new Promise((resolve) =>
      refused.on('unexpected-response', (req, res) => resolve(res.statusCode)),
    );
    assert.equal(status, 503);
    await relay.waitFor((e) => e.event === 'refused_upgrade' && e.path === '/ws');
    await relay.command('upgrade never');
    const held = new WebSocket(`${relay.url}/ws?room_id=r&role=cli`);
    held.on('error', () => {});
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(held.readyState, WebSocket.CONNECTING);
    held.terminate();
    await relay.command('upgrade accept');
    (await client(relay)).close();
  }),
);

test('the log holds connections, upgrades, frames byte for byte and closures', { skip }, () =>
  withRelay(async (relay) => {
    const ws = await client(relay, 'roomA', 'cli');
    const join = cliJoin('roomA');
    ws.send(join);
    const frame = await relay.waitFor((e) => e.event === 'frame' && e.kind === 'join');
    assert.equal(frame.hex, join.toString('hex'));
    assert.deepEqual([frame.role, frame.binary, frame.size], ['cli', true, join.length]);
    ws.send('some text');
    await relay.waitFor(
      (e) =>
        e.event === 'frame' &&
        e.kind === 'text' &&
        Buffer.from(e.hex, 'hex').toString() === 'some text',
    );
    await relay.command('drop cli');
    assert.equal(await ws.closed, 1006, 'dropped without a close frame');
    await relay.waitFor((e) => e.event === 'closed' && e.room === 'roomA' && e.role === 'cli');
    const kinds = relay.events
      .filter((e) => e.connection === frame.connection && e.event !== 'done')
      .map((e) => e.event);
    assert.deepEqual(kinds, ['connection', 'upgrade', 'frame', 'frame', 'closed']);
  }),
);

test('injected messages reach the socket as given', { skip }, () =>
  withRelay(async (relay) => {
    const ws = await client(relay, 'roomB', 'cli');
    ws.send(cliJoin('roomB'));
    await relay.waitFor((e) => e.event === 'frame' && e.kind === 'join');
    await relay.command('inject cli c1ffee');
    await relay.command('inject-text cli hello there');
    await relay.command('frame cli ping');
    await relay.command('frame cli peer_left_app');
    await relay.command('error cli room_expired gone');
    await relay.command('error cli brand_new_code odd');
    await relay.command('forge cli no_salt');
    await eventually(
      () => ws.received.length >= 7,
      'seven messages',
      () => `; got ${ws.received.length}`,
    );
    assert.equal(ws.received.length, 7);
    const [garbage, text, ping, left, known, unknown, forged] = ws.received;
    assert.deepEqual([garbage.binary, garbage.bytes.toString('hex')], [true, 'c1ffee']);
    assert.deepEqual([text.binary, text.bytes.toString()], [false, 'hello there']);
    assert.equal(decode(ping.bytes), 'ping');
    assert.deepEqual(decode(left.bytes), { peer_left: { role: 'app' } });
    assert.deepEqual(decode(known.bytes), { error: { message: 'gone', code: 'room_expired' } });
    assert.deepEqual(decode(unknown.bytes), { error: { message: 'odd', code: 'brand_new_code' } });
    const announced = decode(forged.bytes).peer_joined;
    assert.deepEqual(
      [announced.role, announced.connection_salt, announced.pairing_token_proof.length],
      ['app', null, 32],
    );
    ws.close();
  }),
);
