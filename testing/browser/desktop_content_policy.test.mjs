// The shipped page on the loopback host under its content security policy, in chromium: the
// policy the host sends names the module and the inline boot script by the hashes of the files it
// serves (and no eval: the window's test checks that at run time, as chromium lets the test's own
// evaluations through); normal use reports no violation; a script or an event handler put into
// the page later is refused and reported.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';

import { pageSettings, SETTINGS_HEADER } from '../../frontend/page_settings.mjs';
import { loopbackTest, POLICY_VIOLATION } from './harness.mjs';

const STORAGE = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1', 'quillmox.coached': '1' };
const hashSource = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

// Every violation the document reports, from its first script on.
function recordViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) =>
    window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI }),
  );
}

async function openRecorded(browser, url) {
  const page = browser.watch(await browser.context.newPage());
  await page.addInitScript((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, STORAGE);
  await page.addInitScript(recordViolations);
  const response = await page.goto(url);
  await page.waitForFunction(() => !document.getElementById('boot-splash'));
  return { page, response };
}

async function expectedPolicy(page, html) {
  const module = await page.evaluate(async () => {
    const bytes = new Uint8Array(await (await fetch('/assets/index-BBVCVm5h.js')).arrayBuffer());
    return Array.from(bytes);
  });
  const boot = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(([, text]) =>
    hashSource(Buffer.from(text)),
  );
  const images = new URL(pageSettings(fs.readFileSync(SETTINGS_HEADER, 'utf8')).QR_IMAGE_SERVICE)
    .origin;
  return (
    `default-src 'self'; script-src 'self' ${[hashSource(Buffer.from(module)), ...boot].join(' ')}; ` +
    `style-src 'self' 'unsafe-inline'; img-src 'self' data: ${images}; object-src 'none'; base-uri 'none'; ` +
    "frame-ancestors 'none'"
  );
}

loopbackTest(
  'the host sends the policy; the boot script runs by its hash and normal use reports no violation',
  {},
  async ({ run, browser }) => {
    const { page, response } = await openRecorded(browser, run.url);
    const html = await response.text();
    assert.equal(response.headers()['content-security-policy'], await expectedPolicy(page, html));
    assert.equal(await page.evaluate(() => document.documentElement.dataset.bootTheme), 'dark');
    await page.waitForFunction(
      () => document.getElementById('about-app-version').textContent === '0.1.8',
    );
    // A round through the title bar's dialogs, the theme and the new-session dialog.
    for (const [button, overlay] of [
      ['#btn-help', '#ov-help'],
      ['#btn-about', '#ov-about'],
      ['#btn-settings', '#ov-settings'],
      ['#btn-new', '#ov-new'],
    ]) {
      await page.click(button);
      await page.waitForSelector(`${overlay}.show`);
      await page.keyboard.press('Escape');
    }
    await page.click('#btn-theme');
    assert.equal(await page.evaluate(() => document.body.dataset.theme), 'light');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  },
);

loopbackTest(
  'an injected script and an injected handler do not run, and each is reported',
  { violations: true },
  async ({ run, browser }) => {
    const { page } = await openRecorded(browser, run.url);
    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__injected = 1;';
      document.body.append(script);
      document.body.insertAdjacentHTML(
        'beforeend',
        '<img src="/logo.png" onload="window.__handled = 1">',
      );
    });
    await page.waitForFunction(() => window.__violations.length >= 2);
    assert.deepEqual(
      await page.evaluate(() => [typeof window.__injected, typeof window.__handled]),
      ['undefined', 'undefined'],
    );
    const directives = await page.evaluate(() =>
      window.__violations.map((v) => v.directive).sort(),
    );
    assert.deepEqual(directives, ['script-src-attr', 'script-src-elem']);
    assert.ok(browser.consoleLines.some((line) => POLICY_VIOLATION.test(line)));
  },
);
