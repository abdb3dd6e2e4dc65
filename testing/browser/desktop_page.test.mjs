// The page's test bundle on the real quillmox through the loopback host, against real /bin/sh
// sessions in the platform's pseudo-terminals: the host serves the bundle only when told to,
// calls and refusals through the page's shim, keys typed into the terminal, sizes, split view,
// closing, exits and reopening, and the 24-tab limit with no shell left behind.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { loopbackTest, programs, startLoopback } from './harness.mjs';

const shells = { env: { SHELL: '/bin/sh' }, testPage: true };
const STORAGE = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1', 'quillmox.coached': '1' };

// The test bundle in English, with the guide and the coach marks already seen.
async function testPage(browser, run) {
  const page = await browser.open(run.url, STORAGE);
  await page.waitForFunction(
    () => globalThis.__quillmoxTest && !document.getElementById('boot-splash'),
  );
  return page;
}

const hooks = (page, body, arg) => page.evaluate(body, arg);

async function launchShell(page) {
  const id = await hooks(page, () => globalThis.__quillmoxTest.launchSession('shell', null, null));
  assert.ok(id && !id.startsWith('failed-'), `launched ${id}`);
  return id;
}

function lines(page, id) {
  return hooks(
    page,
    (tab) => globalThis.__quillmoxTest.bufferLines(tab).map((l) => l.trimEnd()),
    id,
  );
}

// Waits until a buffer line matches; gives the match. A time-out shows the buffer.
async function lineMatching(page, id, pattern, timeout = 30000) {
  const handle = await waitForLine(page, id, pattern, timeout).catch(async (error) => {
    const shown = (await lines(page, id)).filter(Boolean).join('\n');
    throw new Error(`no line matching ${pattern} in:\n${shown}`, { cause: error });
  });
  return handle.jsonValue();
}

function waitForLine(page, id, pattern, timeout) {
  return page.waitForFunction(
    ([tab, source]) => {
      const re = new RegExp(source);
      for (const line of globalThis.__quillmoxTest.bufferLines(tab)) {
        const match = re.exec(line.trimEnd());
        if (match) return match.slice(0);
      }
      return null;
    },
    [id, pattern.source],
    { timeout },
  );
}

// Types a command on the keyboard into the focused terminal, then Enter.
async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// Every report's marker is new in the file, so a buffer never holds an older line that matches.
let sizeMarker = 0;

// `stty size` with a marker, until the shell reports the terminal's size (a resize is sent without
// waiting, so the first report may come before the shell has it). A command typed while the shell
// still runs the last one is echoed early and its output lands after the prompt, so the report
// may follow the prompt on its line.
async function sttyMatchesTerminal(page, id) {
  for (let attempt = 1; ; attempt += 1) {
    const { rows, cols } = await hooks(page, (tab) => globalThis.__quillmoxTest.tab(tab), id);
    sizeMarker += 1;
    await typeLine(page, `echo size$((${sizeMarker}+0)) $(stty size)`);
    const [, got] = await lineMatching(
      page,
      id,
      new RegExp(`(?:^|\\s)size${sizeMarker} (\\d+ \\d+)$`),
    );
    if (got === `${rows} ${cols}`) return got;
    if (attempt === 5) assert.equal(got, `${rows} ${cols}`);
  }
}

async function shellPid(page, id) {
  await typeLine(page, 'echo pid=$$');
  const [, pid] = await lineMatching(page, id, /^pid=(\d+)$/);
  return Number(pid);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function until(condition, what, timeout = 30000) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The processes whose parent is `pid`, read from /proc.
function childPids(pid) {
  const children = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // The name is in parentheses and may hold blanks; the parent is the second field after it.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === pid && fields[0] !== 'Z') children.push(Number(entry));
  }
  return children;
}

function servedScript(run) {
  return fetch(`${run.origin}/assets/index-BBVCVm5h.js`).then((r) => r.text());
}

const bundled = (dir) => fs.readFileSync(path.join(dir, 'assets/index-BBVCVm5h.js'), 'utf8');

loopbackTest(
  'without the test option the embedded page is served, with it the test bundle',
  { browser: false },
  async ({ run }) => {
    const embedded = await servedScript(run);
    assert.ok(!embedded.includes('__quillmoxTest'));
    assert.notEqual(embedded, bundled(programs.testPage));

    const tested = await startLoopback({ testPage: true });
    try {
      assert.equal(await servedScript(tested), bundled(programs.testPage));
      assert.match(tested.stderr, /serving the test page from /);
    } finally {
      await tested.stop();
    }
  },
);

loopbackTest(
  'a test page folder without the page files is a start error',
  { browser: false },
  async () => {
    await assert.rejects(
      startLoopback({ env: { QUILLMOX_LOOPBACK_TEST_PAGE: '/nonexistent-page-folder' } }),
      /the test page folder \/nonexistent-page-folder has no \/assets\/index-BBVCVm5h\.js/,
    );
  },
);

loopbackTest(
  'through the shim: the token, the version, refusals as text and alert in the record',
  shells,
  async ({ run, browser }) => {
    const page = await testPage(browser, run);
    assert.equal(page.url(), `${run.origin}/`);
    assert.deepEqual(await browser.context.cookies(run.origin), []);
    assert.equal(
      await page.evaluate(() => sessionStorage.getItem('quillmox.loopbackToken')),
      run.token,
    );
    await page.waitForFunction(
      () => document.getElementById('about-app-version').textContent === '0.1.8',
    );
    const answers = await page.evaluate(async () => {
      const { shell } = globalThis.__quillmoxTest;
      const outcome = (p) =>
        p.then(
          (ok) => ({ ok }),
          (err) => ({ err, type: typeof err }),
        );
      return {
        transport: shell.transportKind,
        version: await outcome(shell.appVersion()),
        show: await outcome(shell.invoke('plugin:window|show', { label: 'main' })),
        nope: await outcome(shell.invoke('nope', {})),
        alert: window.alert('x'),
      };
    });
    assert.deepEqual(answers, {
      transport: 'loopback',
      version: { ok: '0.1.8' },
      show: { err: 'shell operation not allowed: plugin:window|show', type: 'string' },
      nope: { err: 'Command nope not found', type: 'string' },
      alert: undefined,
    });
    await until(
      () => run.records().some((r) => r.host === 'message_dialog' && r.message === 'x'),
      'the alert in the record file',
    );
  },
);

loopbackTest(
  'a shell tab: typed keys, stty size before and after a resize',
  shells,
  async ({ run, browser }) => {
    const page = await testPage(browser, run);
    const id = await launchShell(page);
    await typeLine(page, 'echo hi');
    await lineMatching(page, id, /^hi$/);
    const before = await sttyMatchesTerminal(page, id);
    await page.setViewportSize({ width: 760, height: 480 });
    await page.waitForFunction(
      ([tab, size]) => {
        const { rows, cols } = globalThis.__quillmoxTest.tab(tab);
        return `${rows} ${cols}` !== size;
      },
      [id, before],
    );
    const after = await sttyMatchesTerminal(page, id);
    assert.notEqual(after, before);
  },
);

loopbackTest(
  'split view with two shells: each reports its own terminal size',
  shells,
  async ({ run, browser }) => {
    const page = await testPage(browser, run);
    const first = await launchShell(page);
    const second = await launchShell(page);
    await hooks(page, () => globalThis.__quillmoxTest.toggleSplitView());
    assert.deepEqual(await hooks(page, () => globalThis.__quillmoxTest.layout().splitView), true);
    const secondSize = await sttyMatchesTerminal(page, second);
    // A press in the partner's pane makes it the active one, with the keyboard.
    await page.locator('#terminals > .term-pane').nth(0).click();
    await page.waitForFunction(
      (tab) => globalThis.__quillmoxTest.layout().activeTabId === tab,
      first,
    );
    const firstSize = await sttyMatchesTerminal(page, first);
    const tabs = await hooks(page, () => globalThis.__quillmoxTest.tabs());
    assert.equal(tabs.length, 2);
    // Side by side, each narrower than the whole stage.
    assert.ok(Number(firstSize.split(' ')[1]) < 120 && Number(secondSize.split(' ')[1]) < 120);
  },
);

loopbackTest(
  'closing a running shell asks, then its process is gone; exit 3 and reopen',
  shells,
  async ({ run, browser }) => {
    const page = await testPage(browser, run);
    const id = await launchShell(page);
    const pid = await shellPid(page, id);
    assert.ok(alive(pid));
    await page.locator('.tab .x').first().click();
    await page.locator('#ov-confirm.show').waitFor();
    await page.locator('#confirm-ok').click();
    await until(
      () => !alive(pid) || !childPids(run.child.pid).includes(pid),
      `shell ${pid} to end`,
    );
    await page.locator('#empty.show').waitFor();

    const next = await launchShell(page);
    const oldPid = await shellPid(page, next);
    await typeLine(page, 'exit 3');
    await lineMatching(page, next, /^\[process exited, code 3\]$/);
    await page.waitForFunction(() =>
      document.querySelector('.tab .tname').textContent.endsWith(' · exited'),
    );
    assert.notEqual(
      await page.locator('.tab.exited .reopen').evaluate((e) => getComputedStyle(e).display),
      'none',
    );
    await page.locator('.tab .reopen').click();
    await page.waitForFunction((old) => {
      const tabs = globalThis.__quillmoxTest.tabs();
      return tabs.length === 1 && tabs[0].id !== old && tabs[0].state !== 'exited';
    }, next);
    const [{ id: reopened }] = await hooks(page, () => globalThis.__quillmoxTest.tabs());
    const newPid = await shellPid(page, reopened);
    assert.notEqual(newPid, oldPid);
    assert.ok(alive(newPid));
  },
);

loopbackTest(
  '24 shells: a 25th creates nothing, a reopen keeps 24, closing all leaves no shell',
  { ...shells, timeout: 300000 },
  async ({ run, browser }) => {
    const page = await testPage(browser, run);
    const ids = [];
    for (let n = 0; n < 24; n += 1) ids.push(await launchShell(page));
    assert.equal(new Set(ids).size, 24);
    await until(() => childPids(run.child.pid).length >= 24, '24 shells');
    const refused = await hooks(page, async () => {
      const t = globalThis.__quillmoxTest;
      return {
        launched: await t.launchSession('shell', null, null),
        allowed: t.checkTabLimit(),
        count: t.tabs().length,
      };
    });
    assert.deepEqual(refused, { launched: null, allowed: false, count: 24 });
    const limitText = 'You can open up to 24 tabs at once. Close a tab before creating another.';
    await until(
      () => run.records().some((r) => r.host === 'message_dialog' && r.message === limitText),
      'the tab-limit alert in the record file',
    );
    assert.equal(childPids(run.child.pid).length, 24);

    await page
      .locator('.tab .reopen')
      .first()
      .evaluate((e) => e.click());
    await page.waitForFunction((first) => {
      const t = globalThis.__quillmoxTest;
      const tabs = t.tabs();
      return (
        tabs.length === 24 &&
        !tabs.some((tab) => tab.id === first) &&
        t.layout().activeTabId === tabs[23].id
      );
    }, ids[0]);

    await hooks(page, async () => {
      const t = globalThis.__quillmoxTest;
      for (const { id } of t.tabs()) await t.closeTab(id, true);
    });
    await page.locator('#empty.show').waitFor();
    assert.equal((await hooks(page, () => globalThis.__quillmoxTest.tabs())).length, 0);
    await until(() => childPids(run.child.pid).length === 0, 'no shell left');
  },
);
