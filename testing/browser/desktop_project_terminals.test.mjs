// Project terminals of the page's test bundle on the real desktop through the loopback host: a
// relay tab whose child waits on the loopback relay gets a local Shell 2 running /bin/sh in the
// project, and, once the fake phone app has paired, the shared Shell 1 is the relay child's own
// workspace shell, whose output comes through the desktop's bridge without loss or doubling
// across a detach and a new attach.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startRelay, tempDir, waitUntil } from '../e2e/harness.mjs';
import { loopbackTest } from './harness.mjs';

const fakeApp = path.resolve(
  path.dirname(new URL(import.meta.url).pathname),
  '../fake_app/cli.mjs',
);
const STORAGE = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1', 'quillmox.coached': '1' };

async function testPage(browser, run) {
  const page = await browser.open(run.url, STORAGE);
  await page.waitForFunction(
    () => globalThis.__quillmoxTest && !document.getElementById('boot-splash'),
  );
  return page;
}

const terminals = (page) => page.evaluate(() => globalThis.__quillmoxTest.projectTerminals());

function shellLines(page, id) {
  return page.evaluate(
    (id) => globalThis.__quillmoxTest.projectTerminalLines(id)?.map((l) => l.trimEnd()) ?? [],
    id,
  );
}

// Waits until a line of the project terminal matches; a time-out shows its buffer.
async function lineMatching(page, id, pattern, timeout = 30000) {
  try {
    const handle = await page.waitForFunction(
      ([id, source]) => {
        const re = new RegExp(source);
        for (const line of globalThis.__quillmoxTest.projectTerminalLines(id) ?? []) {
          const match = re.exec(line.trimEnd());
          if (match) return match.slice(0);
        }
        return null;
      },
      [id, pattern.source],
      { timeout },
    );
    return handle.jsonValue();
  } catch (error) {
    throw new Error(
      `no line matching ${pattern} in:\n${(await shellLines(page, id)).filter(Boolean).join('\n')}`,
      { cause: error },
    );
  }
}

async function typeInto(page, id, text) {
  const index = (await terminals(page)).findIndex((t) => t.id === id);
  await page.locator('.embedded-shell-pane').nth(index).locator('.xterm-helper-textarea').focus();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function relayTab(page, project, relayUrl) {
  const id = await page.evaluate(
    async ([project, relay]) => {
      const id = await globalThis.__quillmoxTest.launchSession('shell', project, relay);
      globalThis.__quillmoxTest.closeAllOverlays();
      return id;
    },
    [project, relayUrl],
  );
  assert.ok(id && !id.startsWith('failed-'), `launched ${id}`);
  return id;
}

function openShellMode(page, id) {
  return page.evaluate((id) => {
    globalThis.__quillmoxTest.setSidePanelMode(id, 'shell');
    const panel = document.getElementById('workspace-panel');
    panel.classList.add('open', 'shell-mode');
    // Wide enough that a temporary project path fits on one terminal line.
    panel.style.width = '640px';
  }, id);
}

const running = (page, id) =>
  page.waitForFunction(
    (id) =>
      globalThis.__quillmoxTest.projectTerminals().find((t) => t.id === id)?.state === 'running',
    id,
    { timeout: 30000 },
  );

{
  const project = tempDir('quillmox-shells-project-');
  loopbackTest(
    'a relay tab: Shell 2 is a real shell in the project, and its exit code shows in grey',
    { env: { SHELL: '/bin/sh' }, testPage: true, timeout: 180000 },
    async ({ run, browser }) => {
      const relay = await startRelay();
      try {
        const page = await testPage(browser, run);
        const id = await relayTab(page, project, relay.url);
        await openShellMode(page, id);
        await page.waitForFunction(() => globalThis.__quillmoxTest.projectTerminals().length === 1);
        await page.waitForFunction(
          () => globalThis.__quillmoxTest.projectTerminals()[0].state !== 'launching',
          null,
          { timeout: 30000 },
        );
        await page.click('#embedded-shell-add');
        const local = await (
          await page.waitForFunction(
            () =>
              globalThis.__quillmoxTest.projectTerminals().find((t) => t.title === 'Shell 2')?.id,
          )
        ).jsonValue();
        assert.match(local, new RegExp(`^workspace-local:${id}:2:1$`));
        await running(page, local);
        await typeInto(page, local, 'pwd');
        await lineMatching(
          page,
          local,
          new RegExp(`^${fs.realpathSync(project).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`),
        );
        await typeInto(page, local, 'exit 3');
        await lineMatching(page, local, /^Terminal exited with code 3$/);
        await page.waitForFunction(
          (id) =>
            globalThis.__quillmoxTest.projectTerminals().find((t) => t.id === id).state ===
            'exited',
          local,
        );
        const [, shell2] = await terminals(page);
        assert.match(shell2.tabClass, /\bexited\b/);
      } finally {
        await relay.stop();
      }
    },
  );
}

{
  const project = tempDir('quillmox-shells-shared-');
  loopbackTest(
    "a paired relay tab: Shell 1 is the relay child's workspace shell; a detach and a new attach double nothing",
    { env: { SHELL: '/bin/sh' }, testPage: true, timeout: 240000 },
    async ({ run, browser }) => {
      const relay = await startRelay();
      let phone;
      let phoneErr = '';
      try {
        const page = await testPage(browser, run);
        const id = await relayTab(page, project, relay.url);
        const link = await (
          await page.waitForFunction((id) => globalThis.__quillmoxTest.tab(id)?.pairUrl, id, {
            timeout: 60000,
          })
        ).jsonValue();
        phone = spawn(process.execPath, [fakeApp, 'watch', '--link', link], {
          stdio: ['pipe', 'ignore', 'pipe'],
        });
        phone.stderr.on('data', (d) => {
          phoneErr += d;
        });
        await page
          .waitForFunction((id) => globalThis.__quillmoxTest.tab(id)?.state === 'paired', id, {
            timeout: 60000,
          })
          .catch((error) => {
            throw new Error(`not paired; phone: ${phoneErr}`, { cause: error });
          });

        await openShellMode(page, id);
        await page.waitForFunction(
          (id) =>
            globalThis.__quillmoxTest.projectTerminals().find((t) => t.id === id)?.remoteShellId,
          id,
          { timeout: 30000 },
        );
        await running(page, id);
        await typeInto(page, id, 'echo h""i');
        await lineMatching(page, id, /^hi$/);
        const before = await terminals(page);
        assert.ok(before[0].lastAppliedOutputSeq > 0);

        // The session tab's panel goes away (a detach); the shell lives on and the desktop keeps its output.
        await page.evaluate((id) => globalThis.__quillmoxTest.closeProjectTerminalsOf(id), id);
        assert.deepEqual(await terminals(page), []);
        await page.evaluate((id) => globalThis.__quillmoxTest.setSidePanelMode(id, null), id);
        await openShellMode(page, id);
        await running(page, id);
        await lineMatching(page, id, /^hi$/);
        await typeInto(page, id, 'echo again');
        await lineMatching(page, id, /^again$/);
        const shown = await shellLines(page, id);
        assert.equal(shown.filter((line) => line === 'hi').length, 1, shown.join('\n'));
        assert.equal(shown.filter((line) => line === 'again').length, 1, shown.join('\n'));
        assert.equal((await terminals(page))[0].remoteShellId, before[0].remoteShellId);
      } finally {
        phone?.kill('SIGKILL');
        await relay.stop();
      }
    },
  );
}

// The loopback host's close request (SIGUSR1 stands for the window's close button), answered by
// the page: the tray preference hides, running work asks first, nothing running lets it go.
const windowOps = (run) =>
  run
    .records()
    .filter((r) => r.host === 'window')
    .map((r) => r.op);

function closeRequested(run) {
  process.kill(run.child.pid, 'SIGUSR1');
}

loopbackTest(
  'close request with the tray preference "1": the window hides and the host lives on',
  { env: { SHELL: '/bin/sh' } },
  async ({ run, browser }) => {
    const page = await browser.open(run.url, { ...STORAGE, 'quillmox.minimizeToTray': '1' });
    await page.waitForFunction(() => !document.getElementById('boot-splash'));
    closeRequested(run);
    await waitUntil(() => windowOps(run).includes('hide'), { what: 'the hide in the record file' });
    assert.deepEqual(windowOps(run), ['hide']);
    assert.equal(run.child.exitCode, null);
  },
);

loopbackTest(
  'close request with nothing running: no question, the window goes and the host exits 0',
  { env: { SHELL: '/bin/sh' } },
  async ({ run, browser }) => {
    const page = await browser.open(run.url, STORAGE);
    await page.waitForFunction(() => !document.getElementById('boot-splash'));
    closeRequested(run);
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    assert.deepEqual(windowOps(run), ['destroy']);
  },
);

{
  const project = tempDir('quillmox-shells-quit-');
  loopbackTest(
    'close request with a tab waiting for pairing: Cancel keeps everything, Quit ends the host',
    { env: { SHELL: '/bin/sh' }, testPage: true, timeout: 180000 },
    async ({ run, browser }) => {
      const relay = await startRelay();
      try {
        const page = await testPage(browser, run);
        const id = await relayTab(page, project, relay.url);
        await page.waitForFunction((id) => globalThis.__quillmoxTest.tab(id)?.state === 'wait', id);
        const question = () =>
          page.waitForFunction(() =>
            document.getElementById('ov-confirm').classList.contains('show'),
          );
        closeRequested(run);
        await question();
        assert.equal(
          await page.textContent('#confirm-message'),
          'There are still running sessions. Quit QuillMox?',
        );
        await page.click('#confirm-cancel');
        await page.waitForFunction(
          () => !document.getElementById('ov-confirm').classList.contains('show'),
        );
        assert.deepEqual(windowOps(run), []);
        assert.equal(run.child.exitCode, null);
        assert.equal((await page.evaluate(() => globalThis.__quillmoxTest.tabs())).length, 1);
        closeRequested(run);
        await question();
        await page.click('#confirm-ok');
        assert.deepEqual(await run.exited, { code: 0, signal: null });
        assert.deepEqual(windowOps(run), ['destroy']);
      } finally {
        await relay.stop();
      }
    },
  );
}
