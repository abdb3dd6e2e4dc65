// A config.json the desktop cannot read, in the shipped page on the loopback host: Settings open
// under a banner that names the file and what is wrong with it, and the first change saved keeps
// the old bytes beside the new file, with their mode, and says where.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { tempDir, waitUntil } from '../e2e/harness.mjs';
import { loopbackTest } from './harness.mjs';

// Above the desktop's 4 MiB limit for a configuration.
const OVERSIZED = `{"default_relay": "${'x'.repeat(4 * 1024 * 1024)}"}`;

const cases = [
  {
    name: 'a trailing comma',
    text: '{\n  "favorites": ["/fav/one"],\n  "default_tool": "codex",\n}\n',
    detail: /config\.json: .+ at line \d+ column \d+/,
  },
  {
    name: 'one too large',
    text: OVERSIZED,
    detail: /config\.json: the file holds 4194325 bytes, above the limit of 4194304/,
  },
];

for (const c of cases) {
  const configHome = tempDir('quillmox-unreadable-config-');
  const appDir = path.join(configHome, 'quillmox');
  const file = path.join(appDir, 'config.json');
  fs.mkdirSync(appDir, { recursive: true });
  fs.writeFileSync(file, c.text, { mode: 0o640 });
  fs.chmodSync(file, 0o640);

  loopbackTest(
    `${c.name}: Settings show why, and the first save keeps the file beside the new one`,
    { env: { SHELL: '/bin/sh', XDG_CONFIG_HOME: configHome } },
    async ({ run, browser }) => {
      const page = await browser.open(run.url, {
        'quillmox.lang': 'en',
        'quillmox.onboarded': '1',
        'quillmox.coached': '1',
      });
      await page.waitForFunction(() => !document.getElementById('boot-splash'));
      await page.click('#btn-settings');
      await page.waitForFunction(() =>
        document.getElementById('ov-settings').classList.contains('show'),
      );
      const banner = page.locator('#config-banner');
      await banner.waitFor({ state: 'visible' });
      const shown = await banner.textContent();
      assert.match(shown, /^The configuration could not be read: failed to (parse|read) /);
      assert.ok(shown.includes(file), shown);
      assert.match(shown, c.detail);

      await page.uncheck('#set-return');
      await page.waitForFunction(() =>
        document.getElementById('config-banner').textContent.includes('was kept as'),
      );
      const kept = fs
        .readdirSync(appDir)
        .filter((name) => name.startsWith('config.json.unreadable-'));
      assert.equal(kept.length, 1, fs.readdirSync(appDir).join());
      const keptFile = path.join(appDir, kept[0]);
      assert.equal(fs.readFileSync(keptFile, 'utf8'), c.text);
      assert.equal(fs.statSync(keptFile).mode & 0o777, 0o640);
      assert.ok((await banner.textContent()).includes(keptFile));
      assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).return_to_launcher, false);

      // The new file reads: the next change replaces it and keeps nothing more.
      await page.check('#set-return');
      await waitUntil(() => JSON.parse(fs.readFileSync(file, 'utf8')).return_to_launcher === true, {
        what: 'the second save',
      });
      assert.equal(
        fs.readdirSync(appDir).filter((name) => name.startsWith('config.json.unreadable-')).length,
        1,
      );
    },
  );
}
