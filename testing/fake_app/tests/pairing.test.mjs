// The app's pairing arithmetic, without sockets: link sources, room URL, join forms, checks.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { decode, encode } from '@msgpack/msgpack';
import { tempDir } from '../../e2e/harness.mjs';
import {
  OscLinkScanner,
  base64urlDecode,
  buildJoin,
  checkCliAnnouncement,
  newAppIdentity,
  parseLink,
  readLabels,
  readLinkFile,
  linkFilePath,
  roomUrl,
  tokenProof,
} from '../index.mjs';

const labels = readLabels();
const pubkey = Buffer.alloc(32, 0x42);
const token = Buffer.from('00112233445566778899aabbccddeeff', 'hex');
const linkText =
  `quillmox://pair?relay=ws%3A%2F%2F127.0.0.1%3A8080%2Fws%3Fa%3D1%20b&room=AbCdEfGhIjKlMnOp` +
  `&pubkey=${pubkey.toString('base64url')}&token=${token.toString('base64url')}&kind=codex`;

test('the seven labels come from the header, with their widths', () => {
  const widths = Object.fromEntries(Object.entries(labels).map(([k, v]) => [k, v.length]));
  assert.deepEqual(widths, {
    protocol: 11,
    admission: 15,
    connectionSalt: 27,
    cliToAppKey: 34,
    appToCliKey: 34,
    cliToAppNonce: 4,
    appToCliNonce: 4,
  });
  assert.equal(new Set(Object.values(labels).map((b) => b.toString('hex'))).size, 7);
});

test('a header without one of the labels is refused', () => {
  const dir = tempDir('labels-');
  const header = path.join(dir, 'constants.hpp');
  fs.writeFileSync(header, 'inline constexpr std::string_view kProtocolLabel = "quillmox/v3";\n');
  assert.throws(() => readLabels(header), /kAdmissionLabel not found/);
  fs.writeFileSync(header, 'inline constexpr std::string_view kProtocolLabel = "short";\n');
  assert.throws(() => readLabels(header), /is 5 bytes, expected 11/);
});

test('the link is parsed, its relay URL percent-decoded', () => {
  const link = parseLink(linkText);
  assert.equal(link.relay, 'ws://127.0.0.1:8080/ws?a=1 b');
  assert.equal(link.room, 'AbCdEfGhIjKlMnOp');
  assert.deepEqual(link.pubkey, pubkey);
  assert.deepEqual(link.token, token);
  assert.equal(link.kind, 'codex');
});

test('bad links and base64url texts are refused', () => {
  for (const [text, error] of [
    ['https://pair?relay=x', /not a pairing link/],
    [linkText.replace(/&token=[^&]*/, ''), /lacks token/],
    [
      linkText.replace(/pubkey=[^&]*/, `pubkey=${Buffer.alloc(31).toString('base64url')}`),
      /32 bytes, got 31/,
    ],
    [linkText.replace(/token=[^&]*/, `token=${token.toString('base64')}`), /invalid token base64/],
  ])
    assert.throws(() => parseLink(text), error, text);
  assert.throws(() => base64urlDecode('AB', 'x'), /invalid x base64/); // trailing bits not zero
  assert.throws(() => base64urlDecode('AA==', 'x'), /invalid x base64/); // padding
  assert.deepEqual(base64urlDecode('AA', 'x'), Buffer.from([0]));
});

test('the OSC 9779 link is found however the output is cut', () => {
  const output = Buffer.from(`noise\x1b]9780;1;2\x07before\x1b]9779;${linkText}\x07after`);
  for (let cut = 0; cut <= output.length; cut++) {
    for (const second of [cut, Math.min(output.length, cut + 7)]) {
      const scanner = new OscLinkScanner();
      const found = [
        scanner.feed(output.subarray(0, cut)),
        scanner.feed(output.subarray(cut, second)),
        scanner.feed(output.subarray(second)),
      ].filter(Boolean);
      assert.deepEqual(found, [linkText], `cut at ${cut}/${second}`);
    }
  }
});

test('the link file is read by its name', () => {
  const project = tempDir('project-');
  assert.equal(
    path.basename(linkFilePath(project, 'codex', 'tab-7')),
    'pairing_url_codex_tab-7.txt',
  );
  const file = linkFilePath(project, 'codex');
  fs.mkdirSync(path.dirname(file));
  fs.writeFileSync(file, linkText);
  assert.equal(readLinkFile(file).room, 'AbCdEfGhIjKlMnOp');
});

test('the room URL of the app', () => {
  const cases = [
    ['ws://h:1', 'ws://h:1/ws?room_id=R&role=app'],
    ['ws://h:1/ws//', 'ws://h:1/ws?room_id=R&role=app'],
    ['ws://h:1/base', 'ws://h:1/base/ws?room_id=R&role=app'],
    ['ws://h:1/ws?x=1', 'ws://h:1/ws?x=1&room_id=R&role=app'],
    ['ws://h:1/ws?', 'ws://h:1/ws?room_id=R&role=app'],
    ['wss://h/p?x=1#frag', 'wss://h/p/ws?x=1&room_id=R&role=app#frag'],
  ];
  for (const [relay, url] of cases) assert.equal(roomUrl(relay, 'R', 'app'), url, relay);
});

test('the join carries 32-byte fields as arrays, or as bin in the variant', () => {
  const link = parseLink(linkText);
  const identity = newAppIdentity();
  const canonical = Buffer.from(encode(buildJoin(labels, link, identity)));
  const bin = Buffer.from(
    encode(buildJoin(labels, link, identity, { bin: true, intent: 'takeover' })),
  );
  assert.equal(canonical.subarray(0, 7).toString('hex'), `81a46a6f696e88`);
  // device_pubkey: key, then array 16 of 32 elements / bin 8 of 32 bytes.
  const key = Buffer.from('\xaddevice_pubkey', 'latin1');
  assert.equal(
    canonical
      .subarray(canonical.indexOf(key) + key.length)
      .subarray(0, 3)
      .toString('hex'),
    'dc0020',
  );
  assert.equal(
    bin
      .subarray(bin.indexOf(key) + key.length)
      .subarray(0, 2)
      .toString('hex'),
    'c420',
  );
  const decoded = decode(canonical).join;
  assert.deepEqual(Object.keys(decoded), [
    'room_id',
    'role',
    'device_pubkey',
    'pairing_token_proof',
    'relay_admission',
    'connection_salt',
    'supports_join_accepted',
    'app_join_intent',
  ]);
  assert.equal(decoded.app_join_intent, 'resume');
  assert.equal(decode(bin).join.app_join_intent, 'takeover');
});

test("the CLI's announcement is checked against the link", () => {
  const link = parseLink(linkText);
  const salt = Buffer.alloc(32, 9);
  const good = {
    role: 'cli',
    device_pubkey: [...pubkey],
    pairing_token_proof: [...tokenProof(labels, token, link.room, 'cli', pubkey, salt)],
    connection_salt: [...salt],
  };
  assert.deepEqual(checkCliAnnouncement(labels, link, good), salt);
  const bad = (change) => ({ ...good, ...change });
  for (const [peer, error] of [
    [bad({ role: 'app' }), /expected cli peer/],
    [bad({ device_pubkey: [...Buffer.alloc(32, 1)] }), /key differs from the link/],
    [bad({ connection_salt: null }), /no connection salt/],
    [bad({ pairing_token_proof: [...Buffer.alloc(32)] }), /invalid CLI pairing token proof/],
    [bad({ connection_salt: [...Buffer.alloc(32, 8)] }), /invalid CLI pairing token proof/],
  ])
    assert.throws(() => checkCliAnnouncement(labels, link, peer), error);
});
