import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

// A desktop whose configuration, recents and tool status live in the page (window.__desk), so a
// test can read back what the page stored.
const DESK_SCRIPT = `
  window.__desk = {
    config: { default_relay: null, default_tool: null, favorites: [], tools: [], return_to_launcher: true },
    tools: [{ name: 'shell', label: 'Shell' }, { name: 'codex', label: 'Codex' }, { name: 'claude', label: 'Claude Code' }],
    status: [],
    recents: [],
    folder: null,
  };
  const desk = () => window.__desk;
  answers.get_config = () => structuredClone(desk().config);
  answers.save_config = (args) => { desk().config = structuredClone(args.config); return null; };
  answers.list_tools = () => structuredClone(desk().tools);
  answers.cached_tool_status = () => structuredClone(desk().status);
  answers.list_recents = () => structuredClone(desk().recents);
  answers.forget_recent = (args) => { desk().recents = desk().recents.filter((r) => r.id !== args.id); return null; };
  answers['plugin:dialog|open'] = () => desk().folder;
  answers['plugin:dialog|message'] = null;
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: args.opts.relay ? 'relay' : 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state', 'open_url']) answers[name] = null;
  answers.check_relay_compatibility = { status: 'compatible' };
  answers.fetch_android_update_manifest = () => { throw 'offline'; };
`;

const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };

describe(
  'the New session dialog, recents and the landing page on the stub host',
  { skip: skipReason },
  () => {
    let harness;
    before(async () => {
      harness = await startHarness();
    });
    after(() => harness?.stop());

    async function open({ desk = {}, script = '', ...options } = {}) {
      const setup = `Object.assign(window.__desk, ${JSON.stringify(desk)});`;
      const page = await harness.openPage({
        storage: english,
        script: DESK_SCRIPT + setup + script,
        ...options,
      });
      await harness.load(page);
      return page;
    }

    const calls = (page, cmd) =>
      page.evaluate((cmd) => __quillmoxStub.callsOf(cmd).map((c) => c.args), cmd);
    const commands = (page) => page.evaluate(() => __quillmoxStub.calls.map((c) => c.cmd));
    const shown = (page, id) =>
      page.evaluate((id) => document.getElementById(id).classList.contains('show'), id);
    const choices = (page) => page.evaluate(() => __quillmoxTest.newSessionChoices());
    const desk = (page) => page.evaluate(() => structuredClone(window.__desk));
    const chips = (page) =>
      page.$$eval('#tool-chips .chip', (nodes) =>
        nodes.map((n) => ({
          tool: n.dataset.tool,
          text: n.textContent,
          cls: n.className,
          title: n.title,
        })),
      );
    const rows = (page) =>
      page.$$eval('#proj-list .row', (nodes) =>
        nodes.map((n) => ({
          path: n.querySelector('.path').textContent,
          sel: n.classList.contains('sel'),
          star: n.querySelector('.star').textContent,
          on: n.querySelector('.star').classList.contains('on'),
          starTitle: n.querySelector('.star').title,
        })),
      );

    async function openDialog(page, button = '#btn-new') {
      await page.click(button);
      await page.waitForFunction(() =>
        document.getElementById('ov-new').classList.contains('show'),
      );
      // The status refresh started at opening finishes on its own.
      await page.waitForFunction(() => __quillmoxStub.callsOf('cached_tool_status').length > 0);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    }

    test('opening reads the configuration, tools, cached status and recents, in that order, from all three buttons', async () => {
      const page = await open({
        desk: {
          config: {
            default_relay: null,
            default_tool: null,
            favorites: ['/fav'],
            tools: [],
            return_to_launcher: true,
          },
          recents: [
            { id: 'r-1', kind: 'codex', project: '/b', relay: '' },
            { id: 'r-2', kind: 'codex', project: '/fav', relay: 'wss://second.example' },
            { id: 'r-3', kind: 'shell', project: '/b', relay: 'wss://third.example' },
          ],
        },
      });
      const before = (await commands(page)).length;
      await openDialog(page);
      assert.deepEqual((await commands(page)).slice(before), [
        'get_config',
        'list_tools',
        'cached_tool_status',
        'list_recents',
      ]);
      assert.deepEqual(await rows(page), [
        { path: '/fav', sel: true, star: '★', on: true, starTitle: 'Unfavorite' },
        { path: '/b', sel: false, star: '☆', on: false, starTitle: 'Favorite' },
      ]);
      assert.equal(await page.inputValue('#relay-input'), 'wss://second.example');
      assert.equal(
        await page.getAttribute('#relay-input', 'placeholder'),
        'wss://relay.example.com',
      );
      assert.deepEqual(
        (await chips(page)).map((c) => [c.tool, c.text, c.cls]),
        [
          ['shell', 'Shell', 'chip sel'],
          ['codex', 'Codex', 'chip'],
          ['claude', 'Claude Code', 'chip'],
        ],
      );
      // Opening leaves the focus where it was.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-new');
      await page.keyboard.press('Escape');
      for (const button of ['#btn-newtab', '#empty-new']) {
        await openDialog(page, button);
        await page.keyboard.press('Escape');
      }
    });

    test('missing tools: disabled chips that cannot be picked; a missing default moves to the first tool found', async () => {
      const page = await open({
        desk: {
          config: {
            default_relay: 'wss://r.example',
            default_tool: 'codex',
            favorites: ['/p'],
            tools: [],
            return_to_launcher: true,
          },
          status: [
            { name: 'codex', installed: false },
            { name: 'shell', installed: false },
          ],
        },
      });
      await openDialog(page);
      const view = await chips(page);
      assert.deepEqual(
        view.map((c) => c.cls),
        ['chip disabled', 'chip disabled', 'chip sel'],
      );
      assert.equal(
        view[1].title,
        'Not detected on this machine — install it first (see Settings · Tool check for the install guide).',
      );
      assert.equal(view[2].title, '');
      await page.click('#tool-chips .chip[data-tool="codex"]');
      assert.equal((await choices(page)).selectedTool, 'claude');
      await page.click('#btn-launch');
      await page.waitForFunction(() => __quillmoxStub.callsOf('create_session').length === 1);
      assert.equal((await calls(page, 'create_session'))[0].opts.tool, 'claude');
    });

    test('every tool missing: the default stays selected on a disabled chip and Launch uses it', async () => {
      const page = await open({
        desk: {
          config: {
            default_relay: 'wss://r.example',
            default_tool: 'codex',
            favorites: ['/p'],
            tools: [],
            return_to_launcher: true,
          },
          status: ['shell', 'codex', 'claude'].map((name) => ({ name, installed: false })),
        },
      });
      await openDialog(page);
      assert.deepEqual(
        (await chips(page)).map((c) => c.cls),
        ['chip disabled', 'chip sel disabled', 'chip disabled'],
      );
      await page.click('#btn-launch');
      await page.waitForFunction(() => __quillmoxStub.callsOf('create_session').length === 1);
      const [{ opts }] = await calls(page, 'create_session');
      assert.deepEqual([opts.tool, opts.project, opts.relay], ['codex', '/p', 'wss://r.example']);
      assert.equal(await shown(page, 'ov-new'), false);
    });

    test('a star appends to favourites in the saved configuration and the row keeps its place', async () => {
      const config = {
        default_relay: 'wss://keep.example',
        default_tool: 'claude',
        favorites: ['/f1'],
        tools: [{ name: 'x', label: null, cmd: 'x', args: [] }],
        return_to_launcher: false,
      };
      const page = await open({
        desk: {
          config,
          recents: [
            { id: 'r-1', kind: 'shell', project: '/r1', relay: '' },
            { id: 'r-2', kind: 'shell', project: '/r2', relay: '' },
          ],
        },
      });
      await openDialog(page);
      // Settings changed the stored configuration meanwhile: the star reads it again first.
      await page.evaluate(() => {
        window.__desk.config.default_relay = 'wss://changed.example';
      });
      await page.locator('#proj-list .row').nth(1).locator('.star').click();
      await page.waitForFunction(() => __quillmoxStub.callsOf('save_config').length === 1);
      const [saved] = await calls(page, 'save_config');
      assert.deepEqual(saved, {
        config: { ...config, default_relay: 'wss://changed.example', favorites: ['/f1', '/r1'] },
      });
      await page.waitForFunction(
        () => document.querySelectorAll('#proj-list .star.on').length === 2,
      );
      assert.deepEqual(
        (await rows(page)).map((r) => [r.path, r.star, r.sel]),
        [
          ['/f1', '★', true],
          ['/r1', '★', false],
          ['/r2', '☆', false],
        ],
      );
      // The row click never saw the star's click.
      assert.equal((await choices(page)).selectedProject, '/f1');
      await page.locator('#proj-list .row').nth(0).locator('.star').click();
      await page.waitForFunction(() => __quillmoxStub.callsOf('save_config').length === 2);
      assert.deepEqual((await desk(page)).config.favorites, ['/r1']);
      await page.waitForFunction(
        () => document.querySelector('#proj-list .row .star').textContent === '☆',
      );
      assert.deepEqual(
        (await rows(page)).map((r) => r.path),
        ['/f1', '/r1', '/r2'],
      );
    });

    test('removing a project asks, forgets each of its records in order and selects the new first row', async () => {
      const page = await open({
        desk: {
          config: {
            default_relay: null,
            default_tool: null,
            favorites: ['/a', '/b', '/a'],
            tools: [],
            return_to_launcher: true,
          },
          recents: [
            { id: 'r-1', kind: 'shell', project: '/a', relay: 'wss://r.example' },
            { id: 'r-2', kind: 'codex', project: '/c', relay: 'wss://r.example' },
            { id: 'r-3', kind: 'codex', project: '/a', relay: 'wss://r.example' },
            { id: 'r-4', kind: 'codex', project: '/a/', relay: '' },
          ],
        },
      });
      await openDialog(page);
      await page.locator('#proj-list .row').nth(0).locator('.rm').click();
      await page.waitForFunction(() =>
        document.getElementById('ov-confirm').classList.contains('show'),
      );
      assert.equal(await page.textContent('#confirm-title'), 'Remove project');
      assert.equal(await page.textContent('#confirm-message'), 'Remove /a from the list?');
      assert.equal(await page.textContent('#confirm-ok'), 'Delete');
      assert.equal(await page.getAttribute('#confirm-ok', 'class'), 'btn danger');
      await page.click('#confirm-cancel');
      assert.deepEqual(await calls(page, 'save_config'), []);
      assert.equal((await rows(page)).length, 4);
      await page.locator('#proj-list .row').nth(0).locator('.rm').click();
      await page.click('#confirm-ok');
      await page.waitForFunction(() => document.querySelectorAll('#proj-list .row').length === 3);
      assert.deepEqual(await calls(page, 'forget_recent'), [{ id: 'r-1' }, { id: 'r-3' }]);
      const stored = await desk(page);
      assert.deepEqual(stored.config.favorites, ['/b']);
      assert.deepEqual(
        stored.recents.map((r) => r.id),
        ['r-2', 'r-4'],
      );
      assert.deepEqual(
        (await rows(page)).map((r) => [r.path, r.sel]),
        [
          ['/b', true],
          ['/c', false],
          ['/a/', false],
        ],
      );
      assert.equal(await shown(page, 'ov-new'), true);
      // Removing every row leaves the note and a disabled Launch.
      for (let left = 3; left > 0; left -= 1) {
        await page.locator('#proj-list .row').nth(0).locator('.rm').click();
        await page.click('#confirm-ok');
        await page.waitForFunction(
          (n) => document.querySelectorAll('#proj-list .row').length === n,
          left - 1,
        );
      }
      assert.equal(
        await page.textContent('#proj-list .empty-note'),
        'No project directories yet — click Browse… or type a path to add one',
      );
      assert.equal(await page.isDisabled('#btn-launch'), true);
    });

    test('Browse asks for one folder; a cancel changes nothing, a choice fills the path and unmarks the rows', async () => {
      const page = await open({
        desk: {
          config: {
            default_relay: 'wss://r.example',
            default_tool: null,
            favorites: ['/p'],
            tools: [],
            return_to_launcher: true,
          },
        },
      });
      await openDialog(page);
      await page.click('#btn-browse');
      await page.waitForFunction(() => __quillmoxStub.callsOf('plugin:dialog|open').length === 1);
      assert.deepEqual(await calls(page, 'plugin:dialog|open'), [
        { options: { directory: true, multiple: false } },
      ]);
      assert.equal(await page.inputValue('#proj-input'), '');
      assert.equal((await choices(page)).selectedProject, '/p');
      await page.evaluate(() => {
        window.__desk.folder = '/chosen dir';
      });
      await page.click('#btn-browse');
      await page.waitForFunction(
        () => document.getElementById('proj-input').value === '/chosen dir',
      );
      assert.equal((await choices(page)).selectedProject, '/chosen dir');
      assert.deepEqual(
        (await rows(page)).map((r) => r.sel),
        [false],
      );
      assert.deepEqual(
        (await rows(page)).map((r) => r.path),
        ['/p'],
      );
      // Clicking the row again empties the typed path.
      await page.click('#proj-list .row');
      assert.equal(await page.inputValue('#proj-input'), '');
      assert.equal((await choices(page)).selectedProject, '/p');
    });

    test('validation: blank relay, blanks only, and a typed path over the selected row', async () => {
      const page = await open({
        desk: {
          config: {
            default_relay: null,
            default_tool: null,
            favorites: ['/row'],
            tools: [],
            return_to_launcher: true,
          },
        },
      });
      await openDialog(page);
      const state = () =>
        page.evaluate(() => {
          const relay = document.getElementById('relay-input');
          const path = document.getElementById('proj-input');
          return {
            launch: !document.getElementById('btn-launch').disabled,
            relay: [relay.classList.contains('invalid'), relay.title],
            path: [path.classList.contains('invalid'), path.title],
          };
        });
      const cases = [
        ['', '', { launch: false, relay: [true, 'Please enter a Relay URL'], path: [false, ''] }],
        [
          '   ',
          '',
          { launch: false, relay: [true, 'Please enter a Relay URL'], path: [false, ''] },
        ],
        [' wss://r.example ', '', { launch: true, relay: [false, ''], path: [false, ''] }],
        [
          ' wss://r.example ',
          '  /typed  ',
          { launch: true, relay: [false, ''], path: [false, ''] },
        ],
      ];
      for (const [relay, path, expected] of cases) {
        await page.fill('#relay-input', relay);
        await page.fill('#proj-input', path);
        assert.deepEqual(await state(), expected, JSON.stringify([relay, path]));
      }
      // Enter launches nothing; the button does, with the typed path and trimmed relay.
      await page.press('#proj-input', 'Enter');
      await page.press('#relay-input', 'Enter');
      assert.deepEqual(await calls(page, 'create_session'), []);
      await page.click('#btn-launch');
      await page.waitForFunction(() => __quillmoxStub.callsOf('create_session').length === 1);
      const [{ opts }] = await calls(page, 'create_session');
      assert.deepEqual(
        { tool: opts.tool, project: opts.project, relay: opts.relay },
        { tool: 'shell', project: '/typed', relay: 'wss://r.example' },
      );
      assert.deepEqual(await calls(page, 'check_relay_compatibility'), [
        { relayUrl: 'wss://r.example' },
      ]);
      assert.ok(
        Number.isInteger(opts.rows) &&
          opts.rows > 0 &&
          Number.isInteger(opts.cols) &&
          opts.cols > 0,
      );
      assert.match(opts.id, /^s-\d+-\d+$/);
    });

    test('no project at all: the path is marked missing until one is typed', async () => {
      const page = await open({
        desk: {
          config: {
            default_relay: 'wss://r.example',
            default_tool: null,
            favorites: [],
            tools: [],
            return_to_launcher: true,
          },
        },
      });
      await openDialog(page);
      assert.equal(
        await page.textContent('#proj-list .empty-note'),
        'No project directories yet — click Browse… or type a path to add one',
      );
      assert.equal(
        await page.getAttribute('#proj-input', 'title'),
        'Please select or enter a project directory',
      );
      assert.equal(await page.isDisabled('#btn-launch'), true);
      await page.fill('#proj-input', '/new');
      assert.equal(await page.isDisabled('#btn-launch'), false);
    });

    test('the row menu copies the path or fills it into the field', async () => {
      const page = await open({
        desk: {
          config: {
            default_relay: 'wss://r.example',
            default_tool: null,
            favorites: ['/a', '/b'],
            tools: [],
            return_to_launcher: true,
          },
        },
      });
      await page
        .context()
        .grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
      await openDialog(page);
      await page.locator('#proj-list .row').nth(1).click({ button: 'right' });
      assert.deepEqual(
        await page.$$eval('.ctxmenu .ci', (items) =>
          items.map((i) => `${i.firstChild.dataset.glyph} ${i.textContent}`),
        ),
        ['⧉ Copy', '↳ Fill path'],
      );
      await page.locator('.ctxmenu .ci').nth(0).click();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '/b');
      await page.locator('#proj-list .row').nth(1).click({ button: 'right' });
      await page.locator('.ctxmenu .ci').nth(1).click();
      assert.equal(await page.inputValue('#proj-input'), '/b');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'proj-input');
      assert.equal((await choices(page)).selectedProject, '/a');
    });

    test('failing reads keep the dialog closed', async () => {
      for (const failing of ['get_config', 'list_tools', 'list_recents']) {
        const page = await open({ script: `answers.${failing} = () => { throw 'broken'; };` });
        await page.click('#btn-new');
        await page.waitForFunction((cmd) => __quillmoxStub.callsOf(cmd).length === 1, failing);
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
        assert.equal(await shown(page, 'ov-new'), false, failing);
        await page.context().close();
      }
    });

    test('with 24 tabs the limit alert is sent in English and no dialog opens', async () => {
      const page = await open();
      await page.evaluate(async () => {
        for (let i = 0; i < 24; i += 1) await __quillmoxTest.launchSession('shell', `/p${i}`, null);
      });
      const before = (await commands(page)).length;
      await page.click('#btn-new');
      await page.waitForFunction(
        () => __quillmoxStub.callsOf('plugin:dialog|message').length === 1,
      );
      assert.deepEqual(await calls(page, 'plugin:dialog|message'), [
        { message: 'You can open up to 24 tabs at once. Close a tab before creating another.' },
      ]);
      assert.deepEqual((await commands(page)).slice(before), ['plugin:dialog|message']);
      assert.equal(await shown(page, 'ov-new'), false);
    });

    test('Check tools opens Settings on the Tool check tab', async () => {
      const page = await open({
        script: "answers.detect_tools = []; answers['plugin:autostart|is_enabled'] = false;",
      });
      await openDialog(page);
      await page.click('#ns-tool-check');
      await page.waitForFunction(() =>
        document.getElementById('ov-settings').classList.contains('show'),
      );
      assert.equal(await shown(page, 'ov-new'), false);
      assert.deepEqual(
        await page.$$eval('#ov-settings .active', (nodes) => nodes.map((n) => n.dataset.group)),
        ['detect', 'detect'],
      );
    });

    test('recent sessions: labels, a click launches the record, ✕ forgets without asking', async () => {
      const page = await open({
        desk: {
          recents: [
            { id: 'r-1', kind: 'codex', project: '/work/a', relay: 'wss://r.example' },
            { id: 'r-2', kind: 'shell', project: '/work/b', relay: '' },
          ],
        },
      });
      assert.equal(await page.textContent('#empty-recent-btn'), 'Recent sessions');
      await page.click('#empty-recent-btn');
      await page.waitForFunction(() =>
        document.getElementById('ov-recent').classList.contains('show'),
      );
      const labels = await page.$$eval('#empty-recent .rc', (nodes) =>
        nodes.map((n) => [n.querySelector('.rc-label').textContent, n.title]),
      );
      assert.deepEqual(labels, [
        ['codex · /work/a · wss://r.example', 'codex · /work/a · wss://r.example'],
        ['shell · /work/b', 'shell · /work/b'],
      ]);
      assert.equal(await page.isHidden('#recent-empty'), true);
      assert.equal(await page.getAttribute('#empty-recent .rcx', 'title'), 'Delete');
      await page.locator('#empty-recent .rc').nth(1).click();
      await page.waitForFunction(() => __quillmoxStub.callsOf('create_session').length === 1);
      const [{ opts }] = await calls(page, 'create_session');
      assert.deepEqual([opts.tool, opts.project, opts.relay], ['shell', '/work/b', null]);
      assert.equal(await shown(page, 'ov-recent'), false);
      await page.evaluate(() => window.__desk.recents.splice(1, 1));
      await page.evaluate(() => document.getElementById('empty-recent-btn').click());
      await page.waitForFunction(() =>
        document.getElementById('ov-recent').classList.contains('show'),
      );
      await page.locator('#empty-recent .rcx').click();
      await page.waitForFunction(() => document.querySelectorAll('#empty-recent .rc').length === 0);
      assert.deepEqual(await calls(page, 'forget_recent'), [{ id: 'r-1' }]);
      assert.equal(await page.isVisible('#recent-empty'), true);
      assert.equal(await page.textContent('#recent-empty'), 'No recent sessions yet');
      assert.equal(await shown(page, 'ov-confirm'), false);
      assert.equal((await calls(page, 'create_session')).length, 1);
    });

    test('recent sessions: a failing list opens with the note', async () => {
      const page = await open({
        script: "answers.list_recents = () => { throw 'failed to parse recent.json'; };",
      });
      await page.click('#empty-recent-btn');
      await page.waitForFunction(() =>
        document.getElementById('ov-recent').classList.contains('show'),
      );
      assert.equal(await page.isVisible('#recent-empty'), true);
    });
  },
);

describe('the landing page on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function landing(manifest) {
    const answer = typeof manifest === 'function' ? manifest : () => manifest;
    const page = await harness.openPage({
      storage: english,
      script: `answers.fetch_android_update_manifest = ${answer.toString()}; answers.open_url = null;`,
    });
    await harness.load(page);
    return page;
  }

  const android = (page) =>
    page.evaluate(() => {
      const label = document.getElementById('lp-android-version');
      const button = document.getElementById('lp-android-download');
      return {
        text: label.textContent,
        version: label.dataset.version,
        url: button.dataset.url,
        qr: document.getElementById('lp-android-qr').src,
      };
    });

  test('a trimmed manifest gives the new version and link, kept through a language switch', async () => {
    const page = await landing(() =>
      JSON.stringify({
        latest_version_name: ' 1.2.3 ',
        apk: { url: ' https://dl.example/app.apk ' },
      }),
    );
    await page.waitForFunction(
      () => document.getElementById('lp-android-version').dataset.version === '1.2.3',
    );
    const view = await android(page);
    assert.equal(view.text, 'Android APK v1.2.3');
    assert.equal(view.url, 'https://dl.example/app.apk');
    assert.ok(
      view.qr.endsWith(`&data=${encodeURIComponent('https://dl.example/app.apk')}`),
      view.qr,
    );
    assert.equal(await page.getAttribute('#lp-android-download', 'title'), 'Android APK v1.2.3');
    await page.evaluate(() => __quillmoxTest.setLanguage('zh'));
    assert.equal((await android(page)).text, 'Android APK v1.2.3');
    await page.click('#lp-android-download');
    await page.waitForFunction(() => __quillmoxStub.callsOf('open_url').length === 1);
    assert.deepEqual(
      await page.evaluate(() => __quillmoxStub.callsOf('open_url').map((c) => c.args)),
      [{ url: 'https://dl.example/app.apk' }],
    );
  });

  test('an http link keeps the bundled release; the footer links open their addresses', async () => {
    const page = await landing(() =>
      JSON.stringify({ latest_version_name: '9.9.9', apk: { url: 'http://dl.example/app.apk' } }),
    );
    await page.waitForFunction(
      () => __quillmoxStub.callsOf('fetch_android_update_manifest').length === 1,
    );
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    const view = await android(page);
    assert.equal(view.text, 'Android APK v0.1.7');
    assert.equal(view.version, '0.1.7');
    assert.match(view.url, /^https:\/\/[^/]+\/.+\.apk$/);
    await page.click('.lp-foot-link >> nth=0');
    await page.click('.lp-foot-star');
    const opened = await page.evaluate(() =>
      __quillmoxStub.callsOf('open_url').map((c) => c.args.url),
    );
    assert.equal(opened.length, 2);
    assert.match(opened[0], /^https:\/\/[^/]+\/$/);
    assert.match(opened[1], /^https:\/\//);
    assert.equal(await page.textContent('.lp-foot-link >> nth=0'), new URL(opened[0]).host);
    // A link whose address is removed opens nothing.
    await page.evaluate(() => document.querySelector('.lp-foot-star').removeAttribute('data-url'));
    await page.click('.lp-foot-star');
    assert.equal((await page.evaluate(() => __quillmoxStub.callsOf('open_url'))).length, 2);
  });

  test('a manifest that is not JSON logs the warning and keeps the fallback', async () => {
    const page = await landing(() => 'not json {');
    await page.waitForFunction(
      () => __quillmoxStub.callsOf('fetch_android_update_manifest').length === 1,
    );
    const warning = 'warning: Unable to refresh Android download metadata; using bundled fallback.';
    for (let i = 0; i < 50 && !page.qmx.consoleLines.some((l) => l.startsWith(warning)); i += 1) {
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 20)));
    }
    assert.ok(
      page.qmx.consoleLines.some((l) => l.startsWith(warning)),
      page.qmx.consoleLines.join('\n'),
    );
    assert.equal((await android(page)).text, 'Android APK v0.1.7');
  });

  test('a narrow window shows the feature cards in one column and the title at 21 px', async () => {
    const page = await harness.openPage({
      storage: english,
      viewport: { width: 600, height: 700 },
    });
    await harness.load(page);
    const layout = await page.evaluate(() => ({
      columns: getComputedStyle(document.querySelector('.lp-ft-grid')).gridTemplateColumns.split(
        ' ',
      ).length,
      title: getComputedStyle(document.querySelector('.lp-title')).fontSize,
    }));
    assert.deepEqual(layout, { columns: 1, title: '21px' });
    await page.setViewportSize({ width: 900, height: 700 });
    assert.equal(
      await page.evaluate(
        () =>
          getComputedStyle(document.querySelector('.lp-ft-grid')).gridTemplateColumns.split(' ')
            .length,
      ),
      3,
    );
  });
});
