// Drives the test bundle of the page in Debian's chromium over a tiny static server on
// 127.0.0.1:0. The page talks to the stub host, installed before the page loads.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const CHROMIUM = process.env.QUILLMOX_CHROMIUM || '/usr/bin/chromium';
const frontend = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

// Without chromium the tests are skipped, except in CI, where configure already failed.
export const skipReason =
  existsSync(CHROMIUM) || process.env.CI === 'true'
    ? false
    : `${CHROMIUM} not found; scripts/install-deps.sh installs chromium`;

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

function testBundleDir() {
  if (process.env.QUILLMOX_PAGE_TEST_DIR) return process.env.QUILLMOX_PAGE_TEST_DIR;
  const out = mkdtempSync(join(tmpdir(), 'qmx-page-test-'));
  execFileSync(process.execPath, ['build.mjs', '--out', out, '--test'], { cwd: frontend });
  return out;
}

function startStaticServer(root) {
  const server = createServer((request, response) => {
    const path = normalize(new URL(request.url, 'http://x').pathname).replace(/^\/+/, '');
    let file = join(root, path || 'index.html');
    if (!file.startsWith(root) || !existsSync(file) || !extname(file))
      file = join(root, 'index.html');
    response.writeHead(200, {
      'content-type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
    });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const FLAGS = [
  '--headless',
  '--no-sandbox', // the tests run as root; the page under test is ours
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser and server per test file; each `openPage` gets a fresh context (fresh storage).
// `flags` are added to the browser's command line.
export async function startHarness({ flags = [] } = {}) {
  const server = await startStaticServer(testBundleDir());
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...FLAGS, ...flags],
  });
  const pages = [];

  // storage: localStorage entries set before the first load only (reloads keep what the page
  // stored); 'quillmox.coached' is '1' unless given ('' counts as not seen). answers: the stub's scripted answers; `script` is source of an init function body
  // that may add function answers to `answers`. userAgent, viewport, locale: context options.
  async function openPage({
    storage: entries = {},
    answers = {},
    script = '',
    userAgent,
    viewport,
    clock,
    locale,
  } = {}) {
    // The coach marks, which cover the window, count as seen unless a test says otherwise.
    const storage = { 'quillmox.coached': '1', ...entries };
    const contextOptions = {
      userAgent,
      locale,
      viewport: viewport ?? { width: 1040, height: 700 },
    };
    const { context, page } = clock
      ? await openPausedPage(contextOptions)
      : await openContextPage(contextOptions);
    page.setDefaultTimeout(30000);
    const errors = [];
    const consoleLines = [];
    page.on('pageerror', (error) => errors.push(error));
    page.on('console', (line) => consoleLines.push(`${line.type()}: ${line.text()}`));
    await page.addInitScript(
      ({ storage, answers, script }) => {
        if (!sessionStorage.getItem('qmx-preset')) {
          sessionStorage.setItem('qmx-preset', '1');
          for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
        }
        const config = { answers: { 'plugin:app|version': '0.1.8', ...answers } };
        if (script) new Function('answers', script)(config.answers);
        window.__QUILLMOX_STUB__ = config;
      },
      { storage, answers, script },
    );
    pages.push({ context, errors, consoleLines });
    page.qmx = { errors, consoleLines, context };
    return page;
  }

  async function openContextPage(contextOptions) {
    const context = await browser.newContext(contextOptions);
    return { context, page: await context.newPage() };
  }

  // Time stands still until the test runs it forward. The installed clock runs until paused, and
  // a pause must lie ahead of it: take the first early moment still ahead, so the page starts
  // well before 500 ms. On a machine so busy that 400 ms pass before the pause, start afresh.
  async function openPausedPage(contextOptions) {
    for (let attempt = 1; ; attempt += 1) {
      const opened = await openContextPage(contextOptions);
      await opened.page.clock.install({ time: 0 });
      for (let at = 20; at <= 400; at += 20) {
        try {
          await opened.page.clock.pauseAt(at);
          return opened;
        } catch (error) {
          if (at === 400 && attempt === 10) throw error;
        }
      }
      await opened.context.close();
    }
  }

  async function load(page, path = '/') {
    await page.goto(origin + path);
    await page.waitForFunction(() => globalThis.__quillmoxTest !== undefined);
  }

  async function stop() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
    const failures = pages.flatMap((p) => p.errors);
    if (failures.length) {
      for (const p of pages) console.error(p.consoleLines.join('\n'));
      throw new Error(`uncaught page errors: ${failures.map((e) => e.message).join('; ')}`);
    }
  }

  return { origin, openPage, load, stop };
}
