import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

const SESSION_SCRIPT = `
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: args.opts.relay ? 'relay' : 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state', 'copy_image_png']) answers[name] = null;
  answers.check_relay_compatibility = { status: 'compatible' };
  answers.render_qr = (args) => '<svg xmlns="http://www.w3.org/2000/svg" data-for="' + args.data + '" viewBox="0 0 10 10"><rect width="10" height="10" fill="#ffffff"/></svg>';
`;
// render_qr answers only when the test says so: window.__qr holds {data, resolve, reject}.
const HELD_QR = `answers.render_qr = (args) => new Promise((resolve, reject) => (window.__qr ??= []).push({ data: args.data, resolve, reject }));`;

const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };
const LINK_A = 'quillmox://pair?room=aaaa&key=1';
const LINK_B = 'quillmox://pair?room=bbbb&key=2';

describe('the pairing view on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function open(options = {}) {
    const page = await harness.openPage({
      storage: english,
      ...options,
      script: SESSION_SCRIPT + (options.script ?? ''),
    });
    await harness.load(page);
    return page;
  }

  const relayTab = (page, project = '/p', relay = 'wss://relay.example') =>
    page.evaluate(([p, r]) => __quillmoxTest.launchSession('claude', p, r), [project, relay]);
  const emit = (page, event, payload) =>
    page.evaluate(([e, p]) => __quillmoxStub.emit(e, p), [event, payload]);
  const view = (page) =>
    page.evaluate(() => {
      const visible = (id) => !document.getElementById(id).hidden;
      return {
        open: document.getElementById('ov-pair').classList.contains('show'),
        blocks: ['pair-connecting', 'pair-main', 'pair-error', 'pair-success', 'pair-retry'].filter(
          visible,
        ),
        heading: document.getElementById('pair-heading').textContent,
      };
    });
  const text = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);
  const qrFor = (page) =>
    page.evaluate(() => document.querySelector('#qr-svg svg')?.dataset.for ?? null);

  test('connecting first; the link switches the view to the code, its link and the waiting status', async () => {
    const page = await open();
    const id = await relayTab(page);
    assert.deepEqual(await view(page), {
      open: true,
      blocks: ['pair-connecting'],
      heading: 'Connecting to relay server',
    });
    assert.equal(await text(page, 'pair-connecting-log'), 'Connecting to relay url…');
    await emit(page, 'session://pairing', { id, url: LINK_A });
    await page.waitForFunction(() => document.getElementById('pair-url').textContent !== '');
    assert.deepEqual(await view(page), {
      open: true,
      blocks: ['pair-main'],
      heading: 'Scan to connect phone',
    });
    assert.equal(await text(page, 'pair-url'), LINK_A);
    assert.equal(await qrFor(page), LINK_A);
    assert.deepEqual(
      await page.evaluate(() => __quillmoxStub.callsOf('render_qr').map((c) => c.args)),
      [{ data: LINK_A }],
    );
    assert.deepEqual(
      await page.$$eval('#pair-status > *', (nodes) =>
        nodes.map((n) => [n.className, n.textContent]),
      ),
      [
        ['spinner', ''],
        ['', 'Waiting for phone to scan…'],
      ],
    );
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.querySelector('#pair-status')).color),
      'rgb(251, 191, 36)',
    );
  });

  test('the phone joins while the code is shown: 3, 2, 1, then closed with the keyboard in the terminal', async () => {
    const page = await open({ clock: true });
    const id = await relayTab(page);
    await emit(page, 'session://pairing', { id, url: LINK_A });
    await page.waitForFunction(() => document.getElementById('pair-url').textContent !== '');
    await page.focus('#pair-copy');
    await emit(page, 'session://relay', { id, revision: 1, state: 'paired' });
    await page.waitForFunction(() => !document.getElementById('pair-success').hidden);
    assert.deepEqual(await view(page), {
      open: true,
      blocks: ['pair-success'],
      heading: 'Scan to connect phone',
    });
    assert.equal(await text(page, 'pair-countdown'), 'Closing in 3s…');
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'pair-countdown'), 'Closing in 2s…');
    await page.clock.runFor(1000);
    assert.equal(await text(page, 'pair-countdown'), 'Closing in 1s…');
    assert.equal((await view(page)).open, true);
    await page.clock.runFor(1000);
    assert.equal((await view(page)).open, false);
    assert.equal(
      await page.evaluate(() =>
        document.activeElement.matches('#terminals .term-pane.active .xterm-helper-textarea'),
      ),
      true,
    );
  });

  test('the phone joins while the view is closed: nothing opens; a later opening is green without a countdown', async () => {
    const page = await open({ clock: true });
    await page.clock.runFor(1000); // the boot splash goes
    const id = await relayTab(page);
    await emit(page, 'session://pairing', { id, url: LINK_A });
    await page.waitForFunction(() => document.getElementById('pair-url').textContent !== '');
    await page.click('#ov-pair [data-close]');
    await emit(page, 'session://relay', { id, revision: 1, state: 'paired' });
    await page.waitForFunction((id) => __quillmoxTest.tab(id).state === 'paired', id);
    await page.clock.runFor(4000);
    assert.equal((await view(page)).open, false);
    await page.click('.relaypill');
    await page.waitForFunction(() => document.querySelector('#pair-status .gdot'));
    assert.deepEqual(await view(page), {
      open: true,
      blocks: ['pair-main'],
      heading: 'Scan to connect phone',
    });
    assert.equal(await text(page, 'pair-status'), 'paired');
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.querySelector('#pair-status')).color),
      'rgb(74, 222, 128)',
    );
    await page.clock.runFor(4000);
    assert.equal((await view(page)).open, true);
  });

  test('an exit before any link gives the relay error with the address', async () => {
    const page = await open();
    const id = await relayTab(page, '/p', 'wss://down.example');
    await emit(page, 'session://status', { id, state: 'exited', code: 1 });
    await page.waitForFunction(() => !document.getElementById('pair-error').hidden);
    assert.deepEqual(await view(page), {
      open: true,
      blocks: ['pair-error', 'pair-retry'],
      heading: 'Connection failed',
    });
    assert.equal(await text(page, 'pair-error-title'), 'Connection failed');
    assert.equal(
      await text(page, 'pair-error-log'),
      "Couldn't connect to wss://down.example. Check your network or the relay URL.",
    );
  });

  test('a countdown that runs out after the view went to another tab closes nothing', async () => {
    const page = await open({ clock: true });
    const a = await relayTab(page, '/a');
    await emit(page, 'session://pairing', { id: a, url: LINK_A });
    await page.waitForFunction(() => document.getElementById('pair-url').textContent !== '');
    await emit(page, 'session://relay', { id: a, revision: 1, state: 'paired' });
    await page.waitForFunction(() => !document.getElementById('pair-success').hidden);
    await page.evaluate(() => __quillmoxTest.setPairingTabId('someone-else'));
    await page.clock.runFor(3500);
    assert.equal((await view(page)).open, true);
  });

  test('a tool failure; Retry launches the tab again, and on a closed tab only closes the view', async () => {
    const page = await open({
      script: `answers.create_session = (args) => { if (window.__fail !== false) throw 'no such tool'; return { id: args.opts.id, title: 'claude', mode: 'relay', log_path: null }; };`,
    });
    const failed = await relayTab(page);
    assert.match(failed, /^failed-/);
    assert.deepEqual(await view(page), {
      open: true,
      blocks: ['pair-error', 'pair-retry'],
      heading: 'Connection failed',
    });
    assert.equal(
      await text(page, 'pair-error-log'),
      "Couldn't start the tool. Make sure the selected tool is installed.",
    );
    await page.evaluate(() => {
      window.__fail = false;
    });
    await page.click('#pair-retry');
    await page.waitForFunction(() => __quillmoxStub.callsOf('create_session').length === 2);
    await page.waitForFunction(
      () =>
        __quillmoxTest.tabs().length === 1 && !__quillmoxTest.tabs()[0].id.startsWith('failed-'),
    );
    const [again] = await page.evaluate(() => __quillmoxTest.tabs());
    assert.deepEqual(
      [again.tool, again.project, again.relay],
      ['claude', '/p', 'wss://relay.example'],
    );
    // The view of the new tab: connecting. Its tab goes; Retry then only closes the view.
    await page.waitForFunction(() => document.getElementById('ov-pair').classList.contains('show'));
    await page.evaluate(() => {
      window.__fail = true;
    });
    const second = await relayTab(page, '/q');
    await page.evaluate((id) => __quillmoxTest.closeTab(id), second);
    await page.click('#pair-retry');
    assert.equal((await view(page)).open, false);
    assert.equal(await page.evaluate(() => __quillmoxStub.callsOf('create_session').length), 3);
  });

  test('an incompatible relay: its texts with — for missing versions, under the error heading', async () => {
    const page = await open({
      script: `answers.check_relay_compatibility = { status: 'incompatible', action: 'upgrade_gui', server_version: '0.2.0', min_gui_version: '0.9.0', min_cli_version: null };`,
    });
    await relayTab(page);
    assert.deepEqual(await view(page), {
      open: true,
      blocks: ['pair-error', 'pair-retry'],
      heading: 'Connection failed',
    });
    assert.equal(await text(page, 'pair-error-title'), 'Incompatible relay version');
    assert.equal(
      await text(page, 'pair-error-log'),
      'This relay requires a newer QuillMox GUI. Update it from About, then retry.\nServer 0.2.0, minimum GUI 0.9.0, minimum CLI —',
    );
    // The line break shows as a line break.
    assert.equal(
      await page.evaluate(
        () => getComputedStyle(document.getElementById('pair-error-log')).whiteSpace,
      ),
      'pre-line',
    );
    assert.equal(
      await page.evaluate(() => document.getElementById('pair-error-log').children.length),
      0,
    );
  });

  test('a relay check that fails lets the launch go on', async () => {
    const page = await open({
      script:
        "answers.check_relay_compatibility = () => { throw 'Command check_relay_compatibility not found'; };",
    });
    const id = await relayTab(page);
    assert.equal(await page.evaluate(() => __quillmoxStub.callsOf('create_session').length), 1);
    assert.equal((await page.evaluate((id) => __quillmoxTest.tab(id), id)).mode, 'relay');
    assert.deepEqual(await view(page), {
      open: true,
      blocks: ['pair-connecting'],
      heading: 'Connecting to relay server',
    });
  });

  test('Copy puts the link on the clipboard; the QR box has its menu', async () => {
    const page = await open();
    await page
      .context()
      .grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
    const id = await relayTab(page);
    // Before any link the button (hidden with the code) writes nothing.
    await page.evaluate(() => document.getElementById('pair-copy').click());
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '');
    await emit(page, 'session://pairing', { id, url: LINK_A });
    await page.waitForFunction(() => document.getElementById('pair-url').textContent !== '');
    await page.click('#pair-copy');
    await page.waitForFunction(
      async (link) => (await navigator.clipboard.readText()) === link,
      LINK_A,
    );
    await page.click('#qrbox', { button: 'right' });
    assert.deepEqual(
      await page.$$eval('.ctxmenu .ci', (items) =>
        items.map((i) => `${i.firstChild.dataset.glyph} ${i.textContent}`),
      ),
      ['▣ Copy QR code', '⧉ Copy pairing link'],
    );
  });

  test('the same link again keeps the drawn code while it is drawn anew', async () => {
    const page = await open({ script: HELD_QR });
    const id = await relayTab(page);
    await emit(page, 'session://pairing', { id, url: LINK_A });
    await page.waitForFunction(() => window.__qr?.length === 1);
    await page.evaluate(
      (link) =>
        window.__qr[0].resolve(`<svg xmlns="http://www.w3.org/2000/svg" data-for="${link}"></svg>`),
      LINK_A,
    );
    await page.waitForFunction(() => document.querySelector('#qr-svg svg'));
    await emit(page, 'session://pairing', { id, url: LINK_A });
    await page.waitForFunction(() => window.__qr?.length === 2);
    assert.equal(await qrFor(page), LINK_A);
    await page.evaluate(() => window.__qr[1].reject('broken'));
    await page.waitForFunction(() => !document.querySelector('#qr-svg svg'));
    assert.equal(await text(page, 'pair-url'), LINK_A);
  });

  test("no foreign code: tab A's late answer never shows while the view belongs to tab B", async () => {
    const page = await open({ script: HELD_QR });
    const a = await relayTab(page, '/a');
    await emit(page, 'session://pairing', { id: a, url: LINK_A });
    await page.waitForFunction(() => window.__qr?.length === 1);
    await page.evaluate(() => {
      window.__seen = [];
      new MutationObserver(() => {
        const svg = document.querySelector('#qr-svg svg');
        if (svg) window.__seen.push(svg.dataset.for);
      }).observe(document.getElementById('qr-svg'), { childList: true, subtree: true });
    });
    const b = await relayTab(page, '/b');
    await emit(page, 'session://pairing', { id: b, url: LINK_B });
    await page.waitForFunction(() => window.__qr?.length === 2);
    const svg = (link) => `<svg xmlns="http://www.w3.org/2000/svg" data-for="${link}"></svg>`;
    await page.evaluate(([one]) => window.__qr[0].resolve(one), [svg(LINK_A)]);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await qrFor(page), null);
    assert.equal(await text(page, 'pair-url'), '');
    await page.evaluate(([two]) => window.__qr[1].resolve(two), [svg(LINK_B)]);
    await page.waitForFunction(() => document.querySelector('#qr-svg svg'));
    assert.equal(await qrFor(page), LINK_B);
    assert.equal(await text(page, 'pair-url'), LINK_B);
    assert.deepEqual(await page.evaluate(() => window.__seen), [LINK_B]);
    // A new link whose drawing fails: the area is empty, the link and status are still filled.
    await emit(page, 'session://pairing', { id: b, url: LINK_A });
    await page.waitForFunction(() => window.__qr?.length === 3);
    assert.equal(await qrFor(page), null);
    await page.evaluate(() => window.__qr[2].reject('QR payload too long'));
    await page.waitForFunction(
      (link) => document.getElementById('pair-url').textContent === link,
      LINK_A,
    );
    assert.equal(await page.evaluate(() => document.getElementById('qr-svg').childNodes.length), 0);
    assert.equal(await text(page, 'pair-status'), 'Waiting for phone to scan…');
    assert.ok(
      page.qmx.consoleLines.some((line) => line.startsWith('error: render_qr failed')),
      page.qmx.consoleLines.join('\n'),
    );
  });
});
