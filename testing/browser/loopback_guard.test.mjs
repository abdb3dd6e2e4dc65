// Who the loopback host answers, from Node without a browser: every refusal is a bare 403 that
// runs nothing, no answer carries CORS headers, and the launch URL's token becomes a cookie.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { loopbackTest, programs } from './harness.mjs';
import { pageSocket, rawRequest, signIn, upgradeHeaders } from './http_client.mjs';

const fixture = path.resolve(path.dirname(fileURLToPath(import.meta.url)),
  '../../desktop/shell/loopback/probe/fixture');
const probe = { program: programs.probe, browser: false };

function assertNoCors(answer, what) {
  const cors = Object.keys(answer.headers).filter((name) => name.startsWith('access-control-'));
  assert.deepEqual(cors, [], `${what}: CORS headers`);
}

function otherPort(port) {
  return port === 65535 ? port - 1 : port + 1;
}

loopbackTest('refusals: token, Host, Origin, method and cookie', probe, async ({ run }) => {
  const { cookie } = await signIn(run);
  const host = run.host;
  const wrongToken = run.token.replace(/./, (d) => (d === '0' ? '1' : '0'));
  const cases = [
    ['no token and no cookie', { path: '/', headers: { Host: host } }],
    ['a wrong token', { path: `/?token=${wrongToken}`, headers: { Host: host } }],
    ['a token of the wrong length', { path: `/?token=${run.token}0`, headers: { Host: host } }],
    ['a short token', { path: `/?token=${run.token.slice(0, 32)}`, headers: { Host: host } }],
    ['Host localhost', { path: `/?token=${run.token}`, headers: { Host: `localhost:${run.port}` } }],
    ['Host of another port', { path: `/?token=${run.token}`, headers: { Host: `127.0.0.1:${otherPort(run.port)}` } }],
    ['Host evil.example', { path: '/', headers: { Host: 'evil.example', Cookie: cookie } }],
    ['no Host', { path: '/', headers: { Cookie: cookie } }],
    ['a wrong cookie', { path: '/app.js', headers: { Host: host, Cookie: `qmx_token=${wrongToken}` } }],
    ['the token again on another path', { path: `/app.js?token=${run.token}`, headers: { Host: host } }],
    ['OPTIONS', {
      method: 'OPTIONS', path: '/',
      headers: { Host: host, Cookie: cookie, Origin: run.origin, 'Access-Control-Request-Method': 'GET' },
    }],
    ['POST', { method: 'POST', path: '/', headers: { Host: host, Cookie: cookie } }],
    ['HEAD', { method: 'HEAD', path: '/', headers: { Host: host, Cookie: cookie } }],
    ['upgrade without Origin', { path: '/ws', headers: { ...upgradeHeaders, Host: host, Cookie: cookie } }],
    ['upgrade with Origin null', { path: '/ws', headers: { ...upgradeHeaders, Host: host, Cookie: cookie, Origin: 'null' } }],
    ['upgrade from localhost', {
      path: '/ws', headers: { ...upgradeHeaders, Host: host, Cookie: cookie, Origin: `http://localhost:${run.port}` },
    }],
    ['upgrade from another port', {
      path: '/ws', headers: { ...upgradeHeaders, Host: host, Cookie: cookie, Origin: `http://127.0.0.1:${otherPort(run.port)}` },
    }],
    ['upgrade without cookie', { path: '/ws', headers: { ...upgradeHeaders, Host: host, Origin: run.origin } }],
    ['upgrade with the token as query', {
      path: `/ws?token=${run.token}`, headers: { ...upgradeHeaders, Host: host, Origin: run.origin },
    }],
    ['upgrade on another path', { path: '/socket', headers: { ...upgradeHeaders, Host: host, Cookie: cookie, Origin: run.origin } }],
    ['upgrade with Host localhost', {
      path: '/ws', headers: { ...upgradeHeaders, Host: `localhost:${run.port}`, Cookie: cookie, Origin: run.origin },
    }],
  ];
  for (const [what, request] of cases) {
    const answer = await rawRequest(run.port, request);
    assert.equal(answer.status, 403, what);
    assert.equal(answer.body.length, 0, `${what}: body`);
    assert.equal(answer.headers['set-cookie'], undefined, `${what}: cookie`);
    assertNoCors(answer, what);
  }
});

loopbackTest('the launch URL signs in; files come with their types and the page mapping', probe, async ({ run }) => {
  const { answer, cookie } = await signIn(run);
  assert.equal(answer.headers.location, '/');
  assert.equal(answer.headers['set-cookie'][0], `qmx_token=${run.token}; Path=/; HttpOnly; SameSite=Strict`);
  assert.equal(answer.body.length, 0);
  assertNoCors(answer, 'sign-in');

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
  ];
  for (const [file, type, bytes] of files) {
    const got = await rawRequest(run.port, { path: file, headers: { Host: run.host, Cookie: `other=1; ${cookie}` } });
    assert.equal(got.status, 200, file);
    assert.equal(got.headers['content-type'], type, file);
    assert.deepEqual(got.body, bytes, file);
    assertNoCors(got, file);
  }
  const upgrade = await rawRequest(run.port, {
    path: '/ws', headers: { ...upgradeHeaders, Host: run.host, Cookie: cookie, Origin: run.origin },
  });
  assert.equal(upgrade.status, 101);
  assertNoCors(upgrade, 'upgrade');
});

loopbackTest('a message that is not a call, or too long, closes that socket only', probe, async ({ run }) => {
  const { cookie } = await signIn(run);
  const garbage = pageSocket(run, cookie);
  await garbage.opened;
  garbage.send('{"call":1,"cmd":');
  assert.equal(await garbage.closed, 1000);

  // A 12 MiB message is taken; one over 32 MiB closes the socket: with "message too big", or
  // abruptly when the host stops reading while the rest is still on its way.
  const big = pageSocket(run, cookie);
  const text = 'x'.repeat(12 * 1024 * 1024);
  const reply = await big.call('echo', { value: text });
  assert.equal(reply.ok.length, text.length);
  big.send(JSON.stringify({ call: 99, cmd: 'echo', args: { value: 'y'.repeat(32 * 1024 * 1024) } }));
  assert.ok([1006, 1009].includes(await big.closed));
  assert.equal(big.frames.filter((f) => f.reply === 99).length, 0);

  // The host goes on.
  const next = pageSocket(run, cookie);
  assert.deepEqual(await next.call('echo', { value: [1, 'two'] }), { reply: 1, ok: [1, 'two'], batch: 0 });
  next.ws.close();
});
