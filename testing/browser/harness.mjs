// Browser tests of the page on the loopback host: starts quillmox (or the host probe) with
// QUILLMOX_DESKTOP_HOST=loopback and temporary HOME and XDG folders, reads its launch URL, and
// opens it in Debian's chromium through playwright-core with a temporary profile. Console lines
// and page errors are collected; an uncaught page error fails the test. On a failure the host's
// standard error, the console and the record file are printed. Teardown kills the process group.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';

import { chromium } from 'playwright-core';

import { tempDir } from '../e2e/harness.mjs';

export const CHROMIUM = '/usr/bin/chromium';

// Paths of the built programs, handed over by ctest.
export const programs = {
  quillmox: process.env.QUILLMOX_EXECUTABLE,
  probe: process.env.QUILLMOX_LOOPBACK_PROBE,
  // The page's test bundle, served only when a test asks for it (`testPage: true`).
  testPage: process.env.QUILLMOX_PAGE_TEST_DIR,
};

// Without chromium a browser test is skipped with the reason, except in CI, where the configure
// has already failed.
export const browserSkip =
  fs.existsSync(CHROMIUM) || process.env.CI === 'true'
    ? false
    : `${CHROMIUM} not found; scripts/install-deps.sh installs chromium`;

// Chromium's own sandbox needs an unprivileged user; the tests run as root, and the page under
// test is ours.
export const CHROMIUM_FLAGS = [
  '--headless',
  ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const URL_LINE = /^http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64})$/;

// A started host: its launch URL, origin, port and token, the record of its facility uses, and
// its exit. `stop` kills its process group.
export class LoopbackRun {
  constructor(child, home, recordFile) {
    this.child = child;
    this.home = home;
    this.recordFile = recordFile;
    this.stderr = '';
    this.stdoutLines = [];
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => resolve({ code, signal }));
    });
    const lines = readline.createInterface({ input: child.stdout });
    this.ready = new Promise((resolve, reject) => {
      lines.on('line', (line) => {
        this.stdoutLines.push(line);
        if (this.stdoutLines.length > 1) return;
        const match = URL_LINE.exec(line);
        if (!match) reject(new Error(`not a launch URL: ${line}`));
        this.url = line;
        this.port = Number(match[1]);
        this.token = match[2];
        this.origin = `http://127.0.0.1:${this.port}`;
        this.host = `127.0.0.1:${this.port}`;
        resolve(this);
      });
      this.exited.then(({ code, signal }) => {
        reject(
          new Error(`the host ended before its launch URL (${code ?? signal}): ${this.stderr}`),
        );
      });
    });
  }

  // Every line of the record file, parsed.
  records() {
    if (!fs.existsSync(this.recordFile)) return [];
    return fs
      .readFileSync(this.recordFile, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try {
        process.kill(-this.child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    return this.exited;
  }
}

// program: the executable (default: quillmox); env: extra variables; dialogs: the dialog script
// as an object; args: the command line; testPage: serve the page's test bundle (with its hooks)
// in place of the embedded page.
export async function startLoopback({
  program = programs.quillmox,
  env = {},
  dialogs,
  args = [],
  testPage = false,
} = {}) {
  if (!program)
    throw new Error(
      'the program to start is not set (QUILLMOX_EXECUTABLE, QUILLMOX_LOOPBACK_PROBE)',
    );
  if (testPage && !programs.testPage) throw new Error('QUILLMOX_PAGE_TEST_DIR is not set');
  const home = tempDir('quillmox-browser-');
  const recordFile = path.join(home, 'record.jsonl');
  const variables = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_STATE_HOME: path.join(home, 'state'),
    QUILLMOX_DESKTOP_HOST: 'loopback',
    QUILLMOX_LOOPBACK_RECORD: recordFile,
    ...(testPage ? { QUILLMOX_LOOPBACK_TEST_PAGE: programs.testPage } : {}),
    ...env,
  };
  if (dialogs) {
    const script = path.join(home, 'dialogs.json');
    fs.writeFileSync(script, JSON.stringify(dialogs));
    variables.QUILLMOX_LOOPBACK_DIALOGS = script;
  }
  const child = spawn(program, args, {
    env: variables,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = new LoopbackRun(child, home, recordFile);
  try {
    return await run.ready;
  } catch (error) {
    await run.stop();
    throw error;
  }
}

// Chromium with a profile of its own; `open` gives a new page with its console and errors kept.
export class BrowserSession {
  static async launch() {
    const profile = tempDir('quillmox-chromium-');
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 1040, height: 700 },
    });
    return new BrowserSession(context);
  }

  constructor(context) {
    this.context = context;
    this.consoleLines = [];
    this.pageErrors = [];
    // The blank page the browser starts with goes once a page of the test exists: closing the
    // last page of the context would close the context.
    this.blankPages = context.pages();
  }

  watch(page) {
    for (const blank of this.blankPages.splice(0)) blank.close();
    page.setDefaultTimeout(30000);
    page.on('console', (line) => this.consoleLines.push(`${line.type()}: ${line.text()}`));
    page.on('pageerror', (error) => this.pageErrors.push(error));
    return page;
  }

  // storage: localStorage entries set before every load of the page.
  async open(url, storage) {
    const page = this.watch(await this.context.newPage());
    if (storage) {
      await page.addInitScript((entries) => {
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, storage);
    }
    await page.goto(url);
    return page;
  }

  close() {
    return this.context.close();
  }
}

// The page's storage of a user who has seen the guide and the coach marks, in English.
export const SEEN_STORAGE = {
  'quillmox.lang': 'en',
  'quillmox.onboarded': '1',
  'quillmox.coached': '1',
};

// The test bundle opened with SEEN_STORAGE, once its hooks exist and the splash has gone.
export async function openTestPage(browser, run) {
  const page = await browser.open(run.url, SEEN_STORAGE);
  await page.waitForFunction(
    () => globalThis.__quillmoxTest && !document.getElementById('boot-splash'),
  );
  return page;
}

function printEvidence(run, browser) {
  const parts = [];
  if (run) {
    parts.push(`--- host standard error\n${run.stderr}`);
    parts.push(
      `--- record file\n${fs.existsSync(run.recordFile) ? fs.readFileSync(run.recordFile, 'utf8') : '(none)'}`,
    );
  }
  if (browser) {
    parts.push(`--- console\n${browser.consoleLines.join('\n')}`);
    parts.push(
      `--- page errors\n${browser.pageErrors.map((e) => e.stack ?? e.message).join('\n')}`,
    );
  }
  console.error(parts.join('\n'));
}

// What chromium writes to the console when the page's content security policy refuses something.
export const POLICY_VIOLATION = /Content Security Policy/;

// A test with a started host and, unless `browser: false`, a browser. The body gets
// {run, browser, t} (t: the node:test context); after it every page error, and unless
// `violations: true` every refusal by the content security policy, fails the test.
export function loopbackTest(name, options, body) {
  const { browser: withBrowser = true, timeout = 120000, violations = false, ...start } = options;
  test(name, { skip: withBrowser ? browserSkip : false, timeout }, async (t) => {
    let run;
    let browser;
    try {
      run = await startLoopback(start);
      if (withBrowser) browser = await BrowserSession.launch();
      await body({ run, browser, t });
      if (browser?.pageErrors.length) {
        throw new Error(
          `uncaught page errors: ${browser.pageErrors.map((e) => e.message).join('; ')}`,
        );
      }
      const refused = violations
        ? []
        : (browser?.consoleLines ?? []).filter((line) => POLICY_VIOLATION.test(line));
      if (refused.length)
        throw new Error(`the content security policy refused: ${refused.join('; ')}`);
    } catch (error) {
      printEvidence(run, browser);
      throw error;
    } finally {
      await browser?.close();
      await run?.stop();
    }
  });
}
