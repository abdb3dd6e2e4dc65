// The real quillmox on the loopback host, in chromium: the shipped page boots, a shell session
// started over the browser's own socket echoes what is typed, the version, refusals and unknown
// names answer as in the window host, and destroying the window ends the process with 0.
import assert from 'node:assert/strict';
import { loopbackTest } from './harness.mjs';

const desktop = { env: { SHELL: '/bin/sh' } };

async function bootedPage(browser, run) {
  const page = await browser.open(run.url);
  // The splash goes once start-up has finished; the version comes from the host.
  await page.waitForFunction(() => !document.getElementById('boot-splash'));
  await page.waitForFunction(
    () => document.getElementById('about-app-version').textContent === '0.1.8',
  );
  return page;
}

// A client of the host's format over a socket the page opens itself (it takes window "main").
async function installClient(page) {
  await page.evaluate(() => {
    const socket = new WebSocket(
      `ws://${location.host}/ws?token=${sessionStorage.getItem('quillmox.loopbackToken')}`,
    );
    const waiting = new Map();
    const channels = new Map();
    let next = 0;
    socket.addEventListener('message', ({ data }) => {
      const frame = JSON.parse(data);
      if (Number.isSafeInteger(frame.reply)) waiting.get(frame.reply)?.(frame);
      else for (const { channel, message } of frame.messages) channels.get(channel)?.(message);
    });
    const opened = new Promise((resolve) =>
      socket.addEventListener('open', resolve, { once: true }),
    );
    window.client = {
      closed: new Promise((resolve) => socket.addEventListener('close', resolve, { once: true })),
      async call(cmd, args = {}) {
        await opened;
        const call = ++next;
        const reply = await new Promise((resolve) => {
          waiting.set(call, resolve);
          socket.send(JSON.stringify({ call, cmd, args }));
        });
        if ('err' in reply) throw new Error(reply.err);
        return reply.ok;
      },
      output: '',
      listen(event, callback) {
        const channel = 1000 + next;
        channels.set(channel, (message) => callback(message.payload));
        return window.client.call('plugin:event|listen', {
          event,
          handler: { __channel__: channel },
        });
      },
    };
  });
}

loopbackTest(
  'the shipped page boots in chromium and a shell session echoes',
  desktop,
  async ({ run, browser }) => {
    const page = await bootedPage(browser, run);
    assert.equal(page.url(), `${run.origin}/`);
    await installClient(page);
    const output = await page.evaluate(async () => {
      const { client } = window;
      await client.listen('session://output', (payload) => {
        client.output += String.fromCharCode(...payload.data);
      });
      const created = await client.call('create_session', {
        opts: { id: '', tool: 'shell', project: null, relay: null, rows: 24, cols: 80 },
      });
      await client.call('write_session', { id: created.id, data: 'echo "h""i from the shell"\n' });
      return created;
    });
    assert.equal(output.mode, 'local');
    await page.waitForFunction(() => window.client.output.includes('hi from the shell'));
  },
);

loopbackTest(
  'version, refusals and unknown names; destroying the window ends with 0',
  desktop,
  async ({ run, browser }) => {
    const page = await bootedPage(browser, run);
    await installClient(page);
    const answers = await page.evaluate(async () => {
      const outcome = (p) =>
        p.then(
          (ok) => ({ ok }),
          (e) => ({ err: e.message }),
        );
      const { client } = window;
      return {
        version: await outcome(client.call('plugin:app|version')),
        show: await outcome(client.call('plugin:window|show', { label: 'main' })),
        nope: await outcome(client.call('nope')),
        hide: await outcome(client.call('plugin:window|hide', { label: 'main' })),
      };
    });
    assert.deepEqual(answers, {
      version: { ok: '0.1.8' },
      show: { err: 'shell operation not allowed: plugin:window|show' },
      nope: { err: 'Command nope not found' },
      hide: { ok: null },
    });
    // The process ends before it could answer: the socket closes instead.
    await page.evaluate(() => {
      window.client.call('plugin:window|destroy', { label: 'main' });
      return window.client.closed;
    });
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    const ops = run
      .records()
      .filter((r) => r.host === 'window')
      .map((r) => r.op);
    assert.deepEqual(ops, ['hide', 'destroy']);
  },
);
