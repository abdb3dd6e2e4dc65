import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

const HOSTILE = '<img src=x onerror=window.__pwned=1>';
const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1', 'quillmox.coached': '1' };

// Commands the tests may answer later: window.__later(cmd) gives the waiting calls' resolvers.
const DESK_SCRIPT = `
  window.__waiting = {};
  window.__deferred = (cmd) => (args) =>
    new Promise((resolve, reject) => (window.__waiting[cmd] ??= []).push({ args, resolve, reject }));
  answers.diagnostics = { relay_engine: 'rust', cli_version: '', gui_exe: '/opt/q/${HOSTILE}',
    config_path: '/home/u/.config/quillmox/config.json', recent_path: '/home/u/.quillmox/recent.json' };
  answers.read_log_tail = (args) => 'log of ' + args.path + ' ${HOSTILE}';
  answers['plugin:app|version'] = '0.1.8';
  answers.build_diagnostics_report = 'REPORT';
  answers['plugin:dialog|save'] = '/tmp/out.txt';
  answers.write_text_file = null;
  answers.open_url = null;
  answers['plugin:updater|check'] = null;
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: args.opts.relay ? 'relay' : 'local',
    log_path: args.opts.relay ? '/logs/' + args.opts.id + '/cli.log' : null, pair_url: null });
  answers.check_relay_compatibility = { status: 'compatible' };
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state']) answers[name] = null;
`;

describe('service overlays on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function open({ storage = english, script = '', ...options } = {}) {
    const page = await harness.openPage({ storage, script: DESK_SCRIPT + script, ...options });
    await harness.load(page);
    return page;
  }

  const calls = (page, cmd) =>
    page.evaluate((cmd) => __quillmoxStub.callsOf(cmd).map((c) => c.args), cmd);
  const text = (page, selector) => page.locator(selector).evaluate((e) => e.textContent);
  const shown = (page, id) =>
    page.evaluate((id) => document.getElementById(id).classList.contains('show'), id);
  const pwned = (page) => page.evaluate(() => window.__pwned ?? null);

  async function launch(page, relay = null) {
    return page.evaluate((relay) => __quillmoxTest.launchSession('shell', '/p', relay), relay);
  }

  test("diagnostics: rows as text, no log for a local tab, a relay tab's log, and the refresh stops on closing", async () => {
    const page = await open({ clock: true });
    await page.clock.runFor(1000);
    const relay = await launch(page, 'wss://relay.example');
    const local = await launch(page);
    await page.evaluate(() => __quillmoxTest.openDiagnostics());
    await page.waitForFunction(() => document.getElementById('diag-log').textContent.length > 0);
    assert.equal(await text(page, '#diag-log'), 'Current session is not in relay mode; no log.');
    const rows = await page.$$eval('#diag-info .diag-row', (rows) =>
      rows.map((r) => [r.children[0].textContent, r.children[1].textContent]),
    );
    assert.deepEqual(rows, [
      ['Relay engine', 'rust'],
      ['quillmox-cli version', '—'],
      ['GUI executable', `/opt/q/${HOSTILE}`],
      ['Config file', '/home/u/.config/quillmox/config.json'],
      ['Recent-sessions file', '/home/u/.quillmox/recent.json'],
    ]);
    // Switching to the relay tab while the overlay stays open: its log within 1.5 s.
    assert.notEqual(relay, local);
    await page.evaluate((id) => __quillmoxTest.selectTab(id), relay);
    await page.clock.runFor(1500);
    await page.waitForFunction(() =>
      document.getElementById('diag-log').textContent.startsWith('log of'),
    );
    assert.equal(await text(page, '#diag-log'), `log of /logs/${relay}/cli.log ${HOSTILE}`);
    assert.deepEqual((await calls(page, 'read_log_tail')).at(-1), {
      path: `/logs/${relay}/cli.log`,
      maxBytes: 8192,
    });
    // Back to settings: the refresh stops.
    await page.click('#ov-diag [data-close]');
    const before = (await calls(page, 'read_log_tail')).length;
    await page.clock.runFor(4500);
    assert.equal((await calls(page, 'read_log_tail')).length, before);
    assert.equal(await pwned(page), null);
  });

  test('a failing log read shows the empty text; diagnostics failing leaves the rows empty', async () => {
    const page = await open({
      script: `answers.read_log_tail = () => { throw 'refused'; }; answers.diagnostics = () => { throw 'no'; };`,
    });
    await launch(page, 'wss://relay.example');
    await page.evaluate(() => __quillmoxTest.openDiagnostics());
    await page.waitForFunction(() => document.getElementById('diag-log').textContent.length > 0);
    assert.equal(await text(page, '#diag-log'), '(log is empty or not created yet)');
    assert.equal(await page.locator('#diag-info .diag-row').count(), 0);
  });

  test('export: the exact report and save options, cancel, and each failing step', async () => {
    const page = await open();
    const relay = await launch(page, 'wss://relay.example');
    await page.evaluate(() => __quillmoxTest.openDiagnostics());
    await page.click('#btn-diag-export');
    await page.waitForFunction(
      () => document.getElementById('diag-export-status').textContent === 'Diagnostics saved',
    );
    const [report] = await calls(page, 'build_diagnostics_report');
    assert.equal(report.appVersion, '0.1.8');
    assert.equal(report.logPath, `/logs/${relay}/cli.log`);
    assert.match(report.generatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const [save] = await calls(page, 'plugin:dialog|save');
    assert.match(
      save.options.defaultPath,
      /^quillmox-diagnostics-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.txt$/,
    );
    assert.deepEqual(save.options.filters, [{ name: 'Text', extensions: ['txt'] }]);
    assert.deepEqual(await calls(page, 'write_text_file'), [
      { path: '/tmp/out.txt', contents: 'REPORT' },
    ]);
    assert.equal(await page.locator('#btn-diag-export').isDisabled(), false);

    const outcomes = [
      ["answers['plugin:dialog|save'] = null;", ''],
      ["answers['plugin:app|version'] = () => { throw 'x'; };", 'Export failed'],
      ['answers.build_diagnostics_report = () => { throw "x"; };', 'Export failed'],
      ["answers['plugin:dialog|save'] = () => { throw 'x'; };", 'Export failed'],
      ['answers.write_text_file = () => { throw "x"; };', 'Export failed'],
    ];
    for (const [script, status] of outcomes) {
      const failing = await open({ script });
      await failing.evaluate(() => __quillmoxTest.openDiagnostics());
      await failing.click('#btn-diag-export');
      await failing.waitForFunction(
        (status) =>
          document.getElementById('diag-export-status').textContent === status &&
          !document.getElementById('btn-diag-export').disabled,
        status,
      );
      await failing.qmx.context.close();
    }
  });

  test('paired devices: expired ones pruned in order, the list rendered, revoke asks and re-renders', async () => {
    const day = 86400;
    const now = Math.floor(Date.now() / 1000);
    const page = await open({
      locale: 'en-GB',
      script: `
        window.__devices = [
          { kind: 'claude', project: '/p/old', relay: 'wss://a', created_at: ${now - 3 * day}, expired: true, use_count: 1 },
          { kind: 'shell', project: '/p/${HOSTILE}', relay: 'wss://b', created_at: 1735689600, expired: false, use_count: 4 },
          { kind: 'codex', project: '/p/stuck', relay: 'wss://c', created_at: 0, expired: true, use_count: 0 },
        ];
        answers.list_paired_devices = () => structuredClone(window.__devices);
        answers.revoke_pairing = (args) => {
          if (args.project === '/p/stuck') throw 'busy';
          window.__devices = window.__devices.filter((d) => d.project !== args.project);
          return null;
        };`,
    });
    await page.evaluate(() => __quillmoxTest.openPairedDevices());
    await page.waitForFunction(() => document.querySelectorAll('#dev-list .dev-row').length === 2);
    const order = await page.evaluate(() =>
      __quillmoxStub.calls
        .filter((c) => ['list_paired_devices', 'revoke_pairing'].includes(c.cmd))
        .map((c) =>
          c.cmd === 'revoke_pairing' ? `revoke ${c.args.project} ${c.args.kind}` : 'list',
        ),
    );
    assert.deepEqual(order, ['list', 'revoke /p/old claude', 'revoke /p/stuck codex', 'list']);
    const rows = await page.$$eval('#dev-list .dev-row', (rows) =>
      rows.map((r) => [
        r.querySelector('.dev-proj').textContent,
        r.querySelector('.dev-meta').textContent,
      ]),
    );
    assert.deepEqual(rows, [
      [`shell · /p/${HOSTILE}`, 'wss://b · Paired 2025-01-01 · used 4x'],
      ['codex · /p/stuck', 'wss://c · Pairing expired — re-scan required next time · used 0x'],
    ]);
    // Cancel sends nothing; OK revokes, and a failing revoke stays listed.
    const revokes = async () => (await calls(page, 'revoke_pairing')).length;
    const sent = await revokes();
    await page.locator('#dev-list .dev-row .btn').first().click();
    await page.locator('#ov-confirm.show').waitFor();
    assert.equal(await text(page, '#confirm-title'), '');
    assert.equal(await page.locator('#confirm-ok').getAttribute('class'), 'btn primary');
    await page.click('#confirm-cancel');
    assert.equal(await revokes(), sent);
    await page.locator('#dev-list .dev-row .btn').nth(1).click();
    await page.click('#confirm-ok');
    await page.waitForFunction(
      (n) => __quillmoxStub.callsOf('revoke_pairing').length === n,
      sent + 1,
    );
    await page.waitForFunction(() => document.querySelectorAll('#dev-list .dev-row').length === 2);
    await page.locator('#dev-list .dev-row .btn').first().click();
    await page.click('#confirm-ok');
    await page.waitForFunction(() => document.querySelectorAll('#dev-list .dev-row').length === 1);
    assert.equal(await text(page, '#dev-list .dev-proj'), 'codex · /p/stuck');
    assert.equal(await pwned(page), null);
  });

  test('no devices, or a failing list, shows the empty text', async () => {
    const page = await open({ script: `answers.list_paired_devices = () => { throw 'no'; };` });
    await page.evaluate(() => __quillmoxTest.openPairedDevices());
    await page.locator('#dev-list .dev-empty').waitFor();
    assert.match(await text(page, '#dev-list'), /^No stored pairing credentials yet/);
  });

  test('clearing: nothing chosen sends nothing, the exact choices, the result, a failure, choices kept', async () => {
    const page = await open({
      script: `answers.clear_sensitive_data = (args) => { window.__clearWith = args;
        if (args.opts.logs) throw 'disk full'; return { pairings_removed: 2, logs_removed: 0, recents_removed: 5, crash_log_removed: false }; };`,
    });
    await page.evaluate(() => __quillmoxTest.openOverlay('ov-clear'));
    await page.uncheck('#clr-pairings');
    await page.uncheck('#clr-recents');
    await page.click('#btn-clear-confirm');
    assert.equal(await text(page, '#clr-status'), 'Please select at least one item');
    assert.deepEqual(await calls(page, 'clear_sensitive_data'), []);
    await page.check('#clr-recents');
    await page.check('#clr-crash');
    await page.click('#btn-clear-confirm');
    await page.waitForFunction(() =>
      document.getElementById('clr-status').textContent.startsWith('Cleared'),
    );
    assert.equal(
      await text(page, '#clr-status'),
      'Cleared: 2 pairings · 0 logs · 5 records · crash log no',
    );
    assert.deepEqual(await calls(page, 'clear_sensitive_data'), [
      { opts: { pairings: false, recents: true, logs: false, crash_log: true } },
    ]);
    await page.check('#clr-logs');
    await page.click('#btn-clear-confirm');
    await page.waitForFunction(
      () => document.getElementById('clr-status').textContent === 'Clearing failed: disk full',
    );
    assert.equal(await page.locator('#btn-clear-confirm').isDisabled(), false);
    // Reopened: the choices and the status stay.
    await page.click('#ov-clear [data-close]');
    await page.evaluate(() => __quillmoxTest.openOverlay('ov-clear'));
    const choices = await page.$$eval('#ov-clear input[type=checkbox]', (boxes) =>
      boxes.map((b) => b.checked),
    );
    assert.deepEqual(choices, [false, true, true, true]);
    assert.equal(await text(page, '#clr-status'), 'Clearing failed: disk full');
  });

  test('updates: one check at start, the banner and its click, notes, reopening, progress and restart', async () => {
    const page = await open({
      script: `
        window.__checks = 0;
        answers['plugin:updater|check'] = () => { window.__checks += 1;
          return window.__checks === 1 ? { rid: 7, currentVersion: '0.1.8', version: '0.2.0', date: null, body: '  \\n ', rawJson: {} }
            : new Promise((resolve) => (window.__checkWaiting = resolve)); };
        answers['plugin:updater|download_and_install'] = (args, stub) => {
          const ch = args.onEvent.__channel__;
          stub.sendChannel(ch, { event: 'Started', data: { contentLength: 1000 } });
          stub.sendChannel(ch, { event: 'Progress', data: { chunkLength: 333 } });
          window.__statuses = [];
          stub.sendChannel(ch, { event: 'Progress', data: { chunkLength: 333 } });
          stub.sendChannel(ch, { event: 'Progress', data: { chunkLength: 334 } });
          stub.sendChannel(ch, { event: 'Finished' });
          return null;
        };
        answers['plugin:process|restart'] = null;`,
    });
    await page.waitForFunction(() =>
      document.getElementById('update-banner').classList.contains('show'),
    );
    assert.equal(
      await text(page, '#update-banner'),
      'Version 0.2.0 is available · click to view & install',
    );
    assert.equal(await page.evaluate(() => window.__checks), 1);
    await page.click('#update-banner');
    assert.equal(await shown(page, 'ov-about'), true);
    assert.equal(await text(page, '#about-update-status'), 'Checking for updates…');
    await page.evaluate(() =>
      window.__checkWaiting({
        rid: 8,
        currentVersion: '0.1.8',
        version: '0.2.1',
        date: null,
        body: `notes ${'<b>'}`,
        rawJson: {},
      }),
    );
    await page.waitForFunction(
      () =>
        document.getElementById('about-update-status').textContent ===
        'New version 0.2.1 available',
    );
    assert.equal(await page.locator('#about-update-notes').isVisible(), true);
    assert.equal(await text(page, '#about-update-notes'), 'notes <b>');
    assert.equal(await text(page, '#about-app-version'), 'v0.1.8');
    // Reopening keeps the install button and the notes; the status is emptied.
    await page.click('#ov-about [data-close]');
    await page.evaluate(() => __quillmoxTest.openAbout());
    assert.equal(await text(page, '#about-update-status'), '');
    assert.equal(await page.locator('#btn-install-update').isVisible(), true);
    assert.equal(await page.locator('#about-update-notes').isVisible(), true);
    // Progress statuses, in order, then the restart.
    await page.evaluate(() => {
      window.__seen = [];
      new MutationObserver((records) => {
        for (const record of records)
          for (const added of record.addedNodes) window.__seen.push(added.textContent);
      }).observe(document.getElementById('about-update-status'), { childList: true });
    });
    await page.click('#btn-install-update');
    await page.waitForFunction(() => __quillmoxStub.callsOf('plugin:process|restart').length === 1);
    const seen = await page.evaluate(() => window.__seen);
    assert.deepEqual(seen, [
      'Downloading… (0%)',
      'Downloading… (33%)',
      'Downloading… (66%)',
      'Downloading… (100%)',
      'Installing…',
      'Restarting to finish the update…',
    ]);
    assert.deepEqual((await calls(page, 'plugin:updater|download_and_install'))[0].rid, 8);
  });

  test('updates: white-space notes stay hidden, no content length stays at 0 %, a failure enables the button', async () => {
    const page = await open({
      script: `
        answers['plugin:updater|check'] = { rid: 1, currentVersion: '0.1.8', version: '0.3.0', date: null, body: ' \\t ', rawJson: {} };
        answers['plugin:updater|download_and_install'] = (args, stub) => {
          const ch = args.onEvent.__channel__;
          stub.sendChannel(ch, { event: 'Started', data: {} });
          stub.sendChannel(ch, { event: 'Progress', data: { chunkLength: 500 } });
          throw 'signature mismatch';
        };`,
    });
    await page.evaluate(() => __quillmoxTest.openAbout());
    await page.evaluate(() => __quillmoxTest.checkForUpdate());
    assert.equal(await page.locator('#about-update-notes').isVisible(), false);
    await page.click('#btn-install-update');
    await page.waitForFunction(
      () =>
        document.getElementById('about-update-status').textContent ===
        'Update check failed, please try again later',
    );
    assert.equal(await page.locator('#btn-install-update').isDisabled(), false);
    const none = await open({ script: `answers['plugin:updater|check'] = null;` });
    await none.evaluate(() => __quillmoxTest.openAbout());
    await none.evaluate(() => __quillmoxTest.checkForUpdate());
    assert.equal(await text(none, '#about-update-status'), "You're on the latest version");
    assert.equal(await none.locator('#update-banner').isVisible(), false);
  });

  test("links and help items: data-url read at click time, each help item's action", async () => {
    const page = await open({
      script: `answers.get_config = { default_relay: null, default_tool: null, favorites: [], tools: [], return_to_launcher: true };
        answers.list_tools = []; answers.cached_tool_status = []; answers.detect_tools = [];
        answers['plugin:autostart|is_enabled'] = false;`,
    });
    await page.evaluate(() => __quillmoxTest.openAbout());
    await page.click('#ov-about [data-i18n="about_privacy"]');
    await page.waitForFunction(() => __quillmoxStub.callsOf('open_url').length === 1);
    assert.match((await calls(page, 'open_url'))[0].url, /^https:\/\/[^/]+\/privacy$/);
    await page.evaluate(() =>
      document.querySelector('#ov-about [data-i18n="about_terms"]').removeAttribute('data-url'),
    );
    await page.click('#ov-about [data-i18n="about_terms"]');
    await page.click('#about-licenses');
    assert.equal(await shown(page, 'ov-licenses'), true);
    assert.equal((await calls(page, 'open_url')).length, 1);
    const notice = await text(page, '#lic-text');
    assert.ok(
      notice.startsWith('QuillMox Desktop — Third-Party Open-Source Licenses\r\n'),
      notice.slice(0, 80),
    );

    const items = await page.$$eval('#ov-help .help-item', (items) => items.map((i) => i.id));
    assert.deepEqual(items, [
      'help-guide',
      'help-shortcuts',
      'help-licenses',
      'help-docs',
      'help-detect',
      'help-feedback',
      'help-about',
    ]);
    const openedBy = async (id) => {
      await page.evaluate(() => __quillmoxTest.openOverlay('ov-help'));
      await page.click(`#${id}`);
      await page.waitForFunction(
        () =>
          !document.getElementById('ov-help').classList.contains('show') ||
          document.querySelector('.overlay.show:not(#ov-help)'),
      );
      return page.evaluate(() => [...document.querySelectorAll('.overlay.show')].map((o) => o.id));
    };
    assert.deepEqual(await openedBy('help-guide'), ['ov-onboard']);
    assert.deepEqual(await openedBy('help-shortcuts'), ['ov-shortcuts']);
    assert.deepEqual(await openedBy('help-licenses'), ['ov-licenses']);
    assert.deepEqual(await openedBy('help-about'), ['ov-about']);
    await page.evaluate(() => __quillmoxTest.openOverlay('ov-help'));
    await page.click('#help-detect');
    await page.waitForFunction(
      () => document.querySelector('#set-tabs .set-tab.active')?.dataset.group === 'detect',
    );
    for (const id of ['help-docs', 'help-feedback']) {
      await page.evaluate(() => __quillmoxTest.openOverlay('ov-help'));
      await page.click(`#${id}`);
    }
    await page.waitForFunction(() => __quillmoxStub.callsOf('open_url').length === 3);
    const urls = (await calls(page, 'open_url')).map((c) => new URL(c.url).pathname);
    assert.deepEqual(urls, ['/privacy', '/docs', '/contact']);
  });

  test('styles of the service overlays, with screenshots in both themes', async () => {
    const page = await open({
      script: `answers.list_paired_devices = [
        { kind: 'shell', project: '/p/a', relay: 'wss://a', created_at: 1735689600, expired: false, use_count: 1 },
        { kind: 'shell', project: '/p/b', relay: 'wss://b', created_at: 1735689600, expired: false, use_count: 2 }];`,
    });
    const style = (selector, property) =>
      page
        .locator(selector)
        .first()
        .evaluate((e, p) => getComputedStyle(e)[p], property);
    await page.evaluate(() => __quillmoxTest.openDiagnostics());
    await page.locator('#diag-info .diag-row').first().waitFor();
    assert.equal(await style('#diag-info .diag-row .dk', 'width'), '160px');
    assert.equal(await style('#diag-log', 'maxHeight'), '240px');
    await page.evaluate(() => __quillmoxTest.openPairedDevices());
    await page.waitForFunction(() => document.querySelectorAll('#dev-list .dev-row').length === 2);
    assert.equal(await style('#dev-list .dev-row', 'borderBottomWidth'), '1px');
    assert.equal(
      await page
        .locator('#dev-list .dev-row')
        .last()
        .evaluate((e) => getComputedStyle(e).borderBottomStyle),
      'none',
    );
    await page.evaluate(() => __quillmoxTest.openAbout());
    assert.equal(await style('.about-mark', 'width'), '72px');
    assert.equal(await style('.about-mark', 'borderTopLeftRadius'), '18px');
    await page.evaluate(() => __quillmoxTest.openOverlay('ov-help'));
    const accent = await page.evaluate(() => {
      const probe = document.createElement('div');
      probe.style.color = 'var(--accent)';
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    });
    assert.notEqual(await style('#help-docs', 'borderTopColor'), accent);
    // Under the pointer the border eases to the accent colour.
    await page.hover('#help-docs');
    await page.waitForFunction(
      (accent) => getComputedStyle(document.getElementById('help-docs')).borderTopColor === accent,
      accent,
    );
    await page.evaluate(() => __quillmoxTest.openOverlay('ov-licenses'));
    const licence = await page.evaluate(() => ({
      max: getComputedStyle(document.getElementById('lic-text')).maxHeight,
      window: innerHeight,
    }));
    assert.ok(Math.abs(parseFloat(licence.max) - 0.56 * licence.window) < 0.01, licence.max);

    // Kept as artefacts where the run names a folder; not compared.
    const shots = process.env.QUILLMOX_PAGE_SCREENSHOTS;
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    for (const theme of ['dark', 'light']) {
      // The title bar's theme button, under the overlays, switches dark to light.
      if (theme === 'light')
        await page.evaluate(() => document.getElementById('btn-theme').click());
      for (const id of ['ov-about', 'ov-diag', 'ov-devices', 'ov-clear', 'ov-help']) {
        await page.evaluate((id) => __quillmoxTest.openOverlay(id), id);
        await page.screenshot({
          path: join(shots, `services-${id}-${theme}.png`),
          animations: 'disabled',
        });
      }
    }
  });

  test('the guide: prefilled relay saved only when changed, the empty mark, detection on every arrival, Escape and Skip', async () => {
    const page = await open({
      storage: { 'quillmox.lang': 'en' },
      script: `
        window.__config = { default_relay: null, default_tool: null, favorites: [], tools: [], return_to_launcher: true };
        answers.get_config = () => structuredClone(window.__config);
        answers.save_config = (args) => { window.__config = structuredClone(args.config); return null; };
        answers.detect_tools = [{ name: 'shell', label: 'Shell', kind: 'builtin', program: '/bin/sh', installed: true, version: null }];
        answers.list_tools = [{ name: 'shell', label: 'Shell', kind: 'builtin' }];
        answers.cached_tool_status = [];
        answers.list_recents = [];`,
    });
    await page.locator('#ov-onboard.show').waitFor();
    const step = () =>
      page.evaluate(
        () =>
          [...document.querySelectorAll('#ov-onboard .ob-step')].find((s) => !s.hidden)?.dataset
            .step,
      );
    const dots = () => page.$$eval('#ob-dots .ob-dot', (d) => d.map((x) => x.className));
    assert.equal(await step(), '0');
    assert.deepEqual(await dots(), ['ob-dot on', 'ob-dot', 'ob-dot', 'ob-dot']);
    assert.equal(await page.locator('#ob-back').isVisible(), false);
    await page.click('#ob-next');
    await page.click('#ob-next');
    assert.equal(await step(), '2');
    const prefilled = await page.inputValue('#ob-relay');
    assert.match(prefilled, /^wss:\/\//);
    await page.fill('#ob-relay', '   ');
    await page.click('#ob-next');
    assert.equal(await step(), '2');
    assert.equal(
      await page
        .locator('#ob-relay')
        .evaluate((e) => [e.classList.contains('invalid'), e.title, document.activeElement === e])
        .then(String),
      'true,Please enter a relay URL before continuing.,true',
    );
    await page.fill('#ob-relay', prefilled);
    await page.click('#ob-next');
    assert.equal(await step(), '3');
    assert.equal(
      await page.locator('#ob-relay').evaluate((e) => e.classList.contains('invalid')),
      false,
    );
    assert.deepEqual(await calls(page, 'save_config'), [
      {
        config: {
          default_relay: prefilled,
          default_tool: null,
          favorites: [],
          tools: [],
          return_to_launcher: true,
        },
      },
    ]);
    assert.equal(await text(page, '#ob-next'), 'Get started');
    await page.click('#ob-back');
    await page.click('#ob-next');
    await page.waitForFunction(() => __quillmoxStub.callsOf('detect_tools').length === 2);
    assert.equal((await calls(page, 'save_config')).length, 1, 'unchanged: not saved again');
    // Escape closes without the flag.
    await page.keyboard.press('Escape');
    assert.equal(await shown(page, 'ov-onboard'), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmox.onboarded')), null);
    // Skip sets it.
    await page.evaluate(() => __quillmoxTest.openGuide());
    await page.locator('#ov-onboard.show').waitFor();
    await page.click('#ob-skip');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmox.onboarded')), '1');
    assert.equal(await shown(page, 'ov-onboard'), false);
  });

  test('the guide: Get started awaits detection, then opens New session; no configuration, no guide', async () => {
    const page = await open({
      storage: { 'quillmox.lang': 'en' },
      script: `
        answers.get_config = { default_relay: 'wss://mine.example', default_tool: null, favorites: [], tools: [], return_to_launcher: true };
        answers.save_config = null;
        answers.detect_tools = window.__deferred('detect_tools');
        answers.list_tools = [{ name: 'shell', label: 'Shell', kind: 'builtin' }];
        answers.cached_tool_status = [];
        answers.list_recents = [];`,
    });
    await page.locator('#ov-onboard.show').waitFor();
    for (let n = 0; n < 3; n += 1) await page.click('#ob-next');
    assert.equal(await page.inputValue('#ob-relay'), 'wss://mine.example');
    await page.click('#ob-next');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmox.onboarded')), '1');
    assert.equal(await shown(page, 'ov-new'), false);
    await page.evaluate(() =>
      window.__waiting.detect_tools.forEach((w) => w.resolve([{ name: 'shell', installed: true }])),
    );
    await page.locator('#ov-new.show').waitFor();
    assert.deepEqual(await calls(page, 'save_config'), []);

    const none = await open({
      storage: { 'quillmox.lang': 'en' },
      script: `answers.get_config = () => { throw 'broken'; };`,
    });
    await none.waitForFunction(() => __quillmoxStub.callsOf('get_config').length >= 1);
    await none.waitForFunction(() => !document.getElementById('boot-splash'));
    assert.equal(await shown(none, 'ov-onboard'), false);
  });

  test('coach marks: after 400 ms unless an overlay opened, the ring and bubble, steps, a click outside, resizes', async () => {
    const storage = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1', 'quillmox.coached': '' };
    const page = await open({ storage, clock: true, viewport: { width: 1040, height: 700 } });
    await page.clock.runFor(399 - (await page.evaluate(() => performance.now())));
    assert.equal(await page.locator('#coach').count(), 0);
    await page.clock.runFor(1000);
    await page.locator('#coach').waitFor({ state: 'attached' });
    const geometry = await page.evaluate(() => {
      const box = document.getElementById('empty-new').getBoundingClientRect();
      const ring = document.getElementById('coach-ring').getBoundingClientRect();
      const bubble = document.getElementById('coach-bubble').getBoundingClientRect();
      return {
        box: [box.left, box.top, box.width, box.height, box.bottom],
        ring: [ring.left, ring.top, ring.width, ring.height],
        bubble: [bubble.left, bubble.top, bubble.width],
      };
    });
    const [left, top, width, height, bottom] = geometry.box;
    assert.deepEqual(geometry.ring, [left - 6, top - 6, width + 12, height + 12]);
    assert.equal(geometry.bubble[2], 270);
    assert.equal(geometry.bubble[1], bottom + 14);
    assert.equal(await text(page, '#coach-stepn'), '1 / 2');
    assert.equal(await text(page, '#coach-title'), 'Start here');
    assert.equal(
      await text(page, '#coach-body'),
      'Click “＋ New session”, pick a tool and project, and connect your phone.',
    );
    assert.equal(await page.locator('#coach-skip').getAttribute('aria-label'), 'Close');
    await page.click('#coach-next');
    assert.equal(await text(page, '#coach-stepn'), '2 / 2');
    assert.equal(await text(page, '#coach-next'), 'Got it');
    // A narrow window: the bubble is kept 12 px inside; a resize places it again.
    await page.setViewportSize({ width: 260, height: 700 });
    await page.waitForFunction(
      () => document.getElementById('coach-bubble').getBoundingClientRect().left === 12,
    );
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('#coach').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmox.coached')), '1');

    // Not when coached, nor when an overlay opened before the 400 ms.
    const coached = await open({ storage: { ...storage, 'quillmox.coached': '1' }, clock: true });
    await coached.clock.runFor(1000);
    assert.equal(await coached.locator('#coach').count(), 0);
    const busy = await open({ storage, clock: true });
    await busy.evaluate(() => __quillmoxTest.openOverlay('ov-help'));
    await busy.clock.runFor(1000);
    assert.equal(await busy.locator('#coach').count(), 0);
  });
});
