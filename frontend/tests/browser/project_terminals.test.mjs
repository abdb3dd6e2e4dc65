// The project-terminal panel on the stub host: the five terminals, the attach retries on the
// page's clock, the events, input, closing, appearance and the tab strip's scroll buttons.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';
import { DESKTOP_SCRIPT as SCRIPT } from './project_stub.mjs';

const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };
const bytes = (text) => [...new TextEncoder().encode(text)];

// The project tab strip once its scroll position has stood still for three frames.
function settledStrip(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const node = document.getElementById('embedded-shell-tabs');
        let last = Number.NaN;
        let still = 0;
        const tick = () => {
          still = node.scrollLeft === last ? still + 1 : 0;
          last = node.scrollLeft;
          if (still >= 3)
            resolve({ client: node.clientWidth, scroll: node.scrollWidth, left: last });
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
  );
}

describe('project terminals on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function open(options = {}) {
    const page = await harness.openPage({ storage: english, script: SCRIPT, ...options });
    await harness.load(page);
    return page;
  }

  const calls = (page, cmd) =>
    page.evaluate((cmd) => __quillmoxStub.callsOf(cmd).map((c) => c.args), cmd);
  const order = (page) => page.evaluate(() => __quillmoxStub.calls.map((c) => c.cmd));
  const emit = (page, event, payload) =>
    page.evaluate(([e, p]) => __quillmoxStub.emit(e, p), [event, payload]);
  const terminals = (page) => page.evaluate(() => __quillmoxTest.projectTerminals());
  const lines = async (page, id) => {
    await page.evaluate((id) => __quillmoxTest.projectTerminalFlushed(id), id);
    return (await page.evaluate((id) => __quillmoxTest.projectTerminalLines(id), id)).join('\n');
  };
  const relayTab = (page, project = '/work/proj') =>
    page.evaluate(async (project) => {
      const id = await __quillmoxTest.launchSession('claude', project, 'wss://relay.example');
      __quillmoxTest.closeAllOverlays();
      return id;
    }, project);
  const localTab = (page) =>
    page.evaluate(() => __quillmoxTest.launchSession('shell', '/work/local', null));
  const shellMode = (page, id) =>
    page.evaluate((id) => {
      __quillmoxTest.setSidePanelMode(id, 'shell');
      document.getElementById('workspace-panel').classList.add('open', 'shell-mode');
    }, id);
  const waitState = (page, id, state) =>
    page.waitForFunction(
      ([id, state]) => __quillmoxTest.projectTerminals().find((t) => t.id === id)?.state === state,
      [id, state],
    );
  const confirmShown = (page) =>
    page.waitForFunction(() => document.getElementById('ov-confirm').classList.contains('show'));
  const confirmText = (page) => page.textContent('#confirm-message');

  test('"＋" makes Shell 1 (APP) then Shells 2 to 5 (Local); the sixth gives the notice', async () => {
    const page = await open();
    const id = await relayTab(page);
    await shellMode(page, id);
    await waitState(page, id, 'running');
    for (let i = 2; i <= 5; i += 1) {
      await page.click('#embedded-shell-add');
      await page.waitForFunction(
        (n) => __quillmoxTest.projectTerminals().filter((t) => t.state === 'running').length === n,
        i,
      );
    }
    const view = await terminals(page);
    assert.deepEqual(
      view.map((t) => [t.title, t.badge, t.kind]),
      [
        ['Shell 1', 'APP', 'shared'],
        ['Shell 2', 'Local', 'local'],
        ['Shell 3', 'Local', 'local'],
        ['Shell 4', 'Local', 'local'],
        ['Shell 5', 'Local', 'local'],
      ],
    );
    assert.deepEqual(
      view.map((t) => t.paneActive),
      [false, false, false, false, true],
    );
    assert.match(view[4].tabClass, /\bactive\b/);
    assert.deepEqual(await calls(page, 'attach_workspace_terminal'), [{ id }]);
    assert.match(await lines(page, id), /^kept\$ /);
    await page.click('#embedded-shell-add');
    await confirmShown(page);
    assert.equal(await confirmText(page), 'Each paired session can open at most 5 terminals');
    assert.equal(await page.isHidden('#confirm-cancel'), true);
    assert.equal((await terminals(page)).length, 5);
  });

  for (const plan of [20, 'never']) {
    test(`the attach ${plan === 20 ? 'answering on try 20' : 'never answering'}: 20 calls 100 ms apart`, async () => {
      const page = await open({ clock: true });
      await page.evaluate((plan) => {
        window.__attach = plan;
      }, plan);
      const id = await relayTab(page);
      await shellMode(page, id);
      await page.waitForFunction(() => window.__attachTimes.length === 1);
      assert.equal(await page.evaluate(() => __quillmoxTest.projectRunningCount()), 1);
      for (let i = 0; i < 21; i += 1) await page.clock.runFor(100);
      const times = await page.evaluate(() => window.__attachTimes);
      assert.equal(times.length, 20);
      assert.deepEqual(
        times.slice(1).map((t, i) => t - times[i]),
        Array(19).fill(100),
      );
      // The terminals write on timers of their own.
      await page.clock.resume();
      await waitState(page, id, plan === 20 ? 'running' : 'exited');
      if (plan === 20) {
        assert.equal(await page.evaluate(() => __quillmoxTest.projectRunningCount()), 1);
        return;
      }
      assert.match(
        (await lines(page, id)).replaceAll('\n', ''),
        /Error: The shared terminal bridge is not ready\. Try again shortly\./,
      );
      assert.equal(await page.evaluate(() => __quillmoxTest.projectRunningCount()), 0);
      const [view] = await terminals(page);
      assert.match(view.tabClass, /\bexited\b/);
    });
  }

  test('closing during the retries sends the close only after the last try', async () => {
    const page = await open({ clock: true });
    await page.clock.runFor(1000); // the boot splash goes
    await page.evaluate(() => {
      window.__attach = 'never';
    });
    const id = await relayTab(page);
    await shellMode(page, id);
    await page.waitForFunction(() => window.__attachTimes.length === 1);
    await page.click('.embedded-shell-tab-close');
    await confirmShown(page);
    assert.equal(
      await confirmText(page),
      'Close shared terminal "Shell 1"? Any command running in it will be terminated.',
    );
    await page.click('#confirm-ok');
    for (let i = 0; i < 21; i += 1) await page.clock.runFor(100);
    await page.clock.resume();
    await page.waitForFunction(() => __quillmoxTest.projectTerminals().length === 0);
    const sent = (await order(page)).filter((c) =>
      /^(attach|close|detach)_workspace_terminal$/.test(c),
    );
    assert.deepEqual(sent, [
      ...Array(20).fill('attach_workspace_terminal'),
      'close_workspace_terminal',
    ]);
    assert.equal(await page.evaluate((id) => __quillmoxTest.projectTerminalLines(id), id), null);
  });

  test('"started" for the active relay tab while hidden makes the tab; for an inactive tab nothing; "exit" gives the notice', async () => {
    const page = await open();
    const first = await relayTab(page, '/a');
    const second = await relayTab(page, '/b');
    await emit(page, 'session://workspace-terminal', {
      id: first,
      kind: 'started',
      shell_id: 'sh-7',
    });
    await emit(page, 'session://workspace-terminal', {
      id: second,
      kind: 'started',
      shell_id: 'sh-8',
    });
    await waitState(page, second, 'running');
    const view = await terminals(page);
    assert.deepEqual(
      view.map((t) => t.id),
      [second],
    );
    assert.equal(await page.getAttribute('#embedded-shell-panel', 'aria-hidden'), 'true');
    await emit(page, 'session://workspace-terminal', {
      id: second,
      kind: 'exit',
      shell_id: 'other',
      code: 0,
    });
    assert.equal((await terminals(page)).length, 1, 'an exit of another shell is dropped');
    await emit(page, 'session://workspace-terminal', {
      id: second,
      kind: 'exit',
      shell_id: 'sh-1',
      code: 0,
    });
    await confirmShown(page);
    assert.equal(await confirmText(page), 'The shared terminal was closed in the APP.');
    assert.deepEqual(await terminals(page), []);
  });

  test('a local exit with no code: the grey line, the exited class, and its × asks nothing; the last one closes the panel', async () => {
    const page = await open();
    const id = await relayTab(page);
    await shellMode(page, id);
    await waitState(page, id, 'running');
    await page.click('#embedded-shell-add');
    const local = await page.waitForFunction(
      () =>
        __quillmoxTest.projectTerminals().find((t) => t.kind === 'local' && t.state === 'running')
          ?.id,
    );
    const localId = await local.jsonValue();
    await emit(page, 'session://status', { id: localId, state: 'exited' });
    await waitState(page, localId, 'exited');
    assert.match(await lines(page, localId), /Terminal exited with code 0/);
    const tab = page.locator('.embedded-shell-tab').nth(1);
    assert.match(await tab.getAttribute('class'), /\bexited\b/);
    const textDecoration = await tab.evaluate((node) => getComputedStyle(node).textDecorationLine);
    assert.equal(textDecoration, 'line-through');
    await tab.locator('.embedded-shell-tab-close').click();
    await page.waitForFunction(() => __quillmoxTest.projectTerminals().length === 1);
    assert.equal(
      await page.evaluate(() => document.getElementById('ov-confirm').classList.contains('show')),
      false,
    );
    assert.deepEqual(await calls(page, 'close_session'), [{ id: localId }]);

    await page.click('.embedded-shell-tab-close');
    await confirmShown(page);
    await page.click('#confirm-ok');
    await page.waitForFunction(() => __quillmoxTest.projectTerminals().length === 0);
    assert.deepEqual(await calls(page, 'close_workspace_terminal'), [{ id }]);
    assert.deepEqual(await calls(page, 'detach_workspace_terminal'), []);
    assert.ok(
      (await page.evaluate(() => __quillmoxTest.workspacePanelCloses())) >= 1,
      'the panel was asked to close',
    );
  });

  test('closing the session tab detaches the shared terminal and closes each local one', async () => {
    const page = await open();
    const id = await relayTab(page);
    await shellMode(page, id);
    await waitState(page, id, 'running');
    await page.click('#embedded-shell-add');
    await page.click('#embedded-shell-add');
    await page.waitForFunction(
      () => __quillmoxTest.projectTerminals().filter((t) => t.state === 'running').length === 3,
    );
    const locals = (await terminals(page)).filter((t) => t.kind === 'local').map((t) => t.id);
    await page.evaluate((id) => __quillmoxTest.closeTab(id, true), id);
    assert.deepEqual(await terminals(page), []);
    assert.deepEqual(await calls(page, 'detach_workspace_terminal'), [{ id }]);
    assert.deepEqual(await calls(page, 'close_workspace_terminal'), []);
    const closed = (await calls(page, 'close_session')).map((a) => a.id);
    for (const local of locals) assert.ok(closed.includes(local), local);
    const cmds = await order(page);
    assert.ok(
      cmds.lastIndexOf('detach_workspace_terminal') < cmds.lastIndexOf('close_session'),
      'the tab goes after its terminals',
    );
  });

  test('typed "é€😀" reaches write_workspace_terminal as UTF-8 bytes and write_session as text', async () => {
    const page = await open();
    const id = await relayTab(page);
    await shellMode(page, id);
    await waitState(page, id, 'running');
    await page.locator('.embedded-shell-pane.active .xterm-helper-textarea').focus();
    await page.keyboard.insertText('é€😀');
    await page.waitForFunction(() => __quillmoxStub.callsOf('write_workspace_terminal').length > 0);
    assert.deepEqual(await calls(page, 'write_workspace_terminal'), [{ id, data: bytes('é€😀') }]);
    await page.click('#embedded-shell-add');
    const localId = await (
      await page.waitForFunction(
        () =>
          __quillmoxTest.projectTerminals().find((t) => t.kind === 'local' && t.state === 'running')
            ?.id,
      )
    ).jsonValue();
    await page.locator('.embedded-shell-pane.active .xterm-helper-textarea').focus();
    await page.keyboard.insertText('é€😀');
    await page.waitForFunction(() => __quillmoxStub.callsOf('write_session').length > 0);
    assert.deepEqual(
      (await calls(page, 'write_session')).filter((a) => a.id === localId),
      [{ id: localId, data: 'é€😀' }],
    );
  });

  test('updateAppearance reaches the terminals of a hidden session', async () => {
    const page = await open();
    const first = await relayTab(page, '/a');
    await shellMode(page, first);
    await waitState(page, first, 'running');
    const second = await relayTab(page, '/b');
    await shellMode(page, second);
    await waitState(page, second, 'running');
    const view = await terminals(page);
    assert.deepEqual(
      view.map((t) => t.tabHidden),
      [true, false],
    );
    await page.evaluate(() => {
      const select = document.getElementById('set-fontsize');
      select.value = '16';
      select.dispatchEvent(new Event('change'));
    });
    await page.waitForFunction(() =>
      __quillmoxTest.projectTerminals().every((t) => t.fontSize === 16),
    );
  });

  test('a local tab in shell mode shows no project terminal and keeps the current session', async () => {
    const page = await open();
    const id = await relayTab(page);
    await shellMode(page, id);
    await waitState(page, id, 'running');
    const local = await localTab(page);
    await shellMode(page, local);
    const view = await terminals(page);
    assert.deepEqual(
      view.map((t) => [t.tabHidden, t.paneActive]),
      [[true, false]],
    );
    assert.equal(await page.evaluate(() => __quillmoxTest.projectCurrentSession()), id);
    await page.click('#embedded-shell-add');
    assert.equal((await terminals(page)).length, 1);
  });

  test('in a 280 px panel the scroll buttons appear and step by max(120, 0.7 × width)', async () => {
    // The panel takes the stored width of its shell family when it switches to that mode.
    const page = await open({
      storage: { ...english, 'quillmox.workspacePanelWidth.shell': '280' },
    });
    const id = await relayTab(page);
    await shellMode(page, id);
    assert.equal(
      await page.evaluate(() => document.getElementById('workspace-panel').style.width),
      '280px',
    );
    await waitState(page, id, 'running');
    for (let i = 0; i < 4; i += 1) await page.click('#embedded-shell-add');
    await page.waitForFunction(() => __quillmoxTest.projectTerminals().length === 5);
    // The newest tab was scrolled into view: the strip stands at its right end.
    await page.waitForFunction(() => {
      const left = document.getElementById('embedded-shell-scroll-left');
      const right = document.getElementById('embedded-shell-scroll-right');
      return !left.hidden && !right.hidden && !left.disabled && right.disabled;
    });
    // The right button is disabled a few pixels before the smooth scroll ends; a step taken from
    // a position read mid-scroll would be measured from the wrong place.
    const strip = await settledStrip(page);
    assert.ok(strip.client <= 280 && strip.scroll > strip.client, JSON.stringify(strip));
    const step = Math.max(120, Math.floor(0.7 * strip.client));
    await page.click('#embedded-shell-scroll-left');
    await page.waitForFunction(
      (expected) => document.getElementById('embedded-shell-tabs').scrollLeft === expected,
      Math.max(0, strip.left - step),
    );
    await page.waitForFunction(
      () => !document.getElementById('embedded-shell-scroll-right').disabled,
    );
  });

  test('output events around the attach: only newer ones are written, once', async () => {
    const page = await open({ clock: true });
    await page.evaluate(() => {
      window.__attach = 3;
    });
    const id = await relayTab(page);
    await shellMode(page, id);
    await page.waitForFunction(() => window.__attachTimes.length === 1);
    for (const [seq, text] of [
      [2, 'old'],
      [3, 'new'],
      [3, 'twice'],
    ]) {
      await emit(page, 'session://workspace-terminal', {
        id,
        kind: 'output',
        shell_id: 'sh-1',
        output_seq: seq,
        data: bytes(text),
      });
    }
    for (let i = 0; i < 3; i += 1) await page.clock.runFor(100);
    await page.clock.resume();
    await waitState(page, id, 'running');
    await emit(page, 'session://workspace-terminal', {
      id,
      kind: 'output',
      shell_id: 'sh-1',
      output_seq: 3,
      data: bytes('again'),
    });
    await emit(page, 'session://workspace-terminal', {
      id,
      kind: 'output',
      shell_id: 'sh-1',
      output_seq: 4,
      data: bytes('!'),
    });
    assert.equal((await lines(page, id)).trimEnd(), 'kept$ new!');
  });
});
