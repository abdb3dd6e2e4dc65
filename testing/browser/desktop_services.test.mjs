// The service overlays of the page's test bundle against the real desktop on the loopback host:
// Diagnostics shows the host's own paths, an export writes the redacted report where the save
// dialog says (the home folder masked), Paired devices lists stored pairings and deletes the
// expired one from disk, clearing empties recent.json and the pairing files (checked with
// python3), and the first-run guide's relay reaches config.json as default_relay.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startRelay, tempDir } from '../e2e/harness.mjs';
import { loopbackTest } from './harness.mjs';

// The browser shows times in its local zone; UTC here, so the log's stamps read back by toISOString.
process.env.TZ = 'UTC';

const DAY = 86400;
const key = (bytes) => randomBytes(bytes).toString('base64url');

// A stored pairing of a project, as the relay child writes it, made `ageSecs` ago.
function writePairing(project, relay, ageSecs) {
  const record = {
    version: 1,
    created_at_unix: Math.floor(Date.now() / 1000) - ageSecs,
    relay,
    room: key(12),
    kind: 'shell',
    cli_private_key: key(32),
    cli_public_key: key(32),
    token: key(16),
  };
  const file = path.join(project, '.quillmox', 'session_shell.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `${JSON.stringify(record, null, 2)}\n`, { mode: 0o600 });
  return file;
}

// A config folder seeded with recent records of the given projects (one shell session each, or
// one of /tmp), and /bin/sh.
function desktopEnv(projects = ['/tmp']) {
  const configHome = tempDir('quillmox-services-config-');
  const appDir = path.join(configHome, 'quillmox');
  fs.mkdirSync(appDir, { recursive: true });
  const records = projects.map((project, n) => ({
    id: `shell-${n}`,
    kind: 'shell',
    program: '/bin/sh',
    args: [],
    project,
    relay: `wss://relay${n}.example`,
    last_used_at: 100 - n,
    use_count: n + 1,
  }));
  fs.writeFileSync(path.join(appDir, 'recent.json'), JSON.stringify({ version: 1, records }));
  return { appDir, env: { SHELL: '/bin/sh', XDG_CONFIG_HOME: configHome } };
}

const exists = (file) =>
  execFileSync('/usr/bin/python3', [
    '-c',
    'import os,sys; print(os.path.exists(sys.argv[1]))',
    file,
  ])
    .toString()
    .trim();

async function servicesPage(browser, run, storage) {
  const page = await browser.open(run.url, storage);
  await page.waitForFunction(
    () => globalThis.__quillmoxTest && !document.getElementById('boot-splash'),
  );
  return page;
}

const seen = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1', 'quillmox.coached': '1' };
const diagnosticsSetup = desktopEnv();
const reportFile = path.join(tempDir('quillmox-report-'), 'report.txt');

loopbackTest(
  "diagnostics: the host's own paths, and an export with the home folder masked",
  {
    testPage: true,
    env: diagnosticsSetup.env,
    dialogs: { save: [reportFile] },
  },
  async ({ run, browser }) => {
    const page = await servicesPage(browser, run, seen);
    await page.evaluate(() => __quillmoxTest.openDiagnostics());
    await page.waitForFunction(
      () => document.querySelectorAll('#diag-info .diag-row').length === 5,
    );
    const rows = Object.fromEntries(
      await page.$$eval('#diag-info .diag-row', (rows) =>
        rows.map((r) => [r.children[0].textContent, r.children[1].textContent]),
      ),
    );
    assert.equal(rows['Config file'], path.join(diagnosticsSetup.appDir, 'config.json'));
    assert.equal(rows['Recent-sessions file'], path.join(diagnosticsSetup.appDir, 'recent.json'));
    assert.equal(fs.realpathSync(rows['GUI executable']), fs.realpathSync(run.child.spawnfile));
    assert.equal(
      await page.locator('#diag-log').textContent(),
      'Current session is not in relay mode; no log.',
    );

    await page.click('#btn-diag-export');
    await page.waitForFunction(
      () => document.getElementById('diag-export-status').textContent === 'Diagnostics saved',
    );
    const report = fs.readFileSync(reportFile, 'utf8');
    assert.ok(report.includes('0.1.8'), report.slice(0, 300));
    assert.ok(!report.includes(run.home), 'the home folder is masked');
    const save = run.records().find((r) => r.host === 'save_dialog');
    assert.match(save.default_path, /^quillmox-diagnostics-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.txt$/);
  },
);

const relaySetup = desktopEnv();
loopbackTest(
  "diagnostics: a relay tab shows the tail of its relay child's cli.log",
  { testPage: true, env: relaySetup.env },
  async ({ run, browser }) => {
    const relay = await startRelay();
    try {
      const project = tempDir('quillmox-relay-project-');
      const page = await servicesPage(browser, run, seen);
      const id = await page.evaluate(
        ([project, url]) => __quillmoxTest.launchSession('shell', project, url),
        [project, relay.url],
      );
      const tab = await page.evaluate((id) => __quillmoxTest.tab(id), id);
      assert.equal(tab.mode, 'relay');
      assert.ok(tab.logPath, 'the relay child names its log');
      await page.evaluate(() => __quillmoxTest.openDiagnostics());
      await page.waitForFunction(
        () => {
          const text = document.getElementById('diag-log').textContent;
          return text.includes('secure pairing URL:');
        },
        null,
        { timeout: 60000 },
      );
      const shown = await page.locator('#diag-log').textContent();
      // The file's lines with their Unix seconds as the local (UTC) date and time.
      const onDisk = fs
        .readFileSync(tab.logPath, 'utf8')
        .replace(
          /^\[(\d+)\]/gm,
          (_, seconds) =>
            `[${new Date(seconds * 1000).toISOString().slice(0, 19).replace('T', ' ')}]`,
        );
      assert.match(shown, /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] /m);
      assert.ok(
        onDisk.includes(shown.slice(0, 40)),
        `the shown text comes from ${tab.logPath}:\n${shown}`,
      );
      // The pairing link's line names no link; the dialog says why.
      const linkLine = shown.split('\n').find((line) => line.includes('secure pairing URL:'));
      assert.match(
        linkLine,
        /secure pairing URL: \(the link is never written to the log; see the pairing view\)$/,
      );
    } finally {
      relay.child.kill('SIGKILL');
    }
  },
);

const clearSetup = desktopEnv();
loopbackTest(
  'clearing the recent sessions empties recent.json on disk',
  { testPage: true, env: clearSetup.env },
  async ({ run, browser }) => {
    const page = await servicesPage(browser, run, seen);
    await page.evaluate(() => __quillmoxTest.openOverlay('ov-clear'));
    await page.uncheck('#clr-pairings');
    await page.click('#btn-clear-confirm');
    await page.waitForFunction(() =>
      document.getElementById('clr-status').textContent.startsWith('Cleared'),
    );
    assert.equal(
      await page.locator('#clr-status').textContent(),
      'Cleared: 0 pairings · 0 logs · 1 records · crash log no',
    );
    const records = execFileSync('/usr/bin/python3', [
      '-c',
      'import json,sys; print(len(json.load(open(sys.argv[1]))["records"]))',
      path.join(clearSetup.appDir, 'recent.json'),
    ]);
    assert.equal(records.toString().trim(), '0');
  },
);

const projects = [tempDir('quillmox-project-fresh-'), tempDir('quillmox-project-old-')];
const devicesSetup = desktopEnv(projects);
const freshPairing = writePairing(projects[0], 'wss://relay0.example', 60);
const oldPairing = writePairing(projects[1], 'wss://relay1.example', 2 * DAY);
loopbackTest(
  'paired devices: the stored pairings listed, the expired one gone from disk; clearing removes the rest',
  {
    testPage: true,
    env: devicesSetup.env,
  },
  async ({ run, browser }) => {
    const page = await servicesPage(browser, run, seen);
    await page.evaluate(() => __quillmoxTest.openPairedDevices());
    await page.waitForFunction(() => document.querySelectorAll('#dev-list .dev-row').length === 1);
    assert.equal(await page.locator('#dev-list .dev-proj').textContent(), `shell · ${projects[0]}`);
    assert.match(
      await page.locator('#dev-list .dev-meta').textContent(),
      /^wss:\/\/relay0\.example · Paired .+ · used 1x$/,
    );
    assert.equal(exists(oldPairing), 'False');
    assert.equal(exists(freshPairing), 'True');

    await page.evaluate(() => __quillmoxTest.openOverlay('ov-clear'));
    await page.click('#btn-clear-confirm');
    await page.waitForFunction(() =>
      document.getElementById('clr-status').textContent.startsWith('Cleared'),
    );
    assert.equal(exists(freshPairing), 'False');
    const records = execFileSync('/usr/bin/python3', [
      '-c',
      'import json,sys; print(len(json.load(open(sys.argv[1]))["records"]))',
      path.join(devicesSetup.appDir, 'recent.json'),
    ]);
    assert.equal(records.toString().trim(), '0');
  },
);

const guideSetup = desktopEnv();
loopbackTest(
  "the first-run guide's relay reaches config.json as default_relay",
  { testPage: true, env: guideSetup.env },
  async ({ run, browser }) => {
    const page = await servicesPage(browser, run, { 'quillmox.lang': 'en' });
    await page.locator('#ov-onboard.show').waitFor();
    await page.click('#ob-next');
    await page.click('#ob-next');
    await page.fill('#ob-relay', 'wss://relay.guide.example');
    await page.click('#ob-next');
    const configFile = path.join(guideSetup.appDir, 'config.json');
    const deadline = Date.now() + 30000;
    while (
      !fs.existsSync(configFile) ||
      !fs.readFileSync(configFile, 'utf8').includes('relay.guide.example')
    ) {
      if (Date.now() > deadline) throw new Error('config.json never held the relay');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.equal(
      JSON.parse(fs.readFileSync(configFile, 'utf8')).default_relay,
      'wss://relay.guide.example',
    );
    await page.click('#ob-skip');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmox.onboarded')), '1');
  },
);
