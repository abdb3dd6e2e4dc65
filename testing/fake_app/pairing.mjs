// The app's side of pairing: the pairing link (from an OSC 9779 sequence or the link file), the
// app's key pair and salt, the proofs in its join frame, the check of the CLI's announcement and
// the key derivation. Everything is computed here with node:crypto from the link alone.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const LINK_PREFIX = 'quillmox://pair?';

// ---- base64url without padding, strict: alphabet, no '=', zero trailing bits ----

export function base64urlDecode(text, what) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1)
    throw new Error(`invalid ${what} base64`);
  const bytes = Buffer.from(text, 'base64url');
  if (bytes.toString('base64url') !== text) throw new Error(`invalid ${what} base64`);
  return bytes;
}

export const base64urlEncode = (bytes) => Buffer.from(bytes).toString('base64url');

// ---- The pairing link ----

export function parseLink(text) {
  if (!text.startsWith(LINK_PREFIX))
    throw new Error(`not a pairing link: ${JSON.stringify(text.slice(0, 40))}`);
  const query = new URLSearchParams(text.slice(LINK_PREFIX.length));
  const field = (name) => {
    const value = query.get(name);
    if (value === null) throw new Error(`pairing link lacks ${name}`);
    return value;
  };
  const pubkey = base64urlDecode(field('pubkey'), 'pubkey');
  const token = base64urlDecode(field('token'), 'token');
  if (pubkey.length !== 32) throw new Error(`pubkey must be 32 bytes, got ${pubkey.length}`);
  if (token.length !== 16) throw new Error(`token must be 16 bytes, got ${token.length}`);
  return { text, relay: field('relay'), room: field('room'), pubkey, token, kind: field('kind') };
}

// Finds ESC "]9779;" link BEL in output that arrives in pieces cut anywhere.
export class OscLinkScanner {
  static OPEN = '\x1b]9779;';
  #pending = '';
  links = [];

  // Gives the first link completed by this chunk, or null.
  feed(chunk) {
    this.#pending += Buffer.isBuffer(chunk) ? chunk.toString('latin1') : chunk;
    let found = null;
    for (;;) {
      const start = this.#pending.indexOf(OscLinkScanner.OPEN);
      if (start < 0) {
        // Keep what could be the start of an opening cut by the chunk's end.
        this.#pending = this.#pending.slice(-(OscLinkScanner.OPEN.length - 1));
        return found;
      }
      const end = this.#pending.indexOf('\x07', start);
      if (end < 0) {
        this.#pending = this.#pending.slice(start);
        return found;
      }
      const link = Buffer.from(
        this.#pending.slice(start + OscLinkScanner.OPEN.length, end),
        'latin1',
      ).toString('utf8');
      this.links.push(link);
      found ??= link;
      this.#pending = this.#pending.slice(end + 1);
    }
  }
}

export function linkFilePath(projectDir, kind, sessionId) {
  const name = sessionId ? `pairing_url_${kind}_${sessionId}.txt` : `pairing_url_${kind}.txt`;
  return path.join(projectDir, '.quillmox', name);
}

export const readLinkFile = (file) => parseLink(fs.readFileSync(file, 'utf8'));

// The room WebSocket URL: trailing "/"s off the path, "/ws" unless already there, the room and
// role after any query, the fragment last.
export function roomUrl(relay, room, role) {
  let rest = relay;
  let fragment = '';
  const hash = rest.indexOf('#');
  if (hash >= 0) [rest, fragment] = [rest.slice(0, hash), rest.slice(hash + 1)];
  let query = '';
  const question = rest.indexOf('?');
  if (question >= 0) [rest, query] = [rest.slice(0, question), rest.slice(question + 1)];
  rest = rest.replace(/\/+$/, '');
  if (!rest.endsWith('/ws')) rest += '/ws';
  let url = query
    ? `${rest}?${query}&room_id=${room}&role=${role}`
    : `${rest}?room_id=${room}&role=${role}`;
  if (fragment) url += `#${fragment}`;
  return url;
}

// ---- Cryptography ----

const be32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
};
export const be64 = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
};
export const sized = (bytes) => Buffer.concat([be32(bytes.length), bytes]);
const hmac = (key, message) => crypto.createHmac('sha256', key).update(message).digest();

const X25519_PKCS8 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const X25519_SPKI = Buffer.from('302a300506032b656e032100', 'hex');
const privateKeyObject = (raw) =>
  crypto.createPrivateKey({
    key: Buffer.concat([X25519_PKCS8, raw]),
    format: 'der',
    type: 'pkcs8',
  });
const publicKeyObject = (raw) =>
  crypto.createPublicKey({ key: Buffer.concat([X25519_SPKI, raw]), format: 'der', type: 'spki' });

// A fresh app identity: an X25519 key pair and a connection salt.
export function newAppIdentity() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('x25519');
  return {
    privateKey: privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(X25519_PKCS8.length),
    publicKey: publicKey.export({ format: 'der', type: 'spki' }).subarray(X25519_SPKI.length),
    salt: crypto.randomBytes(32),
  };
}

export function admissionProof(labels, token, room) {
  return hmac(token, Buffer.concat([labels.protocol, labels.admission, sized(Buffer.from(room))]));
}

export function tokenProof(labels, token, room, role, publicKey, salt) {
  return hmac(
    token,
    Buffer.concat([labels.protocol, sized(Buffer.from(room)), Buffer.from(role), publicKey, salt]),
  );
}

// The transcript always puts the CLI's key and salt first.
export function deriveKeys(
  labels,
  { room, token, appPrivateKey, cliPublicKey, appPublicKey, cliSalt, appSalt },
) {
  const shared = crypto.diffieHellman({
    privateKey: privateKeyObject(appPrivateKey),
    publicKey: publicKeyObject(cliPublicKey),
  });
  const digest = crypto.createHash('sha256').update(token).digest();
  const transcript = Buffer.concat([
    labels.protocol,
    sized(Buffer.from(room)),
    cliPublicKey,
    appPublicKey,
    digest,
    labels.connectionSalt,
    cliSalt,
    appSalt,
  ]);
  const prk = hmac(transcript, shared);
  const expand = (label) => hmac(prk, Buffer.concat([label, Buffer.from([1])]));
  return { cliToApp: expand(labels.cliToAppKey), appToCli: expand(labels.appToCliKey) };
}

// ---- Join and announcement ----

// A 32-byte field in the canonical form (an array of 32 integers) or, for the variant, a bin.
const field32 = (bytes, asBin) =>
  bytes == null ? null : asBin ? Uint8Array.from(bytes) : Array.from(bytes);

export function buildJoin(
  labels,
  link,
  identity,
  { intent = 'resume', supportsJoinAccepted = false, bin = false } = {},
) {
  return {
    join: {
      room_id: link.room,
      role: 'app',
      device_pubkey: field32(identity.publicKey, bin),
      pairing_token_proof: field32(
        tokenProof(labels, link.token, link.room, 'app', identity.publicKey, identity.salt),
        bin,
      ),
      relay_admission: field32(admissionProof(labels, link.token, link.room), bin),
      connection_salt: field32(identity.salt, bin),
      supports_join_accepted: supportsJoinAccepted,
      app_join_intent: intent,
    },
  };
}

// The CLI's announcement must carry the link's key, a salt, and a proof over both.
export function checkCliAnnouncement(labels, link, peer) {
  if (peer.role !== 'cli') throw new Error(`expected cli peer, got ${peer.role}`);
  const key = Buffer.from(peer.device_pubkey ?? []);
  if (!key.equals(link.pubkey)) throw new Error("the CLI's key differs from the link's");
  if (peer.connection_salt == null) throw new Error('the CLI announced no connection salt');
  if (peer.pairing_token_proof == null) throw new Error('the CLI announced no pairing token proof');
  const salt = Buffer.from(peer.connection_salt);
  const expected = tokenProof(labels, link.token, link.room, 'cli', key, salt);
  if (!crypto.timingSafeEqual(expected, Buffer.from(peer.pairing_token_proof)))
    throw new Error('invalid CLI pairing token proof');
  return salt;
}
