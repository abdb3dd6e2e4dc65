import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

// Stub answers for a working desktop: sessions are created, everything else answers null.
const SESSION_SCRIPT = `
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: args.opts.relay ? 'relay' : 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state', 'copy_image_png'])
    answers[name] = null;
  answers.check_relay_compatibility = { status: 'compatible' };
`;

const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };

describe('session tabs on the stub host', { skip: skipReason }, () => {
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

  const calls = (page, cmd) =>
    page.evaluate((cmd) => __quillmoxStub.callsOf(cmd).map((c) => c.args), cmd);
  const launch = (page, tool = 'shell', project = '/p', relay = null) =>
    page.evaluate(([t, p, r]) => __quillmoxTest.launchSession(t, p, r), [tool, project, relay]);
  const tabs = (page) => page.evaluate(() => __quillmoxTest.tabs());
  const emit = (page, event, payload) =>
    page.evaluate(([e, p]) => __quillmoxStub.emit(e, p), [event, payload]);
  const lines = (page, id) => page.evaluate((id) => __quillmoxTest.bufferLines(id), id);
  const status = (page) => page.evaluate(() => document.getElementById('statusbar').textContent);
  // Resolves once `frames` animation frames in a row brought no new call of `cmd`: the fits a
  // layout change starts (resize observers run once per frame) have all been sent by then.
  const quiet = (page, cmd, frames = 5) =>
    page.evaluate(
      ([cmd, frames]) =>
        new Promise((resolve) => {
          let seen = -1;
          let still = 0;
          const step = () => {
            const count = __quillmoxStub.callsOf(cmd).length;
            still = count === seen ? still + 1 : 0;
            seen = count;
            if (still >= frames) resolve();
            else requestAnimationFrame(step);
          };
          step();
        }),
      [cmd, frames],
    );

  test('a launch sends create_session with the terminal size, after a first resize', async () => {
    const page = await open();
    const id = await launch(page, 'shell', '/work/p');
    const [created] = await calls(page, 'create_session');
    const [view] = await tabs(page);
    assert.deepEqual(created, {
      opts: {
        id,
        tool: 'shell',
        project: '/work/p',
        relay: null,
        rows: view.rows,
        cols: view.cols,
      },
    });
    assert.match(id, /^s-\d+-\d{1,6}$/);
    const order = await page.evaluate(() => __quillmoxStub.calls.map((c) => c.cmd));
    assert.ok(order.indexOf('resize_session') < order.indexOf('create_session'));
    assert.equal(view.state, 'local');
    assert.equal(
      await page.evaluate(() => document.getElementById('empty').classList.contains('show')),
      false,
    );
  });

  test('failed launches: red line, unique failed- ids, nothing sent for them, each ✕ closes its own', async () => {
    const page = await open({
      script:
        SESSION_SCRIPT +
        `answers.create_session = () => new Promise((_, reject) => { (window.__rejects ??= []).push(reject); });`,
    });
    await page.evaluate(() => {
      window.__launches = [
        __quillmoxTest.launchSession('shell', '/a', null),
        __quillmoxTest.launchSession('shell', '/b', null),
      ];
    });
    await page.waitForFunction(() => window.__rejects?.length === 2);
    const ids = await page.evaluate(async () => {
      window.__rejects.forEach((reject) => reject('failed to spawn x\x1b]0;pwned\x07'));
      return Promise.all(window.__launches);
    });
    assert.equal(ids.length, 2);
    for (const id of ids) assert.match(id, /^failed-\d+(-\d+)?$/);
    assert.notEqual(ids[0], ids[1]);
    const text = (await lines(page, ids[1])).join('\n');
    assert.match(text, /Failed to start session: failed to spawn x\]0;pwned/);
    const view = await tabs(page);
    assert.deepEqual(
      view.map((t) => t.title),
      ['shell', 'shell'],
    );
    assert.equal(await page.evaluate(() => __quillmoxTest.layout().activeTabId), ids[1]);
    const before = await page.evaluate(() => __quillmoxStub.calls.length);
    await page.locator('#terminals .term-pane.active .xterm-helper-textarea').focus();
    await page.keyboard.type('ls');
    await page.setViewportSize({ width: 900, height: 600 });
    await page.locator('.tab').nth(0).locator('.x').click();
    const after = await page.evaluate(() => __quillmoxStub.calls.map((c) => c.cmd));
    assert.deepEqual(
      after.slice(before).filter((c) => /session/.test(c)),
      [],
    );
    assert.deepEqual(
      (await tabs(page)).map((t) => t.id),
      [ids[1]],
    );
    await page.locator('.tab .x').click();
    assert.deepEqual(await tabs(page), []);
  });

  test('an incompatible relay creates nothing and shows the versions', async () => {
    const page = await open({
      script:
        SESSION_SCRIPT +
        `answers.check_relay_compatibility = { status: 'incompatible', action: 'upgrade_server', server_version: '0.9', min_gui_version: null, min_cli_version: null };`,
    });
    const id = await launch(page, 'claude', '/p', 'wss://relay.example');
    assert.deepEqual(await calls(page, 'create_session'), []);
    assert.deepEqual(await calls(page, 'check_relay_compatibility'), [
      { relayUrl: 'wss://relay.example' },
    ]);
    const view = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    assert.equal(view.state, 'exited');
    assert.equal(
      await page.evaluate(() => document.getElementById('pair-error-log').textContent),
      'This relay server is too old. Update quillmox-relay, then retry.\nServer 0.9, minimum GUI —, minimum CLI —',
    );
    assert.equal(await page.evaluate(() => document.getElementById('ov-pair').hidden), false);
  });

  test('a relay state that arrives before the answer stays', async () => {
    const page = await open({
      script:
        SESSION_SCRIPT +
        `const made = answers.create_session;
        answers.create_session = (args, stub) => new Promise((resolve) => { window.__answer = () => resolve(made(args)); });`,
    });
    await page.evaluate(() => {
      window.__launch = __quillmoxTest.launchSession('claude', '/p', 'wss://r.example');
    });
    await page.waitForFunction(() => typeof window.__answer === 'function');
    const id = await page.evaluate(() => __quillmoxTest.tabs()[0].id);
    await emit(page, 'session://relay', { id, revision: 1, state: 'paired' });
    await page.waitForFunction((id) => __quillmoxTest.tab(id).state === 'paired', id);
    await page.evaluate(async () => {
      window.__answer();
      await window.__launch;
    });
    const view = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    assert.equal(view.state, 'paired');
    assert.equal(view.mode, 'relay');
    assert.deepEqual(await calls(page, 'get_relay_state'), [{ id }]);
  });

  test('an exit that comes before the answer stays: the tab is exited, the view says so, closing asks nothing', async () => {
    const page = await open({
      script:
        SESSION_SCRIPT +
        `const made = answers.create_session;
        answers.create_session = (args, stub) => new Promise((resolve) => { window.__answer = () => resolve(made(args)); });`,
    });
    await page.evaluate(() => {
      window.__launch = __quillmoxTest.launchSession('claude', '/p', 'wss://r.example');
    });
    await page.waitForFunction(() => typeof window.__answer === 'function');
    const id = await page.evaluate(() => __quillmoxTest.tabs()[0].id);
    await emit(page, 'session://status', { id, state: 'exited', code: 1 });
    await page.waitForFunction((id) => __quillmoxTest.tab(id).state === 'exited', id);
    await page.evaluate(async () => {
      window.__answer();
      await window.__launch;
    });
    const view = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    assert.deepEqual([view.state, view.mode], ['exited', 'relay']);
    assert.deepEqual(
      await page.evaluate(() => ({
        dot: document.querySelector('#tabbar .tab .st').className,
        exited: document.querySelector('#tabbar .tab').classList.contains('exited'),
        pairing: ['pair-connecting', 'pair-main', 'pair-error'].filter(
          (b) => !document.getElementById(b).hidden,
        ),
        spinner: document.querySelector('#pair-status .spinner') !== null,
      })),
      { dot: 'st exited', exited: true, pairing: ['pair-error'], spinner: false },
    );
    await page.evaluate((id) => __quillmoxTest.closeTab(id), id);
    assert.deepEqual(await tabs(page), []);
    assert.equal(
      await page.evaluate(() => document.getElementById('ov-confirm').classList.contains('show')),
      false,
    );
  });

  test('closing: a running tab asks and No keeps it; neighbours; the last shows the landing page', async () => {
    const page = await open();
    const a = await launch(page, 'shell', '/a');
    const b = await launch(page, 'shell', '/b');
    const c = await launch(page, 'shell', '/c');
    await page.evaluate((b) => {
      window.__closing = __quillmoxTest.closeTab(b);
    }, b);
    await page.waitForFunction(() => !document.getElementById('ov-confirm').hidden);
    await page.locator('#confirm-cancel').click();
    await page.evaluate(() => window.__closing);
    assert.equal((await tabs(page)).length, 3);
    assert.equal((await page.evaluate((b) => __quillmoxTest.tab(b), b)).inputGeneration, 1);
    // b active, closing it selects its right neighbour c.
    await page.locator('.tab').nth(1).click();
    await page.evaluate((b) => {
      window.__closing = __quillmoxTest.closeTab(b);
    }, b);
    await page.waitForFunction(() => !document.getElementById('ov-confirm').hidden);
    await page.locator('#confirm-ok').click();
    await page.evaluate(() => window.__closing);
    assert.equal(await page.evaluate(() => __quillmoxTest.layout().activeTabId), c);
    assert.deepEqual(await calls(page, 'close_session'), [{ id: b }]);
    // c is last: closing it selects a, the left one. An exited tab closes at once.
    await emit(page, 'session://status', { id: c, state: 'exited' });
    await page.evaluate((c) => __quillmoxTest.closeTab(c), c);
    assert.equal(await page.evaluate(() => __quillmoxTest.layout().activeTabId), a);
    await emit(page, 'session://status', { id: a, state: 'exited', code: 0 });
    await page.evaluate((a) => __quillmoxTest.closeTab(a), a);
    assert.equal(
      await page.evaluate(() => document.getElementById('empty').classList.contains('show')),
      true,
    );
    assert.equal(await status(page), 'Ready');
    assert.equal(await page.evaluate(() => __quillmoxTest.layout().activeTabId), null);
  });

  test('split view: disabled with one tab, left pane first, partner swaps roles, Split shown', async () => {
    const page = await open();
    const a = await launch(page, 'shell', '/a');
    assert.equal(await page.evaluate(() => document.getElementById('btn-split').disabled), true);
    const b = await launch(page, 'shell', '/b');
    assert.equal(await page.evaluate(() => document.getElementById('btn-split').disabled), false);
    await page.locator('#btn-split').click();
    assert.deepEqual(await page.evaluate(() => __quillmoxTest.layout()), {
      activeTabId: b,
      splitView: true,
      splitPartnerId: a,
      pairingTabId: null,
    });
    const panes = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#terminals .term-pane')].map((p) => p.className),
      );
    const [left, right] = await panes();
    assert.match(left, /split-left/);
    assert.match(right, /split-right.*|.*focused/);
    assert.match(await status(page), /Split/);
    await page.locator('.tab').nth(0).click();
    assert.equal(await page.evaluate(() => __quillmoxTest.layout().splitPartnerId), b);
    assert.equal(await page.locator('.tab.active').count(), 2);
    // A mouse press in the partner's pane swaps again.
    await page.locator('#terminals .term-pane.split-right').click({ position: { x: 60, y: 60 } });
    assert.equal(await page.evaluate(() => __quillmoxTest.layout().activeTabId), b);
    // Closing the partner switches split view off.
    await emit(page, 'session://status', { id: a, state: 'exited' });
    await page.evaluate((a) => __quillmoxTest.closeTab(a), a);
    assert.equal(await page.evaluate(() => __quillmoxTest.layout().splitView), false);
  });

  test('the status bar of a relay tab, in English', async () => {
    const page = await open({ viewport: { width: 1200, height: 700 } });
    const id = await launch(page, 'claude', '/work/proj', 'wss://relay.example');
    await emit(page, 'session://output', {
      id,
      data: [...new TextEncoder().encode('\x1b]0;claude 【Remote/App on】 Ctrl+G to toggle\x07')],
    });
    await page.waitForFunction((id) => __quillmoxTest.tab(id).title.startsWith('claude 【'), id);
    const read = () =>
      page.evaluate(() => ({
        text: [...document.getElementById('statusbar').children].map((c) => c.textContent),
        dot: document.querySelector('#statusbar .gdot').style.background,
        on: document.querySelector('#statusbar .mode-dot').classList.contains('on'),
        label: document.querySelector('.tab .tname').textContent,
      }));
    const first = await read();
    const view = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    assert.deepEqual(first.text, [
      'waiting',
      '·',
      'wss://relay.example',
      '·',
      'claude',
      '·',
      '【Remote/App on】Ctrl+G to toggle',
      '·',
      '/work/proj',
      `${view.cols} × ${view.rows}`,
    ]);
    assert.equal(first.dot, 'var(--yellow)');
    assert.equal(first.on, true);
    assert.equal(first.label, 'claude · waiting');
    await emit(page, 'session://relay', { id, revision: 2, state: 'paired' });
    await page.waitForFunction(
      () => document.querySelector('#statusbar .relaypill').textContent === 'Paired',
    );
    assert.equal((await read()).dot, '');
  });

  test('the phone grid: letterbox, fits send the pane size, 0;0 and oversized grids clear', async () => {
    const page = await open();
    const id = await launch(page, 'claude', '/p', 'wss://r.example');
    const bytes = (text) => [...new TextEncoder().encode(text)];
    const fitted = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    await emit(page, 'session://output', { id, data: bytes('\x1b]9780;100;40\x07') });
    await page.waitForFunction((id) => __quillmoxTest.tab(id).remoteGrid !== null, id);
    let view = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    assert.deepEqual([view.cols, view.rows], [100, 40]);
    assert.equal(
      await page.evaluate(() =>
        document.querySelector('.term-pane').classList.contains('letterbox'),
      ),
      true,
    );
    // A fit the launch's layout started must not be taken for the one the new window size sends.
    await quiet(page, 'resize_session');
    await page.evaluate(() => __quillmoxStub.calls.splice(0));
    await page.setViewportSize({ width: 1000, height: 650 });
    await page.waitForFunction(() => __quillmoxStub.callsOf('resize_session').length > 0);
    await quiet(page, 'resize_session');
    const sent = (await calls(page, 'resize_session')).at(-1);
    view = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    assert.deepEqual([view.cols, view.rows], [100, 40]);
    assert.ok(sent.cols !== 100 || sent.rows !== 40);
    await page.evaluate(() => __quillmoxStub.calls.splice(0));
    await emit(page, 'session://output', { id, data: bytes('\x1b]9780;0;0\x07') });
    await page.waitForFunction((id) => __quillmoxTest.tab(id).remoteGrid === null, id);
    await quiet(page, 'resize_session');
    view = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    assert.deepEqual((await calls(page, 'resize_session')).at(-1), {
      id,
      rows: view.rows,
      cols: view.cols,
    });
    assert.deepEqual([view.cols, view.rows], [sent.cols, sent.rows]);
    await emit(page, 'session://output', {
      id,
      data: bytes('\x1b]9780;100;40\x07x\x1b]9780;100000;100000\x07'),
    });
    await page.waitForFunction((id) => __quillmoxTest.bufferLines(id).join('').includes('x'), id);
    assert.equal((await page.evaluate((id) => __quillmoxTest.tab(id), id)).remoteGrid, null);
    assert.ok(fitted.cols > 0);
  });

  test('the exit line is bright black, and relay text cannot set the title', async () => {
    const page = await open();
    const id = await launch(page, 'claude', '/p', 'wss://r.example');
    await emit(page, 'session://relay', {
      id,
      revision: 1,
      state: 'error',
      message: '\x1b]0;pwned\x07',
    });
    await emit(page, 'session://status', { id, state: 'exited' });
    await emit(page, 'session://output', { id: 'nobody', data: [65] });
    await page.waitForFunction(
      (id) => __quillmoxTest.bufferLines(id).some((l) => l.includes('[process exited, code 0]')),
      id,
    );
    assert.deepEqual(
      await page.evaluate((id) => __quillmoxTest.cellColour(id, '[process exited'), id),
      { palette: true, colour: 8 },
    );
    const view = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    assert.equal(view.title, 'claude');
    assert.equal(view.state, 'exited');
    assert.ok(
      (await lines(page, id)).some((l) =>
        l.includes('Relay error (unknown, not retryable): ]0;pwned'),
      ),
    );
    assert.equal(
      await page.evaluate(() => document.querySelector('.tab .tname').textContent),
      'claude · exited',
    );
  });

  test('typing reaches write_session in order', async () => {
    const page = await open();
    const id = await launch(page, 'shell', '/p');
    await page.keyboard.type('echo hi');
    await page.keyboard.press('Enter');
    await page.waitForFunction(
      () =>
        __quillmoxStub
          .callsOf('write_session')
          .map((c) => c.args.data)
          .join('') === 'echo hi\r',
    );
    for (const call of await calls(page, 'write_session')) assert.equal(call.id, id);
  });

  test('the strip: dragging the first onto the third, and the scroll buttons with 20 tabs', async () => {
    const page = await open({ viewport: { width: 700, height: 600 } });
    const ids = [];
    for (let i = 0; i < 3; i += 1) ids.push(await launch(page, `t${i}`, '/p'));
    await page.locator('.tab').nth(0).dragTo(page.locator('.tab').nth(2));
    assert.deepEqual(
      (await tabs(page)).map((t) => t.id),
      [ids[1], ids[2], ids[0]],
    );
    const strip = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#tabbar .tab .tname')].map((n) => n.textContent),
      );
    assert.deepEqual(await strip(), ['t1', 't2', 't0']);
    const buttons = () =>
      page.evaluate(() => {
        const left = document.getElementById('btn-tab-scroll-left');
        const right = document.getElementById('btn-tab-scroll-right');
        return { hidden: [left.hidden, right.hidden], disabled: [left.disabled, right.disabled] };
      });
    assert.deepEqual((await buttons()).hidden, [true, true]);
    for (let i = 3; i < 20; i += 1) await launch(page, `tool-number-${i}`, '/p');
    const state = (want) =>
      page.waitForFunction((want) => {
        const left = document.getElementById('btn-tab-scroll-left');
        const right = document.getElementById('btn-tab-scroll-right');
        return (
          JSON.stringify([left.hidden, right.hidden, left.disabled, right.disabled]) ===
          JSON.stringify(want)
        );
      }, want);
    await page.evaluate(() =>
      document.getElementById('tabbar').scrollTo({ left: 0, behavior: 'instant' }),
    );
    await state([false, false, true, false]);
    const width = await page.evaluate(() => document.getElementById('tabbar').clientWidth);
    const step = Math.max(160, Math.floor(0.7 * width));
    await page.locator('#btn-tab-scroll-right').click();
    await page.waitForFunction(
      (step) => Math.abs(document.getElementById('tabbar').scrollLeft - step) <= 1,
      step,
    );
    await state([false, false, false, false]);
    await page.evaluate(() =>
      document.getElementById('tabbar').scrollTo({ left: 1e6, behavior: 'instant' }),
    );
    await state([false, false, false, true]);
  });

  test('the tool rail toggles the side-panel mode', async () => {
    const page = await open();
    const id = await launch(page);
    await page.evaluate(() => __quillmoxTest.sidePanelModes());
    const rail = (name) => page.locator(`.term-pane.active .term-toolbtn.${name}`);
    assert.equal(await rail('files').getAttribute('data-i18n-title'), 'term_tool_files');
    assert.equal(await rail('shell').getAttribute('title'), 'Project terminal');
    await rail('files').click();
    await rail('files').click();
    await page.evaluate((id) => __quillmoxTest.setSidePanelMode(id, 'history'), id);
    await rail('git').click();
    await rail('git').click();
    assert.deepEqual(await page.evaluate(() => __quillmoxTest.sidePanelModes()), [
      'files',
      null,
      'history',
      null,
      'git',
    ]);
  });

  test('without a GPU the default renderer draws the output', async () => {
    const page = await open();
    const id = await launch(page);
    await emit(page, 'session://output', {
      id,
      data: [...new TextEncoder().encode('rendered ✓\r\n')],
    });
    await page.waitForFunction(
      (id) => __quillmoxTest.bufferLines(id).some((l) => l.includes('rendered ✓')),
      id,
    );
    const view = await page.evaluate((id) => __quillmoxTest.tab(id), id);
    assert.equal(typeof view.webgl, 'boolean');
  });
});
