import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

// Chromium's software GPU gives the terminals a WebGL context, which a test can then lose.
const SWIFTSHADER = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
const SESSION_SCRIPT = `
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session']) answers[name] = null;
`;

describe('the WebGL renderer on a software GPU', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness({ flags: SWIFTSHADER });
  });
  after(() => harness?.stop());

  const emit = (page, id, text) =>
    page.evaluate(
      ([id, bytes]) => __quillmoxStub.emit('session://output', { id, data: bytes }),
      [id, [...new TextEncoder().encode(text)]],
    );
  const shows = (page, id, text) =>
    page.waitForFunction(
      ([id, text]) => __quillmoxTest.bufferLines(id).some((l) => l.includes(text)),
      [id, text],
    );
  // The pane's WebGL canvas, marked so that a replacement can be told from it.
  const markCanvas = (page) =>
    page.evaluate(() => {
      const canvas = [...document.querySelectorAll('.term-pane canvas')].find((c) =>
        c.getContext('webgl2'),
      );
      if (!canvas) return false;
      canvas.dataset.testOriginal = '1';
      return true;
    });

  test('the add-on loads; a lost context is replaced by a fresh one and output renders after', async () => {
    const page = await harness.openPage({
      storage: { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' },
      script: SESSION_SCRIPT,
    });
    await harness.load(page);
    const id = await page.evaluate(() => __quillmoxTest.launchSession('shell', '/p', null));
    assert.equal((await page.evaluate((id) => __quillmoxTest.tab(id), id)).webgl, true);
    await emit(page, id, 'before the loss\r\n');
    await shows(page, id, 'before the loss');
    assert.equal(await markCanvas(page), true);
    await page.evaluate(() => {
      const canvas = document.querySelector('.term-pane canvas[data-test-original]');
      canvas.getContext('webgl2').getExtension('WEBGL_lose_context').loseContext();
    });
    // The old canvas goes with its add-on; the new add-on draws on a canvas of its own.
    await page.waitForFunction(
      () => !document.querySelector('.term-pane canvas[data-test-original]'),
    );
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.term-pane canvas')].some((c) => c.getContext('webgl2')),
    );
    assert.equal((await page.evaluate((id) => __quillmoxTest.tab(id), id)).webgl, true);
    // The new renderer draws: the pane's pixels change when text arrives.
    const pane = page.locator('.term-pane').first();
    const before = await pane.screenshot();
    await emit(page, id, 'after the loss '.repeat(4) + '\r\n');
    await shows(page, id, 'after the loss');
    await page.waitForFunction(
      () =>
        new Promise((resolve) =>
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))),
        ),
    );
    assert.notDeepEqual(await pane.screenshot(), before);
  });
});
