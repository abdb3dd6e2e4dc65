// Who the loopback host answers, from Node and from a browser: every refusal is a bare 403 that
// runs nothing, no answer carries CORS headers, page files are public and the socket needs the
// launch URL's token, which no other port of 127.0.0.1 ever sees.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { loopbackTest, programs } from './harness.mjs';
import { pageSocket, rawRequest, socketPath, upgradeHeaders } from './http_client.mjs';

const fixture = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  '../../desktop/app_shell/loopback_probe/fixture',
);
const probe = { program: programs.probe, browser: false };

function assertNoCors(answer, what) {
  const cors = Object.keys(answer.headers).filter((name) => name.startsWith('access-control-'));
  assert.deepEqual(cors, [], `${what}: CORS headers`);
}

function otherPort(port) {
  return port === 65535 ? port - 1 : port + 1;
}

loopbackTest('refusals: token, Host, Origin and method', probe, async ({ run }) => {
  const host = run.host;
  const wrongToken = run.token.replace(/./, (d) => (d === '0' ? '1' : '0'));
  const upgrade = (path, headers) => ({
    path,
    headers: { ...upgradeHeaders, Host: host, Origin: run.origin, ...headers },
  });
  const cases = [
    ['Host localhost', { path: '/', headers: { Host: `localhost:${run.port}` } }],
    ['Host of another port', { path: '/', headers: { Host: `127.0.0.1:${otherPort(run.port)}` } }],
    ['Host evil.example', { path: '/', headers: { Host: 'evil.example' } }],
    ['no Host', { path: '/', headers: {} }],
    [
      'OPTIONS',
      {
        method: 'OPTIONS',
        path: '/',
        headers: { Host: host, Origin: run.origin, 'Access-Control-Request-Method': 'GET' },
      },
    ],
    ['POST', { method: 'POST', path: '/', headers: { Host: host } }],
    ['HEAD', { method: 'HEAD', path: '/', headers: { Host: host } }],
    // What a plain client can replay of what a browser sends, without the page's token.
    ['upgrade without token', upgrade('/ws', {})],
    ['upgrade with a wrong token', upgrade(`/ws?token=${wrongToken}`, {})],
    ['upgrade with a token of the wrong length', upgrade(`/ws?token=${run.token}0`, {})],
    ['upgrade with a short token', upgrade(`/ws?token=${run.token.slice(0, 32)}`, {})],
    ['upgrade with an empty token', upgrade('/ws?token=', {})],
    ['upgrade with the token as a cookie', upgrade('/ws', { Cookie: `qmx_token=${run.token}` })],
    ['upgrade with the token under another name', upgrade(`/ws?tok=${run.token}`, {})],
    [
      'upgrade without Origin',
      { path: socketPath(run), headers: { ...upgradeHeaders, Host: host } },
    ],
    ['upgrade with Origin null', upgrade(socketPath(run), { Origin: 'null' })],
    [
      'upgrade from localhost',
      upgrade(socketPath(run), { Origin: `http://localhost:${run.port}` }),
    ],
    [
      'upgrade from another port',
      upgrade(socketPath(run), { Origin: `http://127.0.0.1:${otherPort(run.port)}` }),
    ],
    ['upgrade on another path', upgrade(`/socket?token=${run.token}`, {})],
    ['upgrade with Host localhost', upgrade(socketPath(run), { Host: `localhost:${run.port}` })],
  ];
  for (const [what, request] of cases) {
    const answer = await rawRequest(run.port, request);
    assert.equal(answer.status, 403, what);
    assert.equal(answer.body.length, 0, `${what}: body`);
    assert.equal(answer.headers['set-cookie'], undefined, `${what}: cookie`);
    assertNoCors(answer, what);
  }
});

loopbackTest(
  'page files need no token and set no cookie; the socket opens with it',
  probe,
  async ({ run }) => {
    const read = (file) => fs.readFileSync(path.join(fixture, file));
    const files = [
      ['/', 'text/html; charset=utf-8', read('index.html')],
      ['/index.html', 'text/html; charset=utf-8', read('index.html')],
      ['/app.js', 'text/javascript; charset=utf-8', read('app.js')],
      ['/style.css', 'text/css; charset=utf-8', read('style.css')],
      ['/logo.png', 'image/png', read('logo.png')],
      ['/logo.png?v=2', 'image/png', read('logo.png')],
      ['/no/such/file', 'text/html; charset=utf-8', read('index.html')],
      ['/ws', 'text/html; charset=utf-8', read('index.html')],
      [`/?token=${run.token}`, 'text/html; charset=utf-8', read('index.html')],
    ];
    for (const [file, type, bytes] of files) {
      const got = await rawRequest(run.port, { path: file, headers: { Host: run.host } });
      assert.equal(got.status, 200, file);
      assert.equal(got.headers['content-type'], type, file);
      assert.equal(got.headers['set-cookie'], undefined, file);
      assert.deepEqual(got.body, bytes, file);
      assertNoCors(got, file);
    }
    const upgrade = await rawRequest(run.port, {
      path: socketPath(run),
      headers: { ...upgradeHeaders, Host: run.host, Origin: run.origin },
    });
    assert.equal(upgrade.status, 101);
    assertNoCors(upgrade, 'upgrade');
  },
);

// A server of someone else's on another port of 127.0.0.1, visited in the same browser while the
// page is open: every header the browser sends it is kept.
async function otherServer() {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push({ url: request.url, headers: request.headers });
    response.setHeader('Content-Type', 'text/html; charset=utf-8');
    response.end('<!doctype html><title>other</title><p>another server</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    seen,
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () =>
      new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      }),
  };
}

loopbackTest(
  'the token stays with its page: another port of 127.0.0.1 never gets it',
  { program: programs.probe },
  async ({ run, browser }) => {
    const page = await browser.open(run.url);
    await page.waitForFunction(() => window.probe !== undefined);
    await page.evaluate(() => window.probe.opened);
    assert.deepEqual(await browser.context.cookies(run.origin), []);
    const other = await otherServer();
    try {
      const visitor = await browser.open(other.url);
      const reach = await visitor.evaluate(
        async ({ host }) => {
          await fetch('/probe', { credentials: 'include' });
          const socket = new WebSocket(`ws://${host}/ws`);
          const opened = await new Promise((resolve) => {
            socket.addEventListener('open', () => resolve(true), { once: true });
            socket.addEventListener('close', () => resolve(false), { once: true });
          });
          return {
            opened,
            stored: sessionStorage.getItem('quillmox.loopbackToken'),
            cookie: document.cookie,
          };
        },
        { host: run.host },
      );
      assert.deepEqual(reach, { opened: false, stored: null, cookie: '' });
      assert.ok(other.seen.length >= 2, 'the visitor page and its fetch');
      for (const request of other.seen) {
        assert.ok(!JSON.stringify(request).includes(run.token), `the token reached ${request.url}`);
      }
      // The page itself still has its socket.
      assert.deepEqual(
        await page.evaluate(() => window.probe.call('echo', { value: 'still' })),
        'still',
      );
    } finally {
      await other.close();
    }
  },
);

loopbackTest(
  'a message that is not a call, or too long, closes that socket only',
  probe,
  async ({ run }) => {
    const garbage = pageSocket(run);
    await garbage.opened;
    garbage.send('{"call":1,"cmd":');
    assert.equal(await garbage.closed, 1000);

    // A 12 MiB message is taken; one over 32 MiB closes the socket: with "message too big", or
    // abruptly when the host stops reading while the rest is still on its way.
    const big = pageSocket(run);
    const text = 'x'.repeat(12 * 1024 * 1024);
    const reply = await big.call('echo', { value: text });
    assert.equal(reply.ok.length, text.length);
    big.send(
      JSON.stringify({ call: 99, cmd: 'echo', args: { value: 'y'.repeat(32 * 1024 * 1024) } }),
    );
    assert.ok([1006, 1009].includes(await big.closed));
    assert.equal(big.frames.filter((f) => f.reply === 99).length, 0);

    // The host goes on.
    const next = pageSocket(run);
    assert.deepEqual(await next.call('echo', { value: [1, 'two'] }), {
      reply: 1,
      ok: [1, 'two'],
      batch: 0,
    });
    next.ws.close();
  },
);
