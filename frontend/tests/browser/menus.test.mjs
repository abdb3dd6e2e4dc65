import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

const SESSION_SCRIPT = `
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: args.opts.relay ? 'relay' : 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state', 'copy_image_png'])
    answers[name] = null;
  answers.check_relay_compatibility = { status: 'compatible' };
`;
const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };

// An SVG as render_qr writes it: 21 modules of 7 px, dark modules as one path on white.
function qrSvg() {
  const n = 21;
  const s = 7;
  let path = '';
  for (let y = 0; y < n; y += 1) {
    for (let x = 0; x < n; x += 1) {
      const finder = (x < 7 && y < 7) || (x >= n - 7 && y < 7) || (x < 7 && y >= n - 7);
      if (finder || (x * y) % 3 === 0) path += `M${x * s} ${y * s}h${s}v${s}h-${s}z`;
    }
  }
  const size = n * s;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}" shape-rendering="crispEdges"><rect width="${size}" height="${size}" fill="#ffffff"/><path fill="#0d1117" d="${path}"/></svg>`;
}

describe('context menus, paste and the QR image on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function open(options = {}) {
    const page = await harness.openPage({ storage: english, script: SESSION_SCRIPT, ...options });
    await harness.load(page);
    return page;
  }
  const launch = (page, tool = 'shell', project = '/p', relay = null) =>
    page.evaluate(([t, p, r]) => __quillmoxTest.launchSession(t, p, r), [tool, project, relay]);
  // An icon is its glyph when it is drawn as SVG with no text left for a font to miss.
  const menu = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('.ctxmenu .ci')].map((item) => ({
        label: item.lastChild.textContent,
        icon:
          item.firstChild.querySelector('svg > *') && item.firstChild.textContent === ''
            ? item.firstChild.dataset.glyph
            : `text ${item.firstChild.textContent}`,
        disabled: item.classList.contains('disabled'),
        title: item.title,
      })),
    );
  const menuCount = (page) => page.evaluate(() => document.querySelectorAll('.ctxmenu').length);

  test('the tab menu of a local tab and of a relay tab without a link', async () => {
    const page = await open();
    await launch(page, 'shell', '/p');
    await page.locator('.tab').first().click({ button: 'right' });
    assert.deepEqual(await menu(page), [
      {
        label: 'View pairing QR',
        icon: '▣',
        disabled: true,
        title: 'Local sessions have no pairing QR',
      },
      { label: 'Copy pairing link', icon: '⧉', disabled: true, title: '' },
      { label: 'Reopen session', icon: '↻', disabled: false, title: '' },
      { label: 'Close tab', icon: '✕', disabled: false, title: '' },
    ]);
    await launch(page, 'claude', '/p', 'wss://r.example');
    // The first menu is still open; the second opens over it.
    await page.evaluate(() => {
      const tab = document.querySelectorAll('.tab')[1];
      tab.dispatchEvent(
        new MouseEvent('contextmenu', {
          bubbles: true,
          cancelable: true,
          clientX: 300,
          clientY: 20,
        }),
      );
    });
    assert.equal(await menuCount(page), 1, 'a second menu closes the first');
    assert.deepEqual(
      (await menu(page)).map((i) => i.disabled),
      [false, true, false, false],
    );
  });

  test('menus stay 8 px inside at the corners and close on click, resize and blur', async () => {
    const page = await open();
    await launch(page);
    const box = () =>
      page.evaluate(() => document.querySelector('.ctxmenu').getBoundingClientRect().toJSON());
    await page.locator('.term-pane.active').click({ button: 'right', position: { x: 2, y: 2 } });
    const pane = await page.locator('.term-pane.active').boundingBox();
    await page.evaluate(() => {
      const menu = document.querySelector('.ctxmenu');
      menu.remove();
    });
    await page.mouse.click(3, 3, { button: 'right' });
    assert.equal(await menuCount(page), 0, 'no page menu outside tabs and panes');
    await page.mouse.click(pane.x + pane.width - 1, pane.y + pane.height - 1, { button: 'right' });
    const corner = await box();
    const viewport = page.viewportSize();
    assert.equal(Math.round(corner.right), viewport.width - 8);
    assert.equal(Math.round(corner.bottom), viewport.height - 8);
    await page.mouse.click(200, 20);
    assert.equal(await menuCount(page), 0);
    await page.locator('.term-pane.active').click({ button: 'right', position: { x: 40, y: 40 } });
    await page.setViewportSize({ width: 900, height: 640 });
    await page.waitForFunction(() => document.querySelectorAll('.ctxmenu').length === 0);
    await page.locator('.term-pane.active').click({ button: 'right', position: { x: 40, y: 40 } });
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(await menuCount(page), 0);
    // The menu's own placing rule near the top-left corner.
    await page.evaluate(() => {
      const pane = document.querySelector('.term-pane.active');
      pane.dispatchEvent(
        new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 1, clientY: 1 }),
      );
    });
    const topLeft = await box();
    assert.deepEqual([topLeft.left, topLeft.top], [8, 8]);
  });

  test('in an input the page leaves the default menu alone', async () => {
    const page = await open();
    const prevented = await page.evaluate(() => {
      const probe = (target) => {
        const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        target.dispatchEvent(event);
        return event.defaultPrevented;
      };
      return { input: probe(document.getElementById('proj-input')), body: probe(document.body) };
    });
    assert.deepEqual(prevented, { input: false, body: true });
  });

  test('the terminal menu: Copy without a selection and Toggle split with one tab are disabled', async () => {
    const page = await open();
    const id = await launch(page);
    await page.locator('.term-pane.active').click({ button: 'right', position: { x: 40, y: 40 } });
    assert.deepEqual(await menu(page), [
      { label: 'Copy', icon: '⧉', disabled: true, title: '' },
      { label: 'Paste', icon: '⎘', disabled: false, title: '' },
      { label: 'Select all', icon: '▦', disabled: false, title: '' },
      { label: 'Clear', icon: '⌫', disabled: false, title: '' },
      { label: 'Toggle split', icon: '▥', disabled: true, title: '' },
    ]);
    await page.mouse.click(200, 20);
    await page.evaluate(() =>
      __quillmoxStub.emit('session://output', {
        id: __quillmoxTest.tabs()[0].id,
        data: [104, 105],
      }),
    );
    await page.evaluate((id) => __quillmoxTest.flushed(id), id);
    await page.evaluate((id) => __quillmoxTest.selectAll(id), id);
    await page.locator('.term-pane.active').click({ button: 'right', position: { x: 40, y: 40 } });
    assert.equal((await menu(page))[0].disabled, false);
  });

  test('Paste: 3 MiB is cut to a whole character within 2 MiB; exactly 2 MiB goes through the terminal', async () => {
    const page = await open();
    await page.qmx.context.grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: harness.origin,
    });
    const id = await launch(page);
    const pasteVia = async (source) => {
      await page.evaluate(
        (source) => navigator.clipboard.writeText(new Function(`return ${source}`)()),
        source,
      );
      await page.evaluate(() => __quillmoxStub.calls.splice(0));
      await page
        .locator('.term-pane.active')
        .click({ button: 'right', position: { x: 40, y: 40 } });
      await page.locator('.ctxmenu .ci', { hasText: 'Paste' }).click();
      await page.waitForFunction(() => __quillmoxStub.callsOf('write_session').length > 0);
      return page.evaluate(() =>
        __quillmoxStub.callsOf('write_session').map((c) => ({
          bytes: new TextEncoder().encode(c.args.data).length,
          tail: c.args.data.slice(-2),
          head: c.args.data.slice(0, 2),
        })),
      );
    };
    // 3 MiB of a 3-byte character: the cut must land on a whole one.
    const big = await pasteVia("'€'.repeat(1048576)");
    assert.equal(big.length, 1);
    assert.equal(big[0].bytes, 2097150);
    assert.equal(big[0].tail, '€€');
    assert.ok(
      page.qmx.consoleLines.some((l) => l === 'warning: paste content exceeded 2 MiB; truncating'),
    );
    const exact = await pasteVia("'ab'.repeat(1048576)");
    const total = exact.reduce((sum, c) => sum + c.bytes, 0);
    assert.equal(total, 2097152);
    assert.equal(exact[0].head, 'ab');
    assert.equal(page.qmx.consoleLines.filter((l) => l.includes('exceeded 2 MiB')).length, 1);
    assert.ok(id);
  });

  test('copyQrImage: a 512 × 512 PNG with a white corner, a dark module and a white plate', async () => {
    const page = await open();
    assert.equal(await page.evaluate(() => __quillmoxTest.copyQrImage()), undefined);
    assert.equal(await page.evaluate(() => __quillmoxStub.callsOf('copy_image_png').length), 0);
    await page.evaluate((svg) => {
      document.getElementById('qr-svg').innerHTML = svg;
    }, qrSvg());
    await page.evaluate(() => __quillmoxTest.copyQrImage());
    const [call] = await page.evaluate(() =>
      __quillmoxStub.callsOf('copy_image_png').map((c) => c.args),
    );
    const png = Buffer.from(call.bytes);
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(png.toString('ascii', 12, 16), 'IHDR');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [512, 512]);
    const pixels = await page.evaluate(async (bytes) => {
      const bitmap = await createImageBitmap(
        new Blob([new Uint8Array(bytes)], { type: 'image/png' }),
      );
      const canvas = new OffscreenCanvas(512, 512);
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      const at = (x, y) => [...context.getImageData(x, y, 1, 1).data];
      return { corner: at(0, 0), module: at(36, 36), plate: at(256, 202) };
    }, call.bytes);
    assert.deepEqual(pixels.corner, [255, 255, 255, 255]);
    assert.ok(pixels.module[0] < 40 && pixels.module[1] < 40, `dark module ${pixels.module}`);
    assert.deepEqual(pixels.plate, [255, 255, 255, 255]);
    assert.ok(readFileSync);
  });
});
