// The updater against the test's own HTTPS server on 127.0.0.1 (certificate from `openssl req`,
// trusted through SSL_CERT_FILE), with keys and signatures made by minisign: checks, progress,
// and every refusal leaving the target untouched.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  makeKey as makeKeyIn,
  manifest,
  releaseComment,
  sign as signIn,
  startUpdateServer,
} from './update_server.mjs';

const probe = process.env.QUILLMOX_UPDATER_PROBE;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qmx-updater-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

let server;
let origin;
let certFile;
let routes;
let serve;
before(async () => {
  server = await startUpdateServer(work);
  ({ origin, certFile, routes, serve } = server);
});
after(() => server?.close());

// The probe's output lines as written.
async function runRaw(mode, { endpoints, pubkey, target }) {
  const args = [mode, ...endpoints.flatMap((e) => ['--endpoint', e]), '--pubkey', pubkey];
  if (target) args.push('--target', target);
  // Not awaited synchronously: the server answers from this process's event loop.
  return new Promise((resolve) => {
    execFile(
      probe,
      args,
      { encoding: 'utf8', maxBuffer: 1 << 26, env: { ...process.env, SSL_CERT_FILE: certFile } },
      (error, stdout) => resolve(stdout.split('\n').filter(Boolean)),
    );
  });
}

async function run(mode, options) {
  return (await runRaw(mode, options)).map((l) => JSON.parse(l));
}

const makeKey = (name) => makeKeyIn(work, name);
const sign = (key, bytes, comment) => signIn(work, key, bytes, comment);
const key = makeKey('right');
const otherKey = makeKey('other');
const artifact = Buffer.from('#!/bin/sh\necho new version\n'.repeat(5000));

function target() {
  const dir = fs.mkdtempSync(path.join(work, 'install-'));
  const file = path.join(dir, 'quillmox');
  fs.writeFileSync(file, 'old executable\n', { mode: 0o755 });
  return file;
}

function assertUntouched(file) {
  assert.equal(fs.readFileSync(file, 'utf8'), 'old executable\n');
  assert.deepEqual(fs.readdirSync(path.dirname(file)), ['quillmox']);
}

test('a newer version gives the update object; equal or older gives null', async () => {
  const url = serve('/a.bin', artifact);
  const signature = sign(key, artifact);
  const body = manifest({ url, signature });
  const [update] = await run('check', {
    endpoints: [serve('/newer.json', body)],
    pubkey: key.pubkey,
  });
  assert.deepEqual(update, {
    rid: 1,
    currentVersion: '0.1.8',
    version: '0.2.0',
    date: '2026-12-01T00:00:00Z',
    body: 'Fixes.',
    rawJson: JSON.parse(body),
  });
  for (const version of ['0.1.8', '0.1.7', '0.1.8-rc.1']) {
    const m = serve(`/v${version}.json`, manifest({ version, url, signature }));
    assert.deepEqual(await run('check', { endpoints: [m], pubkey: key.pubkey }), [null], version);
  }
});

test('endpoints in turn: 503 then 200; all failing joins the reasons; http is refused', async () => {
  const url = serve('/b.bin', artifact);
  const good = serve('/good.json', manifest({ url, signature: sign(key, artifact) }));
  const down = serve('/down.json', Buffer.from('busy'), { status: 503 });
  assert.equal(
    (await run('check', { endpoints: [down, good], pubkey: key.pubkey }))[0].version,
    '0.2.0',
  );
  const broken = serve('/broken.json', Buffer.from('{"version":"0.2.0"}'));
  const plain = `http://127.0.0.1:${server.port}/good.json`;
  assert.deepEqual(await run('check', { endpoints: [down, broken, plain], pubkey: key.pubkey }), [
    {
      error:
        `${down}: HTTP status 503; ${broken}: invalid update manifest: no \`platforms\` entry for linux-x86_64; ` +
        `${plain}: only https addresses are used`,
    },
  ]);
});

test('install: progress with and without a length, then the file replaced with mode 0755', async () => {
  const signature = sign(key, artifact);
  for (const headers of [{}, { 'transfer-encoding': 'chunked', 'content-length': undefined }]) {
    const route = `/c${Object.keys(headers).length}.bin`;
    routes.set(route, (req, res) => {
      if (headers['transfer-encoding']) {
        res.writeHead(200);
        res.write(artifact.subarray(0, 1000));
        res.end(artifact.subarray(1000));
      } else {
        res.writeHead(200, { 'content-length': artifact.length });
        res.end(artifact);
      }
    });
    const m = serve(`${route}.json`, manifest({ url: `${origin}${route}`, signature }));
    const file = target();
    const raw = await runRaw('install', { endpoints: [m], pubkey: key.pubkey, target: file });
    const lines = raw.map((l) => JSON.parse(l));
    // The messages' bytes: compact, keys in this order.
    assert.deepEqual(
      raw.map((l, i) => l === JSON.stringify(lines[i])),
      raw.map(() => true),
    );
    const started = lines[0];
    assert.deepEqual(started, {
      event: 'Started',
      data: headers['transfer-encoding'] ? {} : { contentLength: artifact.length },
    });
    const progress = lines.filter((l) => l.event === 'Progress');
    assert.equal(
      progress.reduce((sum, l) => sum + l.data.chunkLength, 0),
      artifact.length,
    );
    assert.deepEqual(lines.slice(-2), [{ event: 'Finished' }, { installed: true }]);
    assert.deepEqual(fs.readFileSync(file), artifact);
    assert.equal((fs.statSync(file).mode & 0o777).toString(8), '755');
    assert.deepEqual(fs.readdirSync(path.dirname(file)), ['quillmox']);
  }
});

test('refusals leave the target untouched: signature, tamper, key, cut, size, folder', async () => {
  const good = sign(key, artifact);
  const tampered = Buffer.from(artifact);
  tampered[10] ^= 1;
  const big = 256 * 1024 * 1024 + 1;
  routes.set('/big.bin', (req, res) => {
    res.writeHead(200, { 'content-length': big });
    res.end();
  });
  const cases = [
    [
      'a bad signature',
      serve('/d1.bin', artifact),
      sign(key, Buffer.from('other bytes')),
      /the signature does not match the downloaded file/,
    ],
    [
      'a tampered artifact',
      serve('/d2.bin', tampered),
      good,
      /the signature does not match the downloaded file/,
    ],
    [
      'a wrong key',
      serve('/d3.bin', artifact),
      sign(otherKey, artifact),
      /made with another key than the updater's/,
    ],
    [
      'a truncated body',
      serve('/d4.bin', artifact, { cutAt: 5000 }),
      good,
      /could not be downloaded: the download was cut short/,
    ],
    ['256 MiB + 1', `${origin}/big.bin`, good, /larger than 268435456 bytes/],
  ];
  for (const [what, url, signature, message] of cases) {
    const file = target();
    const m = serve(`/m-${what.replace(/\W/g, '')}.json`, manifest({ url, signature }));
    const lines = await run('install', { endpoints: [m], pubkey: key.pubkey, target: file });
    assert.match(lines.at(-1).error ?? '', message, `${what}: ${JSON.stringify(lines.at(-1))}`);
    assertUntouched(file);
  }
  const m = serve('/m-folder.json', manifest({ url: serve('/d5.bin', artifact), signature: good }));
  const missing = path.join(work, 'no-such-folder', 'quillmox');
  const lines = await run('install', { endpoints: [m], pubkey: key.pubkey, target: missing });
  assert.deepEqual(lines.at(-1), {
    error: `cannot replace ${missing}: No such file or directory (os error 2)`,
  });
});

test("only forward: the signed release must be the manifest's, for this platform, newer than the running one", async () => {
  const url = serve('/e.bin', artifact);
  // A signature file whose trusted comment was edited after signing.
  const edited = Buffer.from(sign(key, artifact), 'base64')
    .toString('utf8')
    .replace(/^(trusted comment: .*)version:0\.2\.0/m, '$1version:0.9.0');
  const cases = [
    [
      'an older build signed as itself, offered as newer',
      '0.3.0',
      releaseComment({ version: '0.1.0' }),
      /the update is signed as version 0\.1\.0, not the manifest's 0\.3\.0/,
    ],
    [
      'the running version again',
      '0.1.9',
      releaseComment({ version: '0.1.8' }),
      /the update is signed as version 0\.1\.8, not the manifest's 0\.1\.9/,
    ],
    [
      'another platform',
      '0.2.0',
      releaseComment({ platform: 'windows-x86_64' }),
      /the update is signed for windows-x86_64, not linux-x86_64/,
    ],
    [
      "minisign's own comment alone",
      '0.2.0',
      null,
      /the signed comment does not name the release \(version:<semver> platform:<os>-<arch>\): timestamp:\d+\tfile:/,
    ],
    [
      'a version named twice',
      '0.3.0',
      `${releaseComment({ version: '0.1.0' })} version:0.3.0`,
      /the signed comment names its version twice/,
    ],
    [
      'a comment edited after signing',
      '0.9.0',
      edited,
      /the signature's trusted comment does not verify/,
    ],
  ];
  for (const [what, version, comment, message] of cases) {
    const signature =
      comment === edited ? Buffer.from(edited).toString('base64') : sign(key, artifact, comment);
    const m = serve(`/f-${what.replace(/\W/g, '')}.json`, manifest({ version, url, signature }));
    const [checked] = await run('check', { endpoints: [m], pubkey: key.pubkey });
    assert.match(
      checked.error ?? '',
      new RegExp(`^${m.replace(/[.?]/g, '\\$&')}: the update was refused: ${message.source}`),
      `${what}: ${JSON.stringify(checked)}`,
    );
    const file = target();
    const lines = await run('install', { endpoints: [m], pubkey: key.pubkey, target: file });
    assert.match(lines.at(-1).error ?? '', message, what);
    assertUntouched(file);
  }
  // A refused endpoint is passed over for the next one, which installs.
  const refused = serve(
    '/f-refused.json',
    manifest({
      version: '0.3.0',
      url,
      signature: sign(key, artifact, releaseComment({ version: '0.1.0' })),
    }),
  );
  const good = serve('/f-good.json', manifest({ url, signature: sign(key, artifact) }));
  const file = target();
  const lines = await run('install', {
    endpoints: [refused, good],
    pubkey: key.pubkey,
    target: file,
  });
  assert.deepEqual(lines.at(-1), { installed: true });
  assert.deepEqual(fs.readFileSync(file), artifact);
});
