// The app's channel against frames sealed by our C++ (print_vectors) and its own tolerance rules.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import test from 'node:test';
import { decode, encode } from '@msgpack/msgpack';
import { AppChannel, deriveKeys, framePayload, readLabels, unframePayload } from '../index.mjs';

const labels = readLabels();
const vectorsProgram = process.env.QUILLMOX_PRINT_VECTORS;
const v = vectorsProgram ? JSON.parse(execFileSync(vectorsProgram, { encoding: 'utf8' })) : null;
const hex = (name) => Buffer.from(v[name], 'hex');
const skip = vectorsProgram ? false : 'QUILLMOX_PRINT_VECTORS is not set';

function channelOfVectors() {
  const keys = deriveKeys(labels, {
    room: hex('room').toString(),
    token: hex('token'),
    appPrivateKey: hex('app_private_key'),
    cliPublicKey: hex('cli_public_key'),
    appPublicKey: hex('app_public_key'),
    cliSalt: hex('cli_salt'),
    appSalt: hex('app_salt'),
  });
  return { keys, channel: new AppChannel(labels, hex('room').toString(), keys) };
}

test('the app derives the keys of our C++ from its own side', { skip }, () => {
  const { keys } = channelOfVectors();
  assert.equal(keys.cliToApp.toString('hex'), v.key_cli_to_app);
  assert.equal(keys.appToCli.toString('hex'), v.key_app_to_cli);
});

test('a frame sealed by our C++ opens, once', { skip }, () => {
  const { channel } = channelOfVectors();
  const frame = decode(hex('frame'), { useBigInt64: true }).data;
  const opened = channel.accept(frame);
  assert.equal(opened.outcome, 'message');
  assert.equal(opened.kind, 'input_event_v2');
  assert.deepEqual(
    Buffer.from(opened.message.input_event_v2.bytes),
    Buffer.from([0x1b, 0x5b, 0x41]),
  );
  assert.equal(channel.nextRecvSeq, BigInt(v.seq) + 1n);
  const again = channel.accept(frame);
  assert.equal(again.outcome, 'fatal');
  assert.match(again.error, /^unexpected secure data sequence: got \d+, expected \d+$/);
});

test('bad frames are skipped 128 times before the first good one, then fatal', { skip }, () => {
  const { channel } = channelOfVectors();
  const frame = decode(hex('frame'), { useBigInt64: true }).data;
  const broken = { ...frame, ciphertext: Buffer.from(frame.ciphertext).fill(0, 0, 4) };
  for (let i = 0; i < 128; i++) assert.equal(channel.accept(broken).outcome, 'skipped');
  assert.deepEqual(
    [channel.accept(broken).outcome, channel.accept(broken).error],
    ['fatal', 'failed to decrypt secure data frame'],
  );
  const fresh = channelOfVectors().channel;
  assert.equal(
    fresh.accept({ ...frame, nonce: [...frame.nonce].reverse() }).error,
    'secure data nonce does not match direction and sequence',
  );
  assert.equal(fresh.accept(frame).outcome, 'message');
  assert.equal(fresh.accept(broken).outcome, 'fatal', 'after the first good frame');
});

test("frames of the app's own direction are never opened", { skip }, () => {
  const { channel } = channelOfVectors();
  const frame = decode(hex('frame'), { useBigInt64: true }).data;
  assert.equal(channel.accept({ ...frame, direction: 'app_to_cli' }).outcome, 'foreign');
  assert.equal(channel.synced, false);
});

test('the app seals app_to_cli frames from seq 1 in the canonical data form', { skip }, () => {
  const { channel } = channelOfVectors();
  const first = decode(channel.seal('heartbeat'), { useBigInt64: true }).data;
  const second = decode(
    channel.seal({
      input_event_v2: { input_stream_id: 's', input_seq: 1, bytes: Uint8Array.of(97) },
    }),
  ).data;
  assert.deepEqual([first.seq, second.seq], [1, 2]);
  assert.equal(first.direction, 'app_to_cli');
  assert.deepEqual(
    Buffer.from(first.nonce),
    Buffer.concat([labels.appToCliNonce, Buffer.from('0000000000000001', 'hex')]),
  );
  assert.equal(first.ciphertext.length, 10 + 16, 'the bare name "heartbeat" and the tag');
});

test('payload framing: bare, marked unchanged, or DEFLATE above 255 bytes', () => {
  const small = Buffer.from(
    encode({ input_ack_v2: { input_stream_id: 'x', highest_contiguous_input_seq: 1 } }),
  );
  const large = Buffer.from(
    encode({ cli_metadata: { project_path: 'a'.repeat(400), project_id: null } }),
  );
  assert.deepEqual(framePayload(small, false), small);
  assert.deepEqual(framePayload(small, true), Buffer.concat([Buffer.from([0]), small]));
  assert.equal(framePayload(large, true)[0], 1);
  for (const bytes of [small, large])
    for (const on of [false, true])
      assert.deepEqual(unframePayload(framePayload(bytes, on)), bytes);
});
