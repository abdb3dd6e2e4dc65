// The workspace panel's files mode against the real desktop on the loopback host: a temporary
// project is listed in the native order with size and date texts from the files' own stat, its
// folders page by 100, and its previews (an over-large text, a PNG, a SQLite database, hostile
// Markdown, SVG and a hostile file name) show as they should, with nothing run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { tempDir } from '../e2e/harness.mjs';
import { loopbackTest } from './harness.mjs';

// The date texts are local time; the browser inherits the zone from this process.
process.env.TZ = 'Asia/Shanghai';
const { treeMetaText } = await import('../../frontend/src/rules/workspace_rules.js');

const HOSTILE = '<img src=x onerror=window.__pwned=1>';
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

function makeProject() {
  const project = tempDir('quillmox-workspace-project-');
  const write = (name, content) => {
    fs.mkdirSync(path.dirname(path.join(project, name)), { recursive: true });
    fs.writeFileSync(path.join(project, name), content);
  };
  write('alpha/beta/gamma.txt', 'deep\n');
  for (let i = 0; i < 250; i += 1) write(`many/f${String(i).padStart(3, '0')}.txt`, `${i}\n`);
  write(
    'README.md',
    `# Notes\n\n<img src=x onerror="window.__pwned=1">\n\n[x](javascript:window.__pwned=1)\n`,
  );
  write(
    'evil.svg',
    '<?xml version="1.0"?><svg onload="window.__pwned=1"><script>window.__pwned=1</script><rect width="4" height="4"/></svg>',
  );
  write('data.csv', `name,value\n${HOSTILE},1\n`);
  write('data.tsv', 'a\tb\n1\t2\n');
  write('pic.png', PNG);
  write('blob.bin', Buffer.from([0, 1, 2, 0, 255, 0]));
  write('big.txt', Buffer.alloc(4 * 1024 * 1024 + 1, 'x'));
  write(HOSTILE, 'hostile name\n');
  write('B.txt', 'B');
  write('b.txt', 'b');
  write('a.txt', '');
  execFileSync('/usr/bin/python3', [
    '-c',
    'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute("create table notes(id integer primary key, body text)"); c.commit()',
    path.join(project, 'notes.db'),
  ]);
  return project;
}

// Directories first, then the lower-cased names, the exact name breaking ties, as the desktop
// sorts (the names here are ASCII, where both lower-casings agree).
function nativeOrder(project, names) {
  const isDir = (name) => fs.statSync(path.join(project, name)).isDirectory();
  return [...names].sort((x, y) => {
    if (isDir(x) !== isDir(y)) return isDir(x) ? -1 : 1;
    const [lx, ly] = [x.toLowerCase(), y.toLowerCase()];
    if (lx !== ly) return lx < ly ? -1 : 1;
    return x < y ? -1 : x > y ? 1 : 0;
  });
}

const seen = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1', 'quillmox.coached': '1' };

loopbackTest(
  'the files mode on a real project: order, meta texts, pages and previews',
  {
    testPage: true,
    env: { SHELL: '/bin/sh' },
    timeout: 240000,
  },
  async ({ run, browser }) => {
    const project = makeProject();
    const page = await browser.open(run.url, seen);
    await page.waitForFunction(
      () => globalThis.__quillmoxTest && !document.getElementById('boot-splash'),
    );
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    const id = await page.evaluate(
      (project) => __quillmoxTest.launchSession('shell', project, null),
      project,
    );
    await page.evaluate((id) => __quillmoxTest.setSidePanelMode(id, 'files'), id);
    await page.locator('#workspace-file-tree > .ws-tree-node').first().waitFor();

    const names = fs.readdirSync(project);
    const rows = await page.$$eval('#workspace-file-tree > .ws-tree-node > .ws-tree-row', (rows) =>
      rows.map((r) => [
        r.querySelector('.ws-tree-name').textContent,
        r.querySelector('.ws-tree-meta')?.textContent ?? '',
      ]),
    );
    assert.deepEqual(
      rows.map(([name]) => name),
      nativeOrder(project, names),
    );
    for (const [name, meta] of rows) {
      const stat = fs.statSync(path.join(project, name));
      const expected = treeMetaText({
        is_dir: stat.isDirectory(),
        size_bytes: stat.size,
        modified_unix_seconds: Math.floor(stat.mtimeMs / 1000),
      });
      assert.equal(meta, expected, name);
    }
    assert.equal(await page.textContent('#workspace-project'), path.basename(project));

    const row = (relative) =>
      page.locator(`.ws-tree-node[data-workspace-path="${relative}"] > .ws-tree-row`);
    await row('alpha').click();
    await row('alpha/beta').click();
    assert.equal(await row('alpha/beta/gamma.txt').evaluate((r) => r.style.paddingLeft), '36px');
    await row('many').click();
    await page.waitForFunction(
      () => document.querySelectorAll('[data-workspace-path^="many/"]').length === 100,
    );
    await page.waitForFunction(
      () => {
        const view = document.getElementById('workspace-files-view');
        view.scrollTop = view.scrollHeight;
        return document.querySelectorAll('[data-workspace-path^="many/"]').length === 250;
      },
      null,
      { polling: 100 },
    );
    await row('many').click();

    const open = async (relative) => {
      await row(relative).click();
      await page.waitForFunction(
        () => document.getElementById('workspace-preview-code').textContent !== 'Loading…',
      );
    };
    const pane = () =>
      page.evaluate(() => ({
        title: document.getElementById('workspace-preview-title').textContent,
        notice: document.getElementById('workspace-preview-notice').textContent,
        code: document.getElementById('workspace-preview-code').textContent,
        image: document.getElementById('workspace-preview-image').hidden
          ? null
          : document.getElementById('workspace-preview-image').src,
      }));
    await open('big.txt');
    assert.equal((await pane()).notice, 'File is too large to preview (4.0 MiB)');
    await open('pic.png');
    assert.equal((await pane()).image, `data:image/png;base64,${PNG.toString('base64')}`);
    await open('notes.db');
    // The database shows as the desktop answers it: its listing as code once the desktop lists
    // schemas, its notice while it answers `binary`.
    const database = await page.evaluate(
      (project) =>
        __quillmoxTest.shell.invoke('read_workspace_file', {
          project,
          relativePath: 'notes.db',
          maxBytes: 536870912,
        }),
      project,
    );
    if (database.kind === 'database')
      assert.deepEqual(await pane(), {
        title: 'notes.db',
        notice: '',
        code: database.content,
        image: null,
      });
    else
      assert.deepEqual(
        [database.kind, (await pane()).notice],
        ['binary', 'Binary files cannot be previewed'],
      );
    await open('blob.bin');
    assert.equal((await pane()).notice, 'Binary files cannot be previewed');
    await open(HOSTILE);
    assert.deepEqual(await pane(), {
      title: HOSTILE,
      notice: '',
      code: 'hostile name\n',
      image: null,
    });
    await open('data.csv');
    assert.deepEqual(
      await page.$$eval('.ws-table-wrap td', (cells) => cells.map((c) => c.textContent)),
      [HOSTILE, '1'],
    );
    const unsafe = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('.workspace-panel *')].flatMap((e) =>
          [...e.attributes]
            .filter((a) => /^on/i.test(a.name) || /javascript:/i.test(a.value))
            .map((a) => `${e.tagName} ${a.name}`),
        ),
      );
    await row('README.md').click();
    await page.locator('#workspace-markdown-preview h1').waitFor();
    assert.deepEqual(await unsafe(), []);
    await row('evil.svg').click();
    await page.locator('.ws-svg-preview svg rect').waitFor();
    assert.deepEqual(await unsafe(), []);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.deepEqual(dialogs, []);
  },
);
