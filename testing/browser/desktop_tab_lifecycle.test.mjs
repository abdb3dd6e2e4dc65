// A relay tab whose session ends before the desktop's create_session answer reaches the page: the
// status bar's relay pill says exited like the tab, and once the user has closed the exited tab
// the late answer (held back in the browser's socket) changes nothing on screen.
import assert from 'node:assert/strict';

import { closedPort, tempDir } from '../e2e/harness.mjs';
import { loopbackTest, openTestPage } from './harness.mjs';

// Passes the page's socket through, holding back the replies to `command` until `release`.
async function holdReplies(context, command) {
  const held = [];
  let holding = true;
  let toPage = null;
  await context.routeWebSocket(/\/ws(\?|$)/, (ws) => {
    const server = ws.connectToServer();
    const names = new Map();
    toPage = (message) => ws.send(message);
    ws.onMessage((message) => {
      if (typeof message === 'string') {
        const frame = JSON.parse(message);
        if (Number.isSafeInteger(frame.call)) names.set(frame.call, frame.cmd);
      }
      server.send(message);
    });
    server.onMessage((message) => {
      const frame = typeof message === 'string' ? JSON.parse(message) : null;
      if (holding && frame && names.get(frame.reply) === command) held.push(message);
      else ws.send(message);
    });
  });
  return {
    count: () => held.length,
    release() {
      holding = false;
      for (const message of held.splice(0)) toPage(message);
    },
  };
}

const shown = (page, id) =>
  page.evaluate((id) => document.getElementById(id).classList.contains('show'), id);

loopbackTest(
  'an exited relay tab closed before its create_session answer: the pill said exited, the answer changes nothing',
  {
    env: { SHELL: '/bin/sh' },
    testPage: true,
    timeout: 120000,
  },
  async ({ run, browser }) => {
    const replies = await holdReplies(browser.context, 'create_session');
    const page = await openTestPage(browser, run);
    // Nothing listens there, so the relay child cannot reach its relay and ends.
    const relay = `ws://127.0.0.1:${await closedPort()}`;
    await page.evaluate(
      ([project, relay]) => {
        globalThis.launched = globalThis.__quillmoxTest.launchSession('shell', project, relay);
      },
      [tempDir('quillmox-late-answer-'), relay],
    );
    await page.waitForFunction(
      () => globalThis.__quillmoxTest.tabs()[0]?.state === 'exited',
      null,
      { timeout: 60000 },
    );
    assert.equal(replies.count(), 1, 'the create_session answer is held');
    assert.equal(await page.textContent('#statusbar .relaypill'), 'exited');
    assert.match(await page.textContent('.tab .tname'), / · exited$/);

    await page.click('.tab .x');
    await page.locator('#empty.show').waitFor();
    replies.release();
    await page.evaluate(() => globalThis.launched);
    assert.deepEqual(await page.evaluate(() => globalThis.__quillmoxTest.tabs()), []);
    assert.equal(await shown(page, 'ov-pair'), false);
    assert.equal(await page.textContent('#statusbar'), 'Ready');
    await page.click('#empty-new');
    await page.locator('#ov-new.show').waitFor();
    assert.equal(await shown(page, 'ov-pair'), false);
  },
);
