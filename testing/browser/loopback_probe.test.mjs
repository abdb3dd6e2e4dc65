// The loopback host in chromium with the host probe: the browser's own WebSocket (its Origin
// and the launch URL's token) makes the calls; replies, events and channels arrive in the host's order; a
// reload drops the old listeners; a second page takes window "main" over; on a fixed port the
// page's storage outlives the host.
import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import { BrowserSession, browserSkip, loopbackTest, programs, startLoopback } from './harness.mjs';

const probe = { program: programs.probe };

async function openProbe(browser, run) {
  const page = await browser.open(run.url);
  await page.waitForFunction(() => window.probe !== undefined);
  await page.evaluate(() => window.probe.opened);
  return page;
}

loopbackTest(
  'the launch URL opens the page, whose own socket makes calls',
  probe,
  async ({ run, browser }) => {
    const page = await openProbe(browser, run);
    // The token has left the address bar for the tab's own storage; no cookie carries it.
    assert.equal(page.url(), `${run.origin}/`);
    assert.equal(
      await page.evaluate(() => sessionStorage.getItem('quillmox.loopbackToken')),
      run.token,
    );
    assert.deepEqual(await browser.context.cookies(run.origin), []);
    assert.deepEqual(
      await page.evaluate(() => window.probe.call('echo', { value: { a: [1, 'é'] } })),
      { a: [1, 'é'] },
    );
    assert.equal(await page.evaluate(() => window.probe.call('plugin:app|version')), '0.1.8');
    assert.equal(
      await page.evaluate(() => window.probe.call('nope').catch((e) => e.message)),
      'Command nope not found',
    );
    assert.equal(
      await page.evaluate(() =>
        window.probe.call('plugin:window|show', { label: 'main' }).catch((e) => e.message),
      ),
      'shell operation not allowed: plugin:window|show',
    );
  },
);

loopbackTest(
  'a late reply arrives; replies name the batch of the events before them',
  probe,
  async ({ run, browser }) => {
    const page = await openProbe(browser, run);
    const seen = await page.evaluate(async () => {
      const order = [];
      await window.probe.listen('probe://tick', (payload) => order.push(`event ${payload}`));
      const late = window.probe
        .call('late', { value: 'late' })
        .then((v) => order.push(`reply ${v}`));
      await window.probe.call('emit', { event: 'probe://tick', payload: 1 });
      order.push('reply emit');
      await window.probe.call('echo', { value: 'quick' }).then((v) => order.push(`reply ${v}`));
      await late;
      return { order, arrivals: window.probe.arrivals };
    });
    // The late reply comes from a worker thread 50 ms on; when exactly, against the quick ones, is
    // the machine's business.
    assert.deepEqual(
      seen.order.filter((o) => o !== 'reply late'),
      ['event 1', 'reply emit', 'reply quick'],
    );
    assert.ok(seen.order.includes('reply late'));
    // The emit's reply names the batch that carried the event, sent before it.
    const batchIndex = seen.arrivals.findIndex((a) => a.messages === 1);
    const emitReply = seen.arrivals.findIndex((a) => a.reply === 3);
    assert.ok(batchIndex >= 0 && batchIndex < emitReply, JSON.stringify(seen.arrivals));
    assert.equal(seen.arrivals[emitReply].batch, seen.arrivals[batchIndex].batch);
  },
);

loopbackTest(
  "a burst from several threads arrives in each producer's order",
  probe,
  async ({ run, browser }) => {
    const page = await openProbe(browser, run);
    const result = await page.evaluate(async () => {
      const got = [];
      await window.probe.listen('probe://burst', (payload) => got.push(payload));
      const total = await window.probe.call('burst', { producers: 4, count: 2000 });
      return { total, got };
    });
    assert.equal(result.total, 8000);
    assert.equal(result.got.length, 8000);
    for (let producer = 0; producer < 4; producer += 1) {
      const seqs = result.got.filter((e) => e.producer === producer).map((e) => e.seq);
      assert.deepEqual(
        seqs,
        Array.from({ length: 2000 }, (_, i) => i),
        `producer ${producer}`,
      );
    }
  },
);

loopbackTest("a reload drops the old document's listeners", probe, async ({ run, browser }) => {
  const page = await openProbe(browser, run);
  await page.evaluate(() => window.probe.listen('probe://again', () => {}));
  await page.reload();
  await page.waitForFunction(() => window.probe !== undefined);
  const heard = await page.evaluate(async () => {
    const got = [];
    // The same channel number as before the reload: an old listener would deliver twice.
    await window.probe.listen('probe://again', (payload) => got.push(payload));
    await window.probe.call('emit', { event: 'probe://again', payload: 'once' });
    return { got, batches: window.probe.arrivals.filter((a) => a.messages !== undefined) };
  });
  assert.deepEqual(heard.got, ['once']);
  assert.deepEqual(heard.batches, [{ batch: 1, messages: 1 }]);
});

loopbackTest(
  'a second page takes over window main and the first socket closes',
  probe,
  async ({ run, browser }) => {
    const first = await openProbe(browser, run);
    await first.evaluate(() => window.probe.listen('probe://who', () => {}));
    const second = await openProbe(browser, run);
    assert.equal(await first.evaluate(() => window.probe.closed), 1000);
    assert.equal(
      await second.evaluate(() => window.probe.call('echo', { value: 'second' })),
      'second',
    );
    // The first page's listener went with it: the event reaches no one.
    const batches = await second.evaluate(async () => {
      await window.probe.call('emit', { event: 'probe://who', payload: 1 });
      return window.probe.arrivals.filter((a) => a.messages !== undefined);
    });
    assert.deepEqual(batches, []);
  },
);

// A port nobody listens on now, for a host started with QUILLMOX_LOOPBACK_PORT.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The page's storage belongs to the origin, port included: a host started again on its fixed
// port finds what the page stored before; a host on another port finds nothing.
test(
  "with a fixed port the page's storage survives a restart of the host",
  { skip: browserSkip, timeout: 120000 },
  async () => {
    const browser = await BrowserSession.launch();
    const runs = [];
    const start = async (port) => {
      const run = await startLoopback({ ...probe, env: { QUILLMOX_LOOPBACK_PORT: String(port) } });
      runs.push(run);
      assert.equal(run.port, port);
      return run;
    };
    const stored = async (run) => {
      const page = await openProbe(browser, run);
      const value = await page.evaluate(() => localStorage.getItem('quillmox.theme'));
      await page.close();
      return value;
    };
    try {
      const port = await freePort();
      const first = await start(port);
      const page = await openProbe(browser, first);
      await page.evaluate(() => localStorage.setItem('quillmox.theme', 'light'));
      await page.close();
      await first.stop();

      const again = await start(port);
      assert.notEqual(again.token, first.token);
      assert.equal(await stored(again), 'light');
      await again.stop();

      assert.equal(await stored(await start(await freePort())), null);
      assert.deepEqual(browser.pageErrors, []);
    } finally {
      await browser.close();
      for (const run of runs) await run.stop();
    }
  },
);
