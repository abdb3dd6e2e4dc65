// The app's sealing state for one set of keys: it seals `app_to_cli` frames from seq 1 and opens
// only `cli_to_app` frames, finding the kind name by trial, with the tolerance for stale or bad
// frames before the first good one.
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { decode, encode } from '@msgpack/msgpack';
import { be64, sized } from './pairing.mjs';

// Most frequent kinds first, as the sender expects the receiver to try them.
export const TRIAL_ORDER = [
  'terminal_patch_v2',
  'input_event_v2',
  'render_ack_v2',
  'input_ack_v2',
  'heartbeat',
  'terminal_snapshot_v2',
  'resize_event_v2',
  'resize_ack_v2',
  'terminal_stream_v2',
  'request_snapshot_v2',
  'request_transcript_v2',
  'transcript_chunk_v2',
  'resume_v2',
  'resume_accepted_v2',
  'hello_ack_v2',
  'hello_v2',
  'protocol_reject_v2',
  'cli_status',
  'cli_metadata',
  'workspace_request',
  'workspace_response',
  'workspace_event',
  'process_exit',
];
const MAX_U64 = (1n << 64n) - 1n;
const BAD_FRAMES_BEFORE_SYNC = 128;
const COMPRESSION_THRESHOLD = 255;

export const msgpackOptions = { useBigInt64: true };
export const decodeMsgpack = (bytes) => decode(bytes, msgpackOptions);

// A message is {kind: payload}, or the bare name of a kind without payload.
export const kindOf = (message) => {
  if (typeof message === 'string') return message;
  const isMap =
    message !== null &&
    typeof message === 'object' &&
    !Array.isArray(message) &&
    !(message instanceof Uint8Array);
  return isMap && Object.keys(message).length === 1 ? Object.keys(message)[0] : undefined;
};

export function aad(labels, room, direction, seq, kind) {
  return Buffer.concat([
    labels.protocol,
    sized(Buffer.from(room)),
    Buffer.from(direction),
    be64(seq),
    sized(Buffer.from(kind)),
  ]);
}

export function nonceFor(labels, direction, seq) {
  return Buffer.concat([
    direction === 'cli_to_app' ? labels.cliToAppNonce : labels.appToCliNonce,
    be64(seq),
  ]);
}

function seal(key, nonce, associated, plaintext) {
  const cipher = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  cipher.setAAD(associated, { plaintextLength: plaintext.length });
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

function open(key, nonce, associated, sealed) {
  if (sealed.length < 16) return null;
  const decipher = crypto.createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  decipher.setAAD(associated, { plaintextLength: sealed.length - 16 });
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  try {
    return Buffer.concat([
      decipher.update(sealed.subarray(0, sealed.length - 16)),
      decipher.final(),
    ]);
  } catch {
    return null;
  }
}

// The payload framing: bare MessagePack, or a marker byte (1: raw DEFLATE, 0: unchanged).
export function framePayload(encoded, compression) {
  if (!compression) return encoded;
  if (encoded.length > COMPRESSION_THRESHOLD) {
    const deflated = zlib.deflateRawSync(encoded);
    if (deflated.length < encoded.length) return Buffer.concat([Buffer.from([1]), deflated]);
  }
  return Buffer.concat([Buffer.from([0]), encoded]);
}

export function unframePayload(opened) {
  if (opened.length > 0 && opened[0] === 1) return zlib.inflateRawSync(opened.subarray(1));
  if (opened.length > 0 && opened[0] === 0) return opened.subarray(1);
  return opened;
}

const toBigInt = (value) => (typeof value === 'bigint' ? value : BigInt(value));

export class AppChannel {
  constructor(labels, room, keys, { compression = false, onDeflated = null } = {}) {
    this.labels = labels;
    this.room = room;
    this.keys = keys;
    this.compression = compression;
    this.onDeflated = onDeflated;
    this.nextSendSeq = 1n;
    this.nextRecvSeq = 1n;
    this.badFrames = 0;
    this.synced = false;
  }

  sameKeys(keys) {
    return this.keys.cliToApp.equals(keys.cliToApp) && this.keys.appToCli.equals(keys.appToCli);
  }

  // The encoded `data` frame of one message, sealed under the next app_to_cli seq.
  seal(message) {
    const seq = this.nextSendSeq;
    const kind = kindOf(message);
    const payload = framePayload(Buffer.from(encode(message, msgpackOptions)), this.compression);
    const nonce = nonceFor(this.labels, 'app_to_cli', seq);
    const ciphertext = seal(
      this.keys.appToCli,
      nonce,
      aad(this.labels, this.room, 'app_to_cli', seq, kind),
      payload,
    );
    this.nextSendSeq = seq + 1n;
    return this.dataFrame('app_to_cli', seq, nonce, ciphertext);
  }

  dataFrame(direction, seq, nonce, ciphertext) {
    // seq in its shortest form: a Number while it is exact.
    const wireSeq = seq <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(seq) : seq;
    return Buffer.from(
      encode(
        {
          data: {
            room_id: this.room,
            direction,
            seq: wireSeq,
            nonce: Array.from(nonce),
            ciphertext,
          },
        },
        msgpackOptions,
      ),
    );
  }

  // One received data frame: {outcome: 'message', message, kind, seq}, {outcome: 'skipped', error},
  // {outcome: 'foreign'} for a frame of the other direction, or {outcome: 'fatal', error}.
  accept(data) {
    if (data.direction !== 'cli_to_app') return { outcome: 'foreign', direction: data.direction };
    const seq = toBigInt(data.seq);
    let error = null;
    let opened = null;
    if (seq < this.nextRecvSeq) {
      error = `unexpected secure data sequence: got ${seq}, expected ${this.nextRecvSeq}`;
    } else {
      try {
        opened = this.open(data, seq);
      } catch (e) {
        error = e.message;
      }
    }
    if (error !== null) {
      if (this.synced || this.badFrames >= BAD_FRAMES_BEFORE_SYNC)
        return { outcome: 'fatal', error, seq };
      this.badFrames += 1;
      return { outcome: 'skipped', error, seq };
    }
    if (seq === MAX_U64)
      return { outcome: 'fatal', error: 'secure data sequence number overflow', seq };
    this.nextRecvSeq = seq + 1n;
    this.synced = true;
    return { outcome: 'message', ...opened, seq };
  }

  open(data, seq) {
    const nonce = Buffer.from(data.nonce);
    if (!nonce.equals(nonceFor(this.labels, 'cli_to_app', seq)))
      throw new Error('secure data nonce does not match direction and sequence');
    const sealed = Buffer.from(data.ciphertext);
    for (const kind of TRIAL_ORDER) {
      const plaintext = open(
        this.keys.cliToApp,
        nonce,
        aad(this.labels, data.room_id, 'cli_to_app', seq, kind),
        sealed,
      );
      if (plaintext === null) continue;
      let payload;
      try {
        payload = unframePayload(plaintext);
      } catch (e) {
        throw new Error(`failed to decompress PlainMsg payload: ${e.message}`);
      }
      if (this.onDeflated && plaintext[0] === 1) this.onDeflated(payload);
      let message;
      try {
        message = decodeMsgpack(payload);
      } catch (e) {
        throw new Error(`failed to decode PlainMsg: ${e.message}`);
      }
      if (kindOf(message) === kind) return { message, kind, payloadBytes: payload.length };
    }
    throw new Error('failed to decrypt secure data frame');
  }
}
