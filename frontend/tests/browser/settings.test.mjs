import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

const TOOLS = [
  { name: 'shell', label: 'Shell', kind: 'builtin' },
  { name: 'codex', label: 'Codex', kind: 'builtin' },
  { name: 'gemini', label: 'Gemini', kind: 'builtin' },
  { name: 'mine', label: 'mine', kind: 'custom' },
];
const DETECTED = [
  {
    name: 'shell',
    label: 'Shell',
    kind: 'builtin',
    program: '/bin/sh',
    installed: true,
    version: null,
  },
  {
    name: 'codex',
    label: 'Codex',
    kind: 'builtin',
    program: 'codex',
    installed: true,
    version: 'codex 1.2.3',
  },
  {
    name: 'gemini',
    label: 'Gemini',
    kind: 'builtin',
    program: 'gemini',
    installed: false,
    version: null,
  },
  {
    name: 'mine',
    label: 'mine',
    kind: 'custom',
    program: 'my-tool',
    installed: false,
    version: null,
  },
];

// The configuration lives in the page (window.__desk); detect_tools answers when the test says so
// unless __desk.detect holds a list.
const DESK_SCRIPT = `
  window.__desk = {
    config: { default_relay: 'wss://old.example', default_tool: null, favorites: ['/fav/a', '/fav/b'],
      tools: [{ name: 'mine', label: null, cmd: 'my-tool', args: ['-x', 'y'] }], return_to_launcher: true },
    tools: ${JSON.stringify(TOOLS)},
    status: [],
    detect: ${JSON.stringify(DETECTED)},
    autostart: false,
  };
  const desk = () => window.__desk;
  answers.get_config = () => structuredClone(desk().config);
  answers.save_config = (args) => { desk().config = structuredClone(args.config); return null; };
  answers.list_tools = () => structuredClone(desk().tools);
  answers.cached_tool_status = () => structuredClone(desk().status);
  answers.detect_tools = () => desk().detect
    ? structuredClone(desk().detect)
    : new Promise((resolve, reject) => (window.__detections ??= []).push({ resolve, reject }));
  answers['plugin:autostart|is_enabled'] = () => { if (desk().autostart === 'fail') throw 'no autostart'; return desk().autostart; };
  answers['plugin:autostart|enable'] = () => { desk().autostart = true; return null; };
  answers['plugin:autostart|disable'] = () => { desk().autostart = false; return null; };
  answers['plugin:dialog|message'] = null;
  answers.open_url = null;
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state']) answers[name] = null;
`;

const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };

describe('Settings on the stub host', { skip: skipReason }, () => {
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
  const count = (page, cmd) => page.evaluate((cmd) => __quillmoxStub.callsOf(cmd).length, cmd);
  const desk = (page) => page.evaluate(() => structuredClone(window.__desk));
  const stored = (page, key) => page.evaluate((key) => localStorage.getItem(key), key);

  async function openSettings(page) {
    await page.evaluate(() => __quillmoxTest.openSettings());
    assert.equal(
      await page.evaluate(() => document.getElementById('ov-settings').classList.contains('show')),
      true,
    );
  }

  async function tab(page, group) {
    await page.click(`#set-tabs .set-tab[data-group="${group}"]`);
  }

  test('a language switch in the open Settings reaches the lists: empty notes and delete marks', async () => {
    const page = await open({ desk: { config: { favorites: ['/p/one'], tools: [] } } });
    await openSettings(page);
    await tab(page, 'appearance');
    const lists = () =>
      page.evaluate(() => ({
        tools: document.querySelector('#set-tools .empty-note').textContent,
        mark: document.querySelector('#set-favorites .rm').title,
      }));
    assert.deepEqual(await lists(), { tools: 'No custom tools yet', mark: 'Delete' });
    await page.selectOption('#set-lang', 'zh');
    assert.deepEqual(await lists(), { tools: '暂无自定义工具', mark: '删除' });
  });

  test('opening fills every control from the configuration, the preferences and start at login', async () => {
    const page = await open({
      storage: {
        ...english,
        'quillmox.fontSize': '15',
        'quillmox.minimizeToTray': '1',
        'quillmox.theme': 'light',
      },
      desk: { autostart: true, status: [{ name: 'gemini', installed: false }] },
    });
    await page.click('#btn-settings');
    await page.waitForFunction(() =>
      document.getElementById('ov-settings').classList.contains('show'),
    );
    const controls = await page.evaluate(() => {
      const value = (id) => document.getElementById(id).value;
      const checked = (id) => document.getElementById(id).checked;
      return {
        tool: value('set-default-tool'),
        relay: value('set-default-relay'),
        placeholder: document.getElementById('set-default-relay').placeholder,
        ret: checked('set-return'),
        font: [value('set-fontsize'), document.getElementById('set-fontsize').selectedIndex],
        lang: value('set-lang'),
        theme: value('set-theme'),
        tray: checked('set-tray'),
        autostart: checked('set-autostart'),
        active: [...document.querySelectorAll('#ov-settings .active')].map((n) => n.dataset.group),
      };
    });
    assert.deepEqual(controls, {
      tool: 'shell',
      relay: 'wss://old.example',
      placeholder: 'wss://relay.example.com',
      ret: true,
      font: ['', -1],
      lang: 'en',
      theme: 'light',
      tray: true,
      autostart: true,
      active: ['general', 'general'],
    });
    await page.waitForFunction(
      () => document.querySelector('#set-default-tool option[value="gemini"]').disabled,
    );
    assert.deepEqual(
      await page.$$eval('#set-default-tool option', (options) =>
        options.map((o) => [o.value, o.textContent, o.disabled]),
      ),
      [
        ['shell', 'Shell', false],
        ['codex', 'Codex', false],
        ['gemini', 'Gemini · Not found', true],
        ['mine', 'mine', false],
      ],
    );
    await tab(page, 'tools');
    assert.deepEqual(
      await page.$$eval('#set-tools .ti', (rows) =>
        rows.map((r) => [...r.children].map((c) => [c.className, c.textContent])),
      ),
      [
        [
          ['nm', 'mine'],
          ['meta', 'cmd=my-tool  args=-x y'],
          ['rm', '✕'],
        ],
      ],
    );
    assert.deepEqual(
      await page.$$eval('#set-favorites .ti', (rows) =>
        rows.map((r) => [...r.children].map((c) => c.textContent)),
      ),
      [
        ['★', '/fav/a', '✕'],
        ['★', '/fav/b', '✕'],
      ],
    );
    assert.deepEqual(
      await page.$$eval('#ov-settings .active', (nodes) => nodes.map((n) => n.dataset.group)),
      ['tools', 'tools'],
    );
  });

  test('every control saves exactly its change; the preferences go to local storage', async () => {
    const page = await open();
    await openSettings(page);
    const config = (await desk(page)).config;
    const saves = async (n) => {
      await page.waitForFunction((n) => __quillmoxStub.callsOf('save_config').length === n, n);
      return (await calls(page, 'save_config'))[n - 1];
    };
    await page.selectOption('#set-default-tool', 'codex');
    assert.deepEqual(await saves(1), { config: { ...config, default_tool: 'codex' } });
    await page.fill('#set-default-relay', '  wss://new.example  ');
    await page.press('#set-default-relay', 'Enter');
    assert.deepEqual(await saves(2), {
      config: { ...config, default_tool: 'codex', default_relay: 'wss://new.example' },
    });
    await page.fill('#set-default-relay', '   ');
    await page.press('#set-default-relay', 'Tab');
    assert.deepEqual(await saves(3), {
      config: { ...config, default_tool: 'codex', default_relay: null },
    });
    await page.uncheck('#set-return');
    assert.deepEqual(await saves(4), {
      config: { ...config, default_tool: 'codex', default_relay: null, return_to_launcher: false },
    });
    await page.check('#set-tray');
    assert.equal(await stored(page, 'quillmox.minimizeToTray'), '1');
    await page.uncheck('#set-tray');
    assert.equal(await stored(page, 'quillmox.minimizeToTray'), '0');
    await tab(page, 'appearance');
    await page.selectOption('#set-lang', 'zh');
    assert.equal(await stored(page, 'quillmox.lang'), 'zh');
    assert.equal(await page.textContent('#set-tabs .set-tab[data-group="general"]'), '通用');
    await page.selectOption('#set-theme', 'light');
    assert.equal(await stored(page, 'quillmox.theme'), 'light');
    assert.equal(await page.evaluate(() => document.body.dataset.theme), 'light');
    await page.selectOption('#set-fontsize', '16');
    assert.equal(await stored(page, 'quillmox.fontSize'), '16');
    assert.equal(await count(page, 'save_config'), 4);
  });

  test('start at login: the decision from the box and the current state; the box keeps what the user gave it', async () => {
    const cases = [
      [true, true, []],
      [true, false, ['plugin:autostart|enable']],
      [true, 'fail', []],
      [false, true, ['plugin:autostart|disable']],
      [false, false, []],
      [false, 'fail', []],
    ];
    for (const [box, enabled, expected] of cases) {
      const page = await open({ desk: { autostart: box ? false : true } });
      await page.evaluate(() => {
        window.__desk.autostart = window.__desk.autostart === true;
      });
      await openSettings(page);
      await page.evaluate(
        ([box, enabled]) => {
          const element = document.getElementById('set-autostart');
          element.checked = !box;
          window.__desk.autostart = enabled;
          __quillmoxStub.calls.length = 0;
          element.click();
        },
        [box, enabled],
      );
      await page.waitForFunction(
        () => __quillmoxStub.callsOf('plugin:autostart|is_enabled').length === 1,
      );
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 30)));
      const sent = (await page.evaluate(() => __quillmoxStub.calls.map((c) => c.cmd))).filter((c) =>
        /enable$|disable$/.test(c),
      );
      assert.deepEqual(sent, expected, JSON.stringify([box, enabled]));
      assert.equal(await page.isChecked('#set-autostart'), box);
      await page.context().close();
    }
  });

  test('a failing start-at-login read shows the box off; a failing configuration keeps Settings closed', async () => {
    const page = await open({ desk: { autostart: 'fail' } });
    await page.evaluate(() => {
      document.getElementById('set-autostart').checked = true;
    });
    await openSettings(page);
    assert.equal(await page.isChecked('#set-autostart'), false);
    const broken = await open({
      script: "answers.list_tools = () => { throw 'failed to read config.json'; };",
    });
    await broken.evaluate(() => __quillmoxTest.openSettings());
    assert.equal(
      await broken.evaluate(() =>
        document.getElementById('ov-settings').classList.contains('show'),
      ),
      false,
    );
  });

  test('adding a tool: the alerts, the duplicate, then the stored tool with its split arguments', async () => {
    const page = await open();
    await openSettings(page);
    await tab(page, 'tools');
    const add = async (name, cmd, args) => {
      await page.fill('#set-tool-name', name);
      await page.fill('#set-tool-cmd', cmd);
      await page.fill('#set-tool-args', args);
      await page.click('#btn-add-tool');
    };
    const alerts = () => calls(page, 'plugin:dialog|message');
    await add('  ', 'x', '');
    await add('gem', '  ', '');
    await add('Gem', 'gem', '');
    await add('-x', 'gem', '');
    await add('mine', 'other', '');
    await page.waitForFunction(() => __quillmoxStub.callsOf('plugin:dialog|message').length === 5);
    assert.deepEqual(
      (await alerts()).map((a) => a.message),
      [
        'A tool needs a name (lowercase letters/digits) and a command.',
        'A tool needs a name (lowercase letters/digits) and a command.',
        'Name must start with a lowercase letter or digit and contain only a-z 0-9 . _ -.',
        'Name must start with a lowercase letter or digit and contain only a-z 0-9 . _ -.',
        'A tool named mine already exists.',
      ],
    );
    assert.equal(await page.inputValue('#set-tool-cmd'), 'other');
    assert.equal(await count(page, 'save_config'), 0);
    const before = (await desk(page)).config;
    await add(' my.tool_2-x ', ' gem ', '  -a   b ');
    await page.waitForFunction(() => document.querySelectorAll('#set-tools .ti').length === 2);
    assert.deepEqual(await calls(page, 'save_config'), [
      {
        config: {
          ...before,
          tools: [...before.tools, { name: 'my.tool_2-x', cmd: 'gem', args: ['-a', 'b'] }],
        },
      },
    ]);
    assert.deepEqual(
      await page.evaluate(() =>
        ['set-tool-name', 'set-tool-cmd', 'set-tool-args'].map(
          (id) => document.getElementById(id).value,
        ),
      ),
      ['', '', ''],
    );
    // A name of a built-in tool is accepted.
    await tab(page, 'tools');
    await add('codex', 'codex2', '');
    await page.waitForFunction(() => document.querySelectorAll('#set-tools .ti').length === 3);
    assert.deepEqual(
      (await desk(page)).config.tools.map((t) => t.name),
      ['mine', 'my.tool_2-x', 'codex'],
    );
  });

  test('removing a custom tool asks nothing; removing a favourite asks first', async () => {
    const page = await open();
    await openSettings(page);
    await tab(page, 'tools');
    await page.click('#set-tools .ti .rm');
    await page.waitForFunction(() => __quillmoxStub.callsOf('save_config').length === 1);
    assert.equal(
      await page.evaluate(() => document.getElementById('ov-confirm').classList.contains('show')),
      false,
    );
    assert.deepEqual((await desk(page)).config.tools, []);
    await page.waitForFunction(
      () => document.querySelector('#set-tools .empty-note')?.textContent === 'No custom tools yet',
    );
    await tab(page, 'tools');
    await page.locator('#set-favorites .ti .rm').nth(1).click();
    await page.waitForFunction(() =>
      document.getElementById('ov-confirm').classList.contains('show'),
    );
    assert.deepEqual(
      [
        await page.textContent('#confirm-title'),
        await page.textContent('#confirm-message'),
        await page.textContent('#confirm-ok'),
      ],
      ['Remove favorite', 'Remove /fav/b from favorites?', 'Delete'],
    );
    assert.equal(await page.getAttribute('#confirm-ok', 'class'), 'btn danger');
    await page.click('#confirm-cancel');
    assert.equal(await count(page, 'save_config'), 1);
    await page.locator('#set-favorites .ti .rm').nth(1).click();
    await page.click('#confirm-ok');
    await page.waitForFunction(() => __quillmoxStub.callsOf('save_config').length === 2);
    assert.deepEqual((await desk(page)).config.favorites, ['/fav/a']);
    await page.waitForFunction(() => document.querySelectorAll('#set-favorites .ti').length === 1);
  });

  test('a font-size change reaches every terminal and sends their sizes', async () => {
    const page = await open();
    const ids = await page.evaluate(async () => [
      await __quillmoxTest.launchSession('shell', '/a', null),
      await __quillmoxTest.launchSession('shell', '/b', null),
    ]);
    await openSettings(page);
    await page.evaluate(() => {
      __quillmoxStub.calls.length = 0;
    });
    await tab(page, 'appearance');
    await page.selectOption('#set-fontsize', '16');
    const sizes = await page.evaluate(
      (ids) => ids.map((id) => __quillmoxTest.terminalOptionFontSize(id)),
      ids,
    );
    assert.deepEqual(sizes, [16, 16]);
    const resized = await calls(page, 'resize_session');
    assert.ok(
      resized.some((r) => r.id === ids[1]),
      JSON.stringify(resized),
    );
  });

  test('detection: the loading item for at least 2 s, then the rows; a guide link only for built-in tools', async () => {
    const page = await open({ clock: true });
    await page.clock.runFor(1000);
    await openSettings(page);
    await tab(page, 'detect');
    const list = () => page.$eval('#set-detect-list', (list) => list.innerHTML);
    assert.match(await list(), /class="ob-tools-progress"/);
    assert.equal(await page.textContent('#set-detect-list .ob-tools-loading'), 'Detecting…');
    assert.equal(
      await page.locator('#set-detect-list .pair-progress .pair-progress-bar').count(),
      1,
    );
    await page.clock.runFor(1990);
    assert.match(await list(), /class="ob-tools-progress"/);
    await page.clock.runFor(20);
    await page.waitForFunction(
      () => document.querySelectorAll('#set-detect-list .ob-tool').length === 4,
    );
    const rows = await page.$$eval('#set-detect-list > li', (items) =>
      items.map((item) => ({
        cls: item.className,
        main: [...item.querySelector('.ob-tool-main').children].map((c) => [
          c.className,
          c.textContent,
        ]),
        right: [...item.children].slice(1).map((c) => c.outerHTML.replace(/ href="#"/, '')),
      })),
    );
    assert.deepEqual(rows, [
      {
        cls: 'ob-tool ok',
        main: [
          ['ob-tool-name', 'Shell'],
          ['ob-tool-cmd', '/bin/sh'],
        ],
        right: [
          '<span class="ob-tool-badge ok"><span class="ob-tool-check">✓</span><span>Installed</span></span>',
        ],
      },
      {
        cls: 'ob-tool ok',
        main: [
          ['ob-tool-name', 'Codex'],
          ['ob-tool-cmd', 'codex'],
          ['ob-tool-ver', 'codex 1.2.3'],
        ],
        right: [
          '<span class="ob-tool-badge ok"><span class="ob-tool-check">✓</span><span>Installed</span></span>',
        ],
      },
      {
        cls: 'ob-tool missing',
        main: [
          ['ob-tool-name', 'Gemini'],
          ['ob-tool-cmd', 'gemini'],
        ],
        right: [
          '<div class="ob-tool-right"><span class="ob-tool-badge missing">Not found</span><a class="about-link ob-tool-guide">Install guide →</a></div>',
        ],
      },
      {
        cls: 'ob-tool missing',
        main: [
          ['ob-tool-name', 'mine'],
          ['ob-tool-cmd', 'my-tool'],
        ],
        right: [
          '<div class="ob-tool-right"><span class="ob-tool-badge missing">Not found</span></div>',
        ],
      },
    ]);
    await page.click('#set-detect-list .ob-tool-guide');
    const [{ url }] = await calls(page, 'open_url');
    assert.match(url, /^https:\/\/[^/]+\/docs\/tools\/gemini$/);
    assert.deepEqual(await page.evaluate(() => __quillmoxTest.installedTools()), {
      shell: true,
      codex: true,
      gemini: false,
      mine: false,
    });
    assert.deepEqual(
      await page.$$eval('#set-default-tool option', (options) =>
        options.filter((o) => o.disabled).map((o) => o.textContent),
      ),
      ['Gemini · Not found', 'mine · Not found'],
    );
  });

  test('a failed detection keeps the loading item; of two re-detects the one that finishes last wins', async () => {
    const page = await open({ desk: { detect: null } });
    await openSettings(page);
    await page.waitForFunction(() => window.__detections?.length === 1);
    await page.evaluate(() => window.__detections[0].reject('probe failed'));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 2100)));
    assert.equal(await page.locator('#set-detect-list .ob-tools-progress').count(), 1);
    await tab(page, 'detect');
    await page.click('#btn-redetect');
    await page.click('#btn-redetect');
    await page.waitForFunction(() => window.__detections?.length === 3);
    const only = (name) => [
      { name, label: name, kind: 'builtin', program: name, installed: true, version: null },
    ];
    await page.evaluate((list) => window.__detections[2].resolve(list), only('second'));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 2100)));
    await page.waitForFunction(
      () => document.querySelector('#set-detect-list .ob-tool-name')?.textContent === 'second',
    );
    await page.evaluate((list) => window.__detections[1].resolve(list), only('first'));
    await page.waitForFunction(
      () => document.querySelector('#set-detect-list .ob-tool-name')?.textContent === 'first',
    );
    assert.deepEqual(await page.evaluate(() => __quillmoxTest.installedTools()), { first: true });
  });

  test('the Privacy & data buttons open their overlays above Settings', async () => {
    const page = await open();
    await openSettings(page);
    await tab(page, 'data');
    for (const [button, overlay] of [
      ['#btn-open-devices', 'ov-devices'],
      ['#btn-open-diag', 'ov-diag'],
      ['#btn-open-clear', 'ov-clear'],
    ]) {
      await page.click(button);
      assert.equal(
        await page.evaluate(
          (id) => document.getElementById(id).classList.contains('show'),
          overlay,
        ),
        true,
        overlay,
      );
      await page.keyboard.press('Escape');
      assert.equal(
        await page.evaluate(() =>
          document.getElementById('ov-settings').classList.contains('show'),
        ),
        true,
      );
      assert.deepEqual(
        await page.$$eval('#ov-settings .active', (nodes) => nodes.map((n) => n.dataset.group)),
        ['data', 'data'],
      );
    }
    await page.click('#btn-open-about');
    assert.equal(
      await page.evaluate(() => document.getElementById('ov-about').classList.contains('show')),
      true,
    );
  });
});
