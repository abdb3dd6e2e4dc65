import assert from 'node:assert/strict';
import { test } from 'node:test';

// The date texts are local time: the test fixes the zone before any date is made.
process.env.TZ = 'Asia/Shanghai';

const {
  draggedPreviewHeight,
  panelWidth,
  projectBaseName,
  storedPreviewHeight,
  storedWidth,
  treeDateText,
  treeMetaText,
  treeSizeText,
  widthFamily,
} = await import('../src/rules/workspace_rules.js');

const KEY = 'quillmox.workspacePanelWidth';

test('panel widths by mode, stored value, shared fallback and window', () => {
  const rows = [
    // mode, stored entries, window width, width
    ['files', { [`${KEY}.files`]: '1000' }, 1400, 720],
    ['files', { [`${KEY}.files`]: '100' }, 1400, 280],
    ['files', { [`${KEY}.files`]: 'wide' }, 1400, 360],
    ['files', { [`${KEY}.files`]: '' }, 1400, 280],
    ['files', { [`${KEY}.files`]: '412.5' }, 1400, 413],
    ['files', {}, 1400, 360],
    ['files', { [KEY]: '500' }, 1400, 500],
    ['git', { [KEY]: '500' }, 1400, 500],
    ['history', { [KEY]: '500', [`${KEY}.git`]: '300' }, 1400, 300],
    ['history', { [`${KEY}.files`]: '600' }, 1400, 360],
    ['shell', { [KEY]: '500' }, 1400, 440],
    ['shell', { [`${KEY}.shell`]: 'wide' }, 1400, 360],
    ['shell', {}, 600, 360],
    ['shell', { [`${KEY}.shell`]: '700' }, 1000, 600],
    ['shell', {}, 300, 280],
    ['files', { [`${KEY}.files`]: '700' }, 300, 700],
  ];
  for (const [mode, stored, innerWidth, width] of rows) {
    const read = (key) => (Object.hasOwn(stored, key) ? stored[key] : null);
    assert.equal(
      panelWidth(mode, storedWidth(widthFamily(mode), read), innerWidth),
      width,
      `${mode} ${JSON.stringify(stored)}`,
    );
  }
});

test('preview heights: stored from 140 up, dragged within the body', () => {
  assert.deepEqual(['120', '140', '300', '5000', 'x', '', null].map(storedPreviewHeight), [
    null,
    140,
    300,
    5000,
    null,
    null,
    null,
  ]);
  assert.equal(draggedPreviewHeight(500, 800, 700), 140);
  assert.equal(draggedPreviewHeight(500, 800, 500), 300);
  assert.equal(draggedPreviewHeight(500, 800, 100), 395);
  assert.equal(draggedPreviewHeight(200, 800, 100), 140);
});

test('project base names', () => {
  const rows = [
    ['/home/u/proj/', 'proj'],
    ['C:\\work\\app\\\\', 'app'],
    ['/', '/'],
    ['proj', 'proj'],
    ['', ''],
    [null, ''],
    ['/a/b\\c', 'c'],
  ];
  for (const [path, name] of rows) assert.equal(projectBaseName(path), name, String(path));
});

test('tree size and date texts', () => {
  const sizes = [
    [0, false, '0 B'],
    [1023.4, false, '1023 B'],
    [1536, false, '1.5 KB'],
    [2048, false, '2 KB'],
    [15000, false, '15 KB'],
    [5 * 1024 ** 2, false, '5 MB'],
    [1.5 * 1024 ** 3, false, '1.5 GB'],
    [3 * 1024 ** 4, false, '3072 GB'],
    [4096, true, ''],
    [-1, false, ''],
    [NaN, false, ''],
    [Infinity, false, ''],
    [null, false, ''],
  ];
  for (const [bytes, isDir, text] of sizes)
    assert.equal(treeSizeText(bytes, isDir), text, String(bytes));
  const dates = [
    [0, '1970-01-01 08:00'],
    [1700000000, '2023-11-15 06:13'],
    [null, ''],
    [-1, ''],
    [NaN, ''],
    [Infinity, ''],
    [9e15, ''],
    ['1700000000', ''],
  ];
  for (const [seconds, text] of dates) assert.equal(treeDateText(seconds), text, String(seconds));
  assert.equal(
    treeMetaText({ is_dir: false, size_bytes: 1536, modified_unix_seconds: 1700000000 }),
    '1.5 KB · 2023-11-15 06:13',
  );
  assert.equal(treeMetaText({ is_dir: false, size_bytes: 0, modified_unix_seconds: null }), '0 B');
  assert.equal(treeMetaText({ is_dir: true, size_bytes: 0, modified_unix_seconds: null }), '');
  assert.equal(
    treeMetaText({ is_dir: true, size_bytes: 0, modified_unix_seconds: 0 }),
    '1970-01-01 08:00',
  );
});
