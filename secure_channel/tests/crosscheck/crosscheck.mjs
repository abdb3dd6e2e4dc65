// Recomputes the secure channel's values from the inputs print_vectors prints, with node:crypto
// and @msgpack/msgpack as a second implementation, and fails on any difference.
// Usage: node crosscheck.mjs <path of print_vectors>
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { encode } from '@msgpack/msgpack';

const v = JSON.parse(execFileSync(process.argv[2], { encoding: 'utf8' }));
const hex = (name) => Buffer.from(v[name], 'hex');
const be32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
};
const be64 = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(n);
  return b;
};
const sized = (buf) => Buffer.concat([be32(buf.length), buf]);
const hmac = (key, msg) => crypto.createHmac('sha256', key).update(msg).digest();

const x25519Private = (raw) =>
  crypto.createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), raw]),
    format: 'der',
    type: 'pkcs8',
  });
const x25519Public = (raw) =>
  crypto.createPublicKey({
    key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), raw]),
    format: 'der',
    type: 'spki',
  });
const rawPublic = (privateKey) =>
  crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(12);

const failures = [];
const check = (name, expected) => {
  const got = hex(name);
  if (!got.equals(Buffer.from(expected)))
    failures.push(
      `${name}: ours ${got.toString('hex')}, node ${Buffer.from(expected).toString('hex')}`,
    );
};

const label = {
  protocol: hex('protocol_label'),
  admission: hex('admission_label'),
  salt: hex('connection_salt_label'),
  c2a: hex('cli_to_app_key_label'),
  a2c: hex('app_to_cli_key_label'),
  c2aTag: hex('cli_to_app_nonce_tag'),
};
const widths = [
  [label.protocol, 11],
  [label.admission, 15],
  [label.salt, 27],
  [label.c2a, 34],
  [label.a2c, 34],
  [label.c2aTag, 4],
  [hex('app_to_cli_nonce_tag'), 4],
];
for (const [bytes, width] of widths)
  if (bytes.length !== width) failures.push(`label ${bytes} is not ${width} bytes`);

const room = hex('room');
const token = hex('token');
const seq = BigInt(v.seq);
const cliPrivate = x25519Private(hex('cli_private_key'));
const appPrivate = x25519Private(hex('app_private_key'));
check('cli_public_key', rawPublic(cliPrivate));
check('app_public_key', rawPublic(appPrivate));
const cliPublic = hex('cli_public_key');
const appPublic = hex('app_public_key');

check(
  'relay_admission_proof',
  hmac(token, Buffer.concat([label.protocol, label.admission, sized(room)])),
);
const tokenProof = (role, pub, salt) =>
  hmac(token, Buffer.concat([label.protocol, sized(room), Buffer.from(role), pub, salt]));
check('cli_pairing_token_proof', tokenProof('cli', cliPublic, hex('cli_salt')));
check('app_pairing_token_proof', tokenProof('app', appPublic, hex('app_salt')));

// The app's side of the key agreement, and HKDF by node's own implementation.
const shared = crypto.diffieHellman({ privateKey: appPrivate, publicKey: x25519Public(cliPublic) });
const transcript = Buffer.concat([
  label.protocol,
  sized(room),
  cliPublic,
  appPublic,
  crypto.createHash('sha256').update(token).digest(),
  label.salt,
  hex('cli_salt'),
  hex('app_salt'),
]);
if (transcript.length !== room.length + 202) failures.push('transcript length');
const keyC2a = Buffer.from(crypto.hkdfSync('sha256', shared, transcript, label.c2a, 32));
check('key_cli_to_app', keyC2a);
check('key_app_to_cli', Buffer.from(crypto.hkdfSync('sha256', shared, transcript, label.a2c, 32)));

// One real message, encoded here by @msgpack/msgpack: its kind name is bound into the AAD.
const message = {
  input_event_v2: {
    input_stream_id: 'legacy',
    input_seq: 7,
    bytes: Uint8Array.from([0x1b, 0x5b, 0x41]),
  },
};
const kind = Buffer.from(Object.keys(message)[0]);
check('kind', kind);
const aad = Buffer.concat([
  label.protocol,
  sized(room),
  Buffer.from('cli_to_app'),
  be64(seq),
  sized(kind),
]);
check('aad', aad);
const nonce = Buffer.concat([label.c2aTag, be64(seq)]);
check('nonce', nonce);
const plaintext = Buffer.from(encode(message));
check('plaintext', plaintext);
const cipher = crypto.createCipheriv('chacha20-poly1305', keyC2a, nonce, { authTagLength: 16 });
cipher.setAAD(aad, { plaintextLength: plaintext.length });
const sealed = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
check('sealed', sealed);
// The whole data frame: the nonce is a fixed array of twelve integers, the ciphertext a bin.
check(
  'frame',
  encode({
    data: {
      room_id: room.toString(),
      direction: 'cli_to_app',
      seq: Number(seq),
      nonce: Array.from(nonce),
      ciphertext: sealed,
    },
  }),
);

if (failures.length) {
  for (const f of failures) console.error(`MISMATCH ${f}`);
  process.exit(1);
}
console.log('secure channel values agree with node:crypto');
