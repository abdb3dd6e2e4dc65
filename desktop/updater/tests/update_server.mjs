// What the updater's tests serve and sign: a Node HTTPS server on 127.0.0.1 with a certificate
// made by `openssl req` (trusted by the program under test through SSL_CERT_FILE), keys from
// `minisign -G -W`, signatures from `minisign -S -t` (the release's trusted comment), and manifests
// in the updater's format.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

export function makeKey(work, name) {
  const pub = path.join(work, `${name}.pub`);
  const sec = path.join(work, `${name}.key`);
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });
  return { sec, pubkey: fs.readFileSync(pub).toString('base64') };
}

// The trusted comment a release is signed with: minisign's own fields, then the release's.
export function releaseComment({
  version = '0.2.0',
  platform = 'linux-x86_64',
  file = `quillmox-${version}`,
} = {}) {
  return `timestamp:${Math.floor(Date.now() / 1000)} file:${file} version:${version} platform:${platform}`;
}

// The base64 of the minisign signature file of `bytes`, with `comment` as its trusted comment
// (null: minisign's default one, which names no release).
export function sign(work, key, bytes, comment = releaseComment()) {
  const file = path.join(work, `artifact-${Math.random().toString(16).slice(2)}`);
  fs.writeFileSync(file, bytes);
  const trusted = comment === null ? [] : ['-t', comment];
  execFileSync('minisign', ['-S', '-s', key.sec, '-m', file, '-x', `${file}.sig`, ...trusted], {
    stdio: 'ignore',
  });
  return fs.readFileSync(`${file}.sig`).toString('base64');
}

export function manifest({ version = '0.2.0', url, signature, notes = 'Fixes.' }) {
  return Buffer.from(
    JSON.stringify({
      version,
      pub_date: '2026-12-01T00:00:00Z',
      notes,
      platforms: { 'linux-x86_64': { url, signature } },
    }),
  );
}

// {origin, certFile, routes, serve(route, body, {status, headers, cutAt}) -> URL, close()}.
// `routes` maps a path to a (request, response) handler; others answer 404.
export async function startUpdateServer(work) {
  const keyFile = path.join(work, 'server.key');
  const certFile = path.join(work, 'server.crt');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-keyout',
      keyFile,
      '-out',
      certFile,
      '-days',
      '1',
      '-subj',
      '/CN=127.0.0.1',
      '-addext',
      'subjectAltName=IP:127.0.0.1',
    ],
    { stdio: 'ignore' },
  );
  const routes = new Map();
  const server = https.createServer(
    { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
    (req, res) => {
      const route = routes.get(req.url);
      if (route) route(req, res);
      else {
        res.writeHead(404);
        res.end();
      }
    },
  );
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `https://127.0.0.1:${server.address().port}`;
  return {
    origin,
    port: server.address().port,
    certFile,
    routes,
    serve(route, body, { status = 200, headers = {}, cutAt } = {}) {
      routes.set(route, (req, res) => {
        res.writeHead(status, { 'content-length': body.length, ...headers });
        if (cutAt === undefined) res.end(body);
        else res.write(body.subarray(0, cutAt), () => res.socket.destroy());
      });
      return `${origin}${route}`;
    },
    close: () => server.close(),
  };
}
