// The launcher screens of the shipped page against the real desktop on the loopback host:
// Settings reach config.json, tool detection with fake tools on the PATH, recent sessions from a
// seeded recent.json (a local shell from a record without relay), a relay session paired by the
// fake phone app through the loopback relay with its QR code decoded independently, and start at
// login over the XDG autostart file.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startRelay, tempDir, waitUntil } from '../e2e/harness.mjs';
import { loopbackTest } from './harness.mjs';

const fakeApp = path.resolve(
  path.dirname(new URL(import.meta.url).pathname),
  '../fake_app/cli.mjs',
);
const APP_ID = 'app.quillmox.desktop';

// A config folder (seeded as asked), a folder of fake tools first on the PATH, and /bin/sh.
function desktopEnv({ config, recents } = {}) {
  const configHome = tempDir('quillmox-launcher-config-');
  const appDir = path.join(configHome, 'quillmox');
  fs.mkdirSync(appDir, { recursive: true });
  if (config) fs.writeFileSync(path.join(appDir, 'config.json'), JSON.stringify(config));
  if (recents)
    fs.writeFileSync(
      path.join(appDir, 'recent.json'),
      JSON.stringify({ version: 1, records: recents }),
    );
  const tools = tempDir('quillmox-fake-tools-');
  fs.writeFileSync(path.join(tools, 'codex'), '#!/bin/sh\necho "codex 1.2.3"\n', { mode: 0o755 });
  return {
    configHome,
    appDir,
    env: { SHELL: '/bin/sh', XDG_CONFIG_HOME: configHome, PATH: `${tools}:/usr/bin:/bin` },
  };
}

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

// The shipped page in English with the first-run guide and the coach marks already seen.
async function launcherPage(browser, run) {
  const page = await browser.open(run.url);
  await page.waitForFunction(() => !document.getElementById('boot-splash'));
  await page.evaluate(() => {
    localStorage.setItem('quillmox.lang', 'en');
    localStorage.setItem('quillmox.onboarded', '1');
    localStorage.setItem('quillmox.coached', '1');
  });
  await page.reload();
  await page.waitForFunction(() => !document.getElementById('boot-splash'));
  return page;
}

async function openSettings(page, group) {
  await page.click('#btn-settings');
  await page.waitForFunction(() =>
    document.getElementById('ov-settings').classList.contains('show'),
  );
  if (group) await page.click(`#set-tabs .set-tab[data-group="${group}"]`);
}

async function openNewSession(page) {
  await page.click('#btn-new');
  await page.waitForFunction(() => document.getElementById('ov-new').classList.contains('show'));
}

// True while the desktop answers the command with "is not built yet" (asked over a socket of the
// test's own, which takes the window over; the page is reloaded afterwards).
async function commandNotBuilt(page, command) {
  const answer = await page.evaluate(async (command) => {
    const socket = new WebSocket(
      `ws://${location.host}/ws?token=${sessionStorage.getItem('quillmox.loopbackToken')}`,
    );
    await new Promise((resolve) => socket.addEventListener('open', resolve, { once: true }));
    const reply = new Promise((resolve) =>
      socket.addEventListener('message', ({ data }) => resolve(JSON.parse(data)), { once: true }),
    );
    socket.send(JSON.stringify({ call: 1, cmd: command, args: {} }));
    const frame = await reply;
    socket.close();
    return frame.err ?? '';
  }, command);
  await page.reload();
  await page.waitForFunction(() => !document.getElementById('boot-splash'));
  return answer.endsWith('is not built yet');
}

const chipClasses = (page) =>
  page.$$eval('#tool-chips .chip', (chips) =>
    Object.fromEntries(chips.map((c) => [c.dataset.tool, c.className])),
  );

{
  const setup = desktopEnv({
    config: { favorites: ['/fav/one', '/fav/two'], return_to_launcher: true },
  });
  loopbackTest(
    'Settings reach config.json and come back after a reload',
    { env: setup.env },
    async ({ run, browser }) => {
      const page = await launcherPage(browser, run);
      await openSettings(page);
      await page.fill('#set-default-relay', 'wss://relay.mine.example');
      await page.press('#set-default-relay', 'Enter');
      await page.selectOption('#set-default-tool', 'codex');
      await page.uncheck('#set-return');
      await page.click('#set-tabs .set-tab[data-group="tools"]');
      await page.fill('#set-tool-name', 'mytool');
      await page.fill('#set-tool-cmd', 'mytool-bin');
      await page.fill('#set-tool-args', '  -a   b ');
      await page.click('#btn-add-tool');
      await page.waitForFunction(() => document.querySelectorAll('#set-tools .ti').length === 1);
      await page.click('#set-tabs .set-tab[data-group="tools"]');
      await page.locator('#set-favorites .ti .rm').nth(1).click();
      await page.click('#confirm-ok');
      await page.waitForFunction(
        () => document.querySelectorAll('#set-favorites .ti').length === 1,
      );
      const file = path.join(setup.appDir, 'config.json');
      assert.deepEqual(readJson(file), {
        default_relay: 'wss://relay.mine.example',
        default_tool: 'codex',
        favorites: ['/fav/one'],
        tools: [{ name: 'mytool', cmd: 'mytool-bin', args: ['-a', 'b'] }],
        return_to_launcher: false,
      });

      await page.reload();
      await page.waitForFunction(() => !document.getElementById('boot-splash'));
      await openSettings(page);
      assert.deepEqual(
        await page.evaluate(() => [
          document.getElementById('set-default-relay').value,
          document.getElementById('set-default-tool').value,
          document.getElementById('set-return').checked,
        ]),
        ['wss://relay.mine.example', 'codex', false],
      );
      await page.keyboard.press('Escape');
      await openNewSession(page);
      assert.deepEqual(
        await page.$$eval('#tool-chips .chip', (chips) => chips.map((c) => c.textContent)),
        ['Shell', 'Codex', 'Claude Code', 'OpenCode', 'Gemini', 'mytool'],
      );
      assert.equal(await page.getAttribute('#tool-chips .chip.sel', 'data-tool'), 'codex');
      assert.equal(await page.inputValue('#relay-input'), 'wss://relay.mine.example');
    },
  );
}

{
  const setup = desktopEnv();
  loopbackTest(
    'tool detection finds the fake codex and not gemini; the dialog marks its chips from the cache',
    { env: setup.env },
    async ({ run, browser, t }) => {
      const page = await launcherPage(browser, run);
      if (await commandNotBuilt(page, 'detect_tools')) {
        t.skip('the desktop has no detect_tools yet');
        return;
      }
      await openSettings(page, 'detect');
      await page.waitForFunction(
        () => document.querySelectorAll('#set-detect-list .ob-tool').length >= 5,
        null,
        { timeout: 30000 },
      );
      const rows = await page.$$eval('#set-detect-list .ob-tool', (items) =>
        Object.fromEntries(
          items.map((item) => [
            item.querySelector('.ob-tool-name').textContent,
            {
              cls: item.className,
              version: item.querySelector('.ob-tool-ver')?.textContent ?? null,
              badge: item.querySelector('.ob-tool-badge').textContent,
              guide: Boolean(item.querySelector('.ob-tool-guide')),
            },
          ]),
        ),
      );
      assert.deepEqual(rows.Codex, {
        cls: 'ob-tool ok',
        version: 'codex 1.2.3',
        badge: '✓Installed',
        guide: false,
      });
      assert.deepEqual(rows.Gemini, {
        cls: 'ob-tool missing',
        version: null,
        badge: 'Not found',
        guide: true,
      });
      assert.equal(rows.Shell.cls, 'ob-tool ok');
      assert.ok(fs.existsSync(path.join(setup.appDir, 'tool_status.json')));
      // A fresh page knows nothing but the cache.
      await page.reload();
      await page.waitForFunction(() => !document.getElementById('boot-splash'));
      await openNewSession(page);
      await page.waitForFunction(() =>
        document
          .querySelector('#tool-chips .chip[data-tool="gemini"]')
          ?.classList.contains('disabled'),
      );
      const chips = await chipClasses(page);
      assert.equal(chips.gemini, 'chip disabled');
      assert.equal(chips.codex, 'chip');
      assert.equal(chips.shell, 'chip sel');
    },
  );
}

{
  const project = tempDir('quillmox-launcher-project-');
  const record = (id, kind, projectPath, relay, lastUsed) => ({
    id,
    kind,
    program: kind === 'shell' ? '/bin/sh' : kind,
    args: [],
    project: projectPath,
    relay,
    last_used_at: lastUsed,
    use_count: 1,
  });
  const setup = desktopEnv({
    recents: [
      record('codex-a', 'codex', '/proj/a', 'wss://relay.one.example', 300),
      record('shell-a', 'shell', '/proj/a', 'wss://relay.two.example', 200),
      record(`shell-${path.basename(project)}`, 'shell', project, '', 100),
    ],
  });
  loopbackTest(
    'recent sessions: labels, a local shell from a record without relay, removing a project forgets its records',
    { env: setup.env },
    async ({ run, browser }) => {
      const page = await launcherPage(browser, run);
      await page.click('#empty-recent-btn');
      await page.waitForFunction(() => document.querySelectorAll('#empty-recent .rc').length === 3);
      assert.deepEqual(
        await page.$$eval('#empty-recent .rc-label', (labels) => labels.map((l) => l.textContent)),
        [
          'codex · /proj/a · wss://relay.one.example',
          'shell · /proj/a · wss://relay.two.example',
          `shell · ${project}`,
        ],
      );
      await page.locator('#empty-recent .rc').nth(2).click();
      await page.waitForSelector('#terminals .term-pane.active .xterm-helper-textarea');
      await page.waitForFunction(() =>
        document.querySelector('.tab .st')?.classList.contains('local'),
      );
      await page.locator('#terminals .term-pane.active .xterm-helper-textarea').focus();
      // The terminal may draw through WebGL, so the shell also writes what it printed into the
      // project directory, its working directory.
      await page.keyboard.type('echo h""i | tee echoed.txt');
      await page.keyboard.press('Enter');
      assert.equal(
        await waitUntil(
          () => {
            const file = path.join(project, 'echoed.txt');
            return fs.existsSync(file) && fs.readFileSync(file, 'utf8');
          },
          { what: 'the echo in the project' },
        ),
        'hi\n',
      );

      await openNewSession(page);
      assert.deepEqual(
        await page.$$eval('#proj-list .row .path', (paths) => paths.map((p) => p.textContent)),
        ['/proj/a', project],
      );
      await page.locator('#proj-list .row').nth(0).locator('.rm').click();
      await page.click('#confirm-ok');
      await page.waitForFunction(() => document.querySelectorAll('#proj-list .row').length === 1);
      const stored = readJson(path.join(setup.appDir, 'recent.json'));
      assert.deepEqual(
        stored.records.map((r) => r.project),
        [project],
      );
    },
  );
}

// The SVG with a white quiet zone of four modules, as a PNG, decoded by zbarimg.
function decodeQr(svg, folder) {
  const size = Number(/width="(\d+)"/.exec(svg)[1]);
  const quiet = Math.ceil(size / 8);
  const whole = size + 2 * quiet;
  const framed =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${whole}" height="${whole}">` +
    `<rect width="${whole}" height="${whole}" fill="#ffffff"/>` +
    `<g transform="translate(${quiet},${quiet})">${svg.replace(/^<\?xml[^>]*>/, '')}</g></svg>`;
  const svgFile = path.join(folder, 'qr.svg');
  const pngFile = path.join(folder, 'qr.png');
  fs.writeFileSync(svgFile, framed);
  execFileSync('rsvg-convert', ['--zoom', '4', '-o', pngFile, svgFile]);
  return execFileSync('zbarimg', ['--quiet', '--raw', pngFile], { encoding: 'utf8' }).replace(
    /\n$/,
    '',
  );
}

{
  const project = tempDir('quillmox-launcher-relay-project-');
  const setup = desktopEnv();
  loopbackTest(
    'a relay session from the dialog: the QR decodes to the link, Copy gives it, the phone pairs and the view closes',
    { env: setup.env, timeout: 180000 },
    async ({ run, browser }) => {
      const relay = await startRelay();
      let phone;
      let phoneErr = '';
      try {
        await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], {
          origin: run.origin,
        });
        const page = await launcherPage(browser, run);
        await openNewSession(page);
        await page.fill('#proj-input', project);
        await page.fill('#relay-input', relay.url);
        await page.click('#btn-launch');
        const drawn = await page.waitForFunction(
          () => {
            const svg = document.querySelector('#qr-svg svg');
            const link = document.getElementById('pair-url').textContent;
            return svg && link ? { svg: svg.outerHTML, link } : null;
          },
          null,
          { timeout: 60000 },
        );
        const { svg, link } = await drawn.jsonValue();
        assert.match(link, /^quillmox:\/\/pair\?/);
        assert.equal(decodeQr(svg, tempDir('quillmox-qr-')), link);
        await page.click('#pair-copy');
        await page.waitForFunction(
          async (link) => (await navigator.clipboard.readText()) === link,
          link,
        );

        phone = spawn(process.execPath, [fakeApp, 'watch', '--link', link], {
          stdio: ['pipe', 'ignore', 'pipe'],
        });
        phoneErr = '';
        phone.stderr.on('data', (d) => {
          phoneErr += d;
        });
        await page
          .waitForFunction(() => !document.getElementById('pair-success').hidden, null, {
            timeout: 60000,
          })
          .catch(async (error) => {
            console.error(
              `phone: ${phoneErr}\nstatus bar: ${await page.textContent('#statusbar')}`,
            );
            throw error;
          });
        await page.waitForFunction(
          () => !document.getElementById('ov-pair').classList.contains('show'),
          null,
          { timeout: 10000 },
        );
        assert.equal(
          await page.evaluate(() =>
            document.activeElement.matches('#terminals .term-pane.active .xterm-helper-textarea'),
          ),
          true,
        );
        assert.match(await page.textContent('#statusbar .relaypill'), /^Paired/);
      } finally {
        phone?.kill('SIGKILL');
        await relay.stop();
      }
    },
  );
}

{
  const setup = desktopEnv();
  loopbackTest(
    'start at login writes and removes the XDG autostart entry',
    { env: setup.env },
    async ({ run, browser }) => {
      const entry = path.join(setup.configHome, 'autostart', `${APP_ID}.desktop`);
      const page = await launcherPage(browser, run);
      await openSettings(page);
      assert.equal(await page.isChecked('#set-autostart'), false);
      await page.check('#set-autostart');
      const text = await waitUntil(() => fs.existsSync(entry) && fs.readFileSync(entry, 'utf8'), {
        what: entry,
      });
      assert.match(text, /^\[Desktop Entry\]/m);
      await page.keyboard.press('Escape');
      await openSettings(page);
      assert.equal(await page.isChecked('#set-autostart'), true);
      await page.uncheck('#set-autostart');
      await waitUntil(() => !fs.existsSync(entry), { what: `${entry} removed` });
    },
  );
}
