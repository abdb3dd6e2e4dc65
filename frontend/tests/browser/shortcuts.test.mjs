// The window's keys with real key presses, in and outside the terminals, and the close request
// of the main window, on the stub host.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';
import { DESKTOP_SCRIPT } from './project_stub.mjs';

const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };

// Keys a focused terminal turns into input, with the bytes they give.
const TERMINAL_KEYS = [
  ['Control+t', [0x14]],
  ['Control+w', [0x17]],
  ['Control+\\', [0x1c]],
  ['Control+3', [0x1b]],
  ['Control+4', [0x1c]],
  ['Control+5', [0x1d]],
  ['Control+6', [0x1e]],
  ['Control+7', [0x1f]],
  ['Control+8', [0x7f]],
  ['Escape', [0x1b]],
  ['Control+g', [0x07]],
];

const SESSION_TEXTAREA = '#terminals .term-pane.active .xterm-helper-textarea';
const PROJECT_TEXTAREA = '.embedded-shell-pane.active .xterm-helper-textarea';

describe('window keys and the close request on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function open({ storage = {}, script = '' } = {}) {
    const page = await harness.openPage({
      storage: { ...english, ...storage },
      script: DESKTOP_SCRIPT + script,
    });
    await harness.load(page);
    return page;
  }

  const calls = (page, cmd) =>
    page.evaluate((cmd) => __quillmoxStub.callsOf(cmd).map((c) => c.args), cmd);
  const shownOverlays = (page) =>
    page.evaluate(() => [...document.querySelectorAll('.overlay.show')].map((o) => o.id));
  const layout = (page) => page.evaluate(() => __quillmoxTest.layout());
  const tabIds = (page) => page.evaluate(() => __quillmoxTest.tabs().map((t) => t.id));
  const menuOpen = (page) => page.evaluate(() => Boolean(document.querySelector('.ctxmenu.show')));

  // Nine tabs: a relay tab first (with its project terminal running), then eight local shells.
  async function nineTabs(page) {
    const relay = await page.evaluate(async () => {
      const id = await __quillmoxTest.launchSession('claude', '/work/proj', 'wss://relay.example');
      __quillmoxTest.closeAllOverlays();
      return id;
    });
    for (let i = 0; i < 8; i += 1)
      await page.evaluate(() => __quillmoxTest.launchSession('shell', '/work/local', null));
    return { relay, ids: await tabIds(page) };
  }

  async function showProjectTerminal(page, relay) {
    await page.evaluate((id) => {
      __quillmoxTest.selectTab(id);
      __quillmoxTest.setSidePanelMode(id, 'shell');
      document.getElementById('workspace-panel').classList.add('open', 'shell-mode');
    }, relay);
    await page.waitForFunction(() => __quillmoxTest.projectTerminals()[0]?.state === 'running');
  }

  const places = [
    {
      name: 'a session terminal',
      cmd: 'write_session',
      focus: (page) => page.locator(SESSION_TEXTAREA).focus(),
      sent: async (page, id) =>
        (await calls(page, 'write_session'))
          .filter((a) => a.id === id)
          .map((a) => [...a.data].map((c) => c.charCodeAt(0))),
      target: (page, { ids }) => ids[1],
      before: (page, { ids }) => page.evaluate((id) => __quillmoxTest.selectTab(id), ids[1]),
    },
    {
      name: 'a project terminal',
      cmd: 'write_workspace_terminal',
      focus: (page) => page.locator(PROJECT_TEXTAREA).focus(),
      sent: async (page, id) =>
        (await calls(page, 'write_workspace_terminal'))
          .filter((a) => a.id === id)
          .map((a) => a.data),
      target: (page, { relay }) => relay,
      before: (page, { relay }) => showProjectTerminal(page, relay),
    },
  ];

  for (const place of places) {
    test(`the key table with the focus in ${place.name}`, async () => {
      const page = await open();
      const setup = await nineTabs(page);
      await place.before(page, setup);
      const id = place.target(page, setup);
      const activeBefore = (await layout(page)).activeTabId;
      await page
        .locator('#terminals .term-pane.active')
        .click({ button: 'right', position: { x: 40, y: 40 } });
      assert.equal(await menuOpen(page), true);
      await place.focus(page);
      const expected = [];
      for (const [key, bytes] of TERMINAL_KEYS) {
        await page.keyboard.press(key);
        expected.push(bytes);
        await page.waitForFunction(
          ([cmd, id, n]) => __quillmoxStub.callsOf(cmd).filter((c) => c.args.id === id).length >= n,
          [place.cmd, id, expected.length],
        );
        assert.deepEqual(await place.sent(page, id), expected, key);
      }
      assert.deepEqual(await shownOverlays(page), []);
      assert.equal(await menuOpen(page), true, 'Escape went to the terminal; the menu stays');
      const after = await layout(page);
      assert.equal(after.activeTabId, activeBefore);
      assert.equal(after.splitView, false);
      assert.equal((await tabIds(page)).length, 9);

      // Ctrl+1, 2 and 9 give no input: the page selects the tab and focuses its terminal.
      for (const [key, index] of [
        ['Control+9', 8],
        ['Control+2', 1],
        ['Control+1', 0],
      ]) {
        await place.before(page, setup);
        await place.focus(page);
        await page.keyboard.press(key);
        assert.equal((await layout(page)).activeTabId, setup.ids[index], key);
        // The relay tab comes back in its shell mode, where its project terminal takes the focus.
        const focused =
          key === 'Control+1' && place.cmd === 'write_workspace_terminal'
            ? PROJECT_TEXTAREA
            : SESSION_TEXTAREA;
        await page.waitForFunction((selector) => document.activeElement.matches(selector), focused);
      }
      assert.equal((await place.sent(page, id)).length, expected.length);
    });
  }

  test('with the focus on a button the keys are page actions', async () => {
    const page = await open();
    const ids = [];
    for (let i = 0; i < 3; i += 1)
      ids.push(await page.evaluate(() => __quillmoxTest.launchSession('shell', '/p', null)));
    const focusButton = () => page.locator('#btn-theme').focus();
    const cases = [
      ['Control+3', async () => assert.equal((await layout(page)).activeTabId, ids[2])],
      ['Control+1', async () => assert.equal((await layout(page)).activeTabId, ids[0])],
      ['Control+4', async () => assert.equal((await layout(page)).activeTabId, ids[0])],
      ['Control+\\', async () => assert.equal((await layout(page)).splitView, true)],
      [
        'Control+,',
        () =>
          page.waitForFunction(() =>
            document.getElementById('ov-settings').classList.contains('show'),
          ),
      ],
      [
        'Control+/',
        async () => {
          assert.deepEqual(await shownOverlays(page), ['ov-shortcuts']);
          assert.deepEqual(
            await page.$$eval('#sc-list .sc-row', (rows) =>
              rows.map((r) => [
                r.querySelector('kbd.sc-keys').textContent,
                r.querySelector('span.sc-desc').textContent,
              ]),
            ),
            [
              ['Ctrl + T', 'New session'],
              ['Ctrl + W', 'Close current tab'],
              ['Ctrl + 1…9', 'Switch to the Nth tab'],
              ['Ctrl + \\', 'Toggle split view'],
              ['Ctrl + ,', 'Open settings'],
              ['Ctrl + /', 'Show this shortcut list'],
              ['Ctrl + G', 'Toggle Remote/App work mode'],
              ['Esc', 'Close dialog / menu'],
            ],
          );
        },
      ],
      ['Escape', async () => assert.deepEqual(await shownOverlays(page), [])],
      ['Control+Shift+T', async () => assert.deepEqual(await shownOverlays(page), [])],
      [
        'Control+t',
        async () =>
          page.waitForFunction(() => document.getElementById('ov-new').classList.contains('show')),
      ],
    ];
    for (const [key, check] of cases) {
      await focusButton();
      await page.keyboard.press(key);
      await check();
    }
    // Ctrl+T in the project field opens the dialog afresh: what was typed is gone.
    await page.fill('#proj-input', '/typed/path');
    await page.keyboard.press('Control+t');
    await page.waitForFunction(() => document.getElementById('proj-input').value === '');
    await page.keyboard.press('Escape');
    // Ctrl+W asks before closing a running tab; Cancel keeps it.
    await focusButton();
    await page.keyboard.press('Control+w');
    await page.waitForFunction(() =>
      document.getElementById('ov-confirm').classList.contains('show'),
    );
    await page.click('#confirm-cancel');
    assert.equal((await tabIds(page)).length, 3);
  });

  test('Ctrl+T with 24 tabs shows the tab-limit alert and opens nothing', async () => {
    const page = await open();
    for (let i = 0; i < 24; i += 1)
      await page.evaluate(() => __quillmoxTest.launchSession('shell', '/p', null));
    await page.locator('#btn-theme').focus();
    await page.keyboard.press('Control+t');
    await page.waitForFunction(() => __quillmoxStub.callsOf('plugin:dialog|message').length === 1);
    assert.deepEqual(await calls(page, 'plugin:dialog|message'), [
      { message: 'You can open up to 24 tabs at once. Close a tab before creating another.' },
    ]);
    assert.deepEqual(await shownOverlays(page), []);
  });

  const closeRequest = (page) =>
    page.evaluate(() => __quillmoxStub.emit('window://close-requested', null));
  const windowOps = (page) =>
    page.evaluate(() =>
      __quillmoxStub.calls
        .filter((c) => c.cmd.startsWith('plugin:window|'))
        .map((c) => [c.cmd, c.args.label]),
    );
  const quietly = (page) =>
    page.waitForFunction(() => new Promise((resolve) => setTimeout(() => resolve(true), 50)));

  const closeCases = [
    {
      name: '"1" hides even with nothing running',
      storage: { 'quillmox.minimizeToTray': '1' },
      run: async (page) => {
        await closeRequest(page);
        await page.waitForFunction(() => __quillmoxStub.callsOf('plugin:window|hide').length === 1);
        assert.deepEqual(await windowOps(page), [['plugin:window|hide', 'main']]);
      },
    },
    {
      name: 'a tab waiting for pairing asks; Cancel keeps everything',
      run: async (page) => {
        await page.evaluate(async () => {
          await __quillmoxTest.launchSession('claude', '/p', 'wss://relay.example');
          __quillmoxTest.closeAllOverlays();
        });
        await closeRequest(page);
        await page.waitForFunction(() =>
          document.getElementById('ov-confirm').classList.contains('show'),
        );
        assert.deepEqual(
          await page.evaluate(() =>
            ['confirm-title', 'confirm-message', 'confirm-ok', 'confirm-cancel'].map(
              (id) => document.getElementById(id).textContent,
            ),
          ),
          ['Quit QuillMox', 'There are still running sessions. Quit QuillMox?', 'Quit', 'Cancel'],
        );
        assert.match(await page.getAttribute('#confirm-ok', 'class'), /\bdanger\b/);
        await page.click('#confirm-cancel');
        await quietly(page);
        assert.deepEqual(await windowOps(page), []);
        assert.equal((await tabIds(page)).length, 1);
      },
    },
    {
      name: 'every tab exited and one project terminal launching asks; Quit destroys',
      script: `window.__attach = 'hang';`,
      run: async (page) => {
        const id = await page.evaluate(async () => {
          const id = await __quillmoxTest.launchSession('claude', '/p', 'wss://relay.example');
          __quillmoxTest.closeAllOverlays();
          __quillmoxTest.setSidePanelMode(id, 'shell');
          return id;
        });
        await page.waitForFunction(() => window.__attachTimes.length === 1);
        await page.evaluate(
          (id) => __quillmoxStub.emit('session://status', { id, state: 'exited', code: 0 }),
          id,
        );
        await page.waitForFunction(() => __quillmoxTest.tabs()[0].state === 'exited');
        assert.equal(await page.evaluate(() => __quillmoxTest.projectRunningCount()), 1);
        await closeRequest(page);
        await page.waitForFunction(() =>
          document.getElementById('ov-confirm').classList.contains('show'),
        );
        await page.click('#confirm-ok');
        await page.waitForFunction(
          () => __quillmoxStub.callsOf('plugin:window|destroy').length === 1,
        );
        assert.deepEqual(await windowOps(page), [['plugin:window|destroy', 'main']]);
      },
    },
    {
      name: 'only failed launches: no question, the shim destroys the window',
      script: `answers.create_session = () => { throw 'spawn failed'; };`,
      run: async (page) => {
        await page.evaluate(() => __quillmoxTest.launchSession('shell', '/p', null));
        assert.match((await tabIds(page))[0], /^failed-/);
        await closeRequest(page);
        await page.waitForFunction(
          () => __quillmoxStub.callsOf('plugin:window|destroy').length === 1,
        );
        assert.deepEqual(await windowOps(page), [['plugin:window|destroy', 'main']]);
        assert.deepEqual(await shownOverlays(page), []);
      },
    },
    {
      name: 'a failed hide leaves the window as it is',
      storage: { 'quillmox.minimizeToTray': '1' },
      script: `answers['plugin:window|hide'] = () => { throw 'no window'; };`,
      run: async (page) => {
        await closeRequest(page);
        await page.waitForFunction(() => __quillmoxStub.callsOf('plugin:window|hide').length === 1);
        await quietly(page);
        assert.deepEqual(await windowOps(page), [['plugin:window|hide', 'main']]);
        assert.deepEqual(await calls(page, 'plugin:dialog|message'), []);
      },
    },
  ];

  for (const c of closeCases) {
    test(`close request: ${c.name}`, async () => {
      const page = await open({ storage: c.storage, script: c.script });
      await c.run(page);
    });
  }
});
