import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildPartialPatch,
  diffPieces,
  firstFileSection,
  parseDiff,
  parseHunkHeader,
  selectableLines,
} from '../src/rules/git_patch.js';

const HEADER = [
  'diff --git a/f.txt b/f.txt',
  'index 1111111..2222222 100644',
  '--- a/f.txt',
  '+++ b/f.txt',
];
const diffOf = (...lines) => `${lines.join('\n')}\n`;

const THREE_HUNKS = diffOf(
  ...HEADER,
  '@@ -1,3 +1,3 @@',
  ' a',
  '-b',
  '+B',
  '@@ -10,2 +10,3 @@ fn main',
  ' j',
  '+k',
  ' l',
  '@@ -20 +21 @@',
  '-t',
  '+T',
);

test('the parser cuts sections and hunks, each hunk patch being header lines plus its own lines', () => {
  const noise = `warning: something\n${THREE_HUNKS}`;
  const sections = parseDiff(noise);
  assert.equal(sections.length, 1);
  const [section] = sections;
  assert.deepEqual(section.headerLines, HEADER);
  assert.equal(section.headerText, HEADER.join('\n'));
  assert.deepEqual(
    section.hunks.map((h) => [h.header, h.lines]),
    [
      ['@@ -1,3 +1,3 @@', [' a', '-b', '+B']],
      ['@@ -10,2 +10,3 @@ fn main', [' j', '+k', ' l']],
      ['@@ -20 +21 @@', ['-t', '+T']],
    ],
  );
  assert.equal(section.hunks[2].patch, diffOf(...HEADER, '@@ -20 +21 @@', '-t', '+T'));
  assert.equal(
    section.hunks[1].patch,
    diffOf(...HEADER, '@@ -10,2 +10,3 @@ fn main', ' j', '+k', ' l'),
  );
});

test('parser fixtures: only the first section counts, markers, new files, CR LF and no sections', () => {
  const second = diffOf('diff --git a/g b/g', '--- a/g', '+++ b/g', '@@ -1 +1 @@', '-x', '+y');
  const cases = [
    {
      name: 'two sections',
      text: THREE_HUNKS + second,
      headers: ['@@ -1,3 +1,3 @@', '@@ -10,2 +10,3 @@ fn main', '@@ -20 +21 @@'],
      lastLines: ['-t', '+T'],
    },
    {
      name: 'missing final newline',
      text: diffOf(
        ...HEADER,
        '@@ -1,2 +1,2 @@',
        ' a',
        '-b',
        '\\ No newline at end of file',
        '+c',
        '\\ No newline at end of file',
      ),
      headers: ['@@ -1,2 +1,2 @@'],
      lastLines: [' a', '-b', '\\ No newline at end of file', '+c', '\\ No newline at end of file'],
    },
    {
      name: 'new file',
      text: diffOf(
        'diff --git a/n b/n',
        'new file mode 100644',
        'index 0000000..3333333',
        '--- /dev/null',
        '+++ b/n',
        '@@ -0,0 +1,2 @@',
        '+x',
        '+y',
      ),
      headers: ['@@ -0,0 +1,2 @@'],
      lastLines: ['+x', '+y'],
      headerText:
        'diff --git a/n b/n\nnew file mode 100644\nindex 0000000..3333333\n--- /dev/null\n+++ b/n',
    },
    {
      name: 'CR LF lines keep their CR',
      text: diffOf(...HEADER, '@@ -1 +1 @@', '-a\r', '+b\r'),
      headers: ['@@ -1 +1 @@'],
      lastLines: ['-a\r', '+b\r'],
    },
    { name: 'no section', text: 'Binary files differ\n@@ -1 +1 @@\n-a\n', headers: null },
    {
      name: 'a section without hunks',
      text: diffOf('diff --git a/b b/b', 'Binary files a/b and b/b differ'),
      headers: [],
    },
  ];
  for (const c of cases) {
    const section = firstFileSection(c.text);
    if (c.headers === null) {
      assert.equal(section, null, c.name);
      continue;
    }
    assert.deepEqual(
      section.hunks.map((h) => h.header),
      c.headers,
      c.name,
    );
    if (c.lastLines) assert.deepEqual(section.hunks.at(-1).lines, c.lastLines, c.name);
    if (c.headerText) assert.equal(section.headerText, c.headerText, c.name);
    for (const hunk of section.hunks) {
      assert.ok(
        hunk.patch.endsWith(`${hunk.lines.at(-1) ?? hunk.header}\n`),
        `${c.name}: one final LF`,
      );
      assert.ok(!hunk.patch.endsWith('\n\n'), c.name);
    }
  }
});

test('hunk headers: both counts optional, the rest kept as it is', () => {
  const cases = [
    [
      '@@ -10,3 +10,4 @@ fn main',
      { oldStart: 10, oldCount: 3, newStart: 10, newCount: 4, rest: ' fn main' },
    ],
    ['@@ -1 +1 @@', { oldStart: 1, oldCount: null, newStart: 1, newCount: null, rest: '' }],
    ['@@ -0,0 +1 @@ x\r', { oldStart: 0, oldCount: 0, newStart: 1, newCount: null, rest: ' x\r' }],
    ['@@ -a,1 +1 @@', null],
    ['@@ -1,1 +1,1', null],
    ['@@@ -1,1 -1,1 +1,1 @@@', null],
  ];
  for (const [header, expected] of cases)
    assert.deepEqual(parseHunkHeader(header), expected, header);
});

const EXAMPLE = {
  headerText: HEADER.join('\n'),
  hunkHeader: '@@ -10,3 +10,4 @@ fn main',
  lines: [' a', '-b', '+c', '+d', ' e'],
};
const patchOf = (hunkHeader, ...lines) =>
  `${HEADER.join('\n')}\n${hunkHeader}\n${lines.join('\n')}\n`;

test('partial patches of an unstaged diff follow the line table', () => {
  const cases = [
    ['only the removal', [1], patchOf('@@ -10,3 +10,2 @@ fn main', ' a', '-b', ' e')],
    ['only one addition', [2], patchOf('@@ -10,3 +10,4 @@ fn main', ' a', ' b', '+c', ' e')],
    ['everything', [1, 2, 3], patchOf('@@ -10,3 +10,4 @@ fn main', ' a', '-b', '+c', '+d', ' e')],
    ['context only picked', [0], patchOf('@@ -10,3 +10,3 @@ fn main', ' a', ' b', ' e')],
    ['nothing', [], ''],
  ];
  for (const [name, selection, expected] of cases) {
    assert.equal(buildPartialPatch({ ...EXAMPLE, selection }), expected, name);
  }
  const bare = buildPartialPatch({
    headerText: EXAMPLE.headerText,
    hunkHeader: '@@ -1 +1 @@',
    lines: ['-x', '+y'],
    selection: [1],
  });
  assert.equal(bare, patchOf('@@ -1,1 +1,2 @@', ' x', '+y'), 'a header without counts gets both');
  const bad = {
    headerText: EXAMPLE.headerText,
    hunkHeader: '@@ nonsense',
    lines: ['-x'],
    selection: [0],
  };
  assert.equal(buildPartialPatch(bad), '');
});

test('partial patches of a staged diff mirror the unpicked lines for the reverse apply', () => {
  const cases = [
    ['only the removal', [1], patchOf('@@ -10,5 +10,4 @@ fn main', ' a', '-b', ' c', ' d', ' e')],
    ['only one addition', [2], patchOf('@@ -10,3 +10,4 @@ fn main', ' a', '+c', ' d', ' e')],
    ['everything', [1, 2, 3], patchOf('@@ -10,3 +10,4 @@ fn main', ' a', '-b', '+c', '+d', ' e')],
  ];
  for (const [name, selection, expected] of cases) {
    assert.equal(buildPartialPatch({ ...EXAMPLE, selection, staged: true }), expected, name);
  }
});

test('the no-newline marker follows whether the line before it was kept, and never glues lines', () => {
  const base = { headerText: EXAMPLE.headerText, hunkHeader: '@@ -1,2 +1,2 @@' };
  const marker = '\\ No newline at end of file';
  const lines = [' a', '-b', marker, '+c', marker];
  const cases = [
    ['addition dropped, its marker too', false, [1], [' a', '-b', marker]],
    // b turned into context would end the file, so +c would be joined onto it: b gains its LF.
    [
      'addition kept after a removal turned into context',
      false,
      [3],
      [' a', '-b', marker, '+b', '+c', marker],
    ],
    ['staged: removal dropped, its marker too', true, [3], [' a', '+c', marker]],
    // The restored b is followed by c on the old side, so it ends with a line feed.
    [
      'staged: a removal followed by context loses its marker',
      true,
      [1],
      [' a', '-b', ' c', marker],
    ],
  ];
  for (const [name, staged, selection, kept] of cases) {
    const patch = buildPartialPatch({ ...base, lines, selection, staged });
    assert.deepEqual(patch.split('\n').slice(HEADER.length + 1, -1), kept, name);
  }
  const unchangedEnd = [' a', '-b', '+c', ' d', marker];
  const patch = buildPartialPatch({ ...base, lines: unchangedEnd, selection: [1] });
  assert.deepEqual(
    patch.split('\n').slice(HEADER.length + 1, -1),
    [' a', '-b', ' d', marker],
    'a last context line keeps it',
  );
});

test('a file created or deleted as a whole stays a file when only some of its lines apply', () => {
  const created = [
    'diff --git a/n b/n',
    'new file mode 100644',
    'index 0000000..3333333',
    '--- /dev/null',
    '+++ b/n',
  ];
  const deleted = [
    'diff --git a/n b/n',
    'deleted file mode 100644',
    'index 3333333..0000000',
    '--- a/n',
    '+++ /dev/null',
  ];
  const header = (patch) =>
    patch.split('\n').slice(
      0,
      patch.split('\n').findIndex((l) => l.startsWith('@@')),
    );
  const cases = [
    ['new file, some lines staged', created, '@@ -0,0 +1,2 @@', ['+x', '+y'], [0], false, created],
    [
      'new file, some lines unstaged',
      created,
      '@@ -0,0 +1,2 @@',
      ['+x', '+y'],
      [0],
      true,
      ['diff --git a/n b/n', 'index 0000000..3333333', '--- b/n', '+++ b/n'],
    ],
    ['new file, all unstaged', created, '@@ -0,0 +1,2 @@', ['+x', '+y'], [0, 1], true, created],
    [
      'deleted file, some lines staged',
      deleted,
      '@@ -1,2 +0,0 @@',
      ['-x', '-y'],
      [1],
      false,
      ['diff --git a/n b/n', 'index 3333333..0000000', '--- a/n', '+++ a/n'],
    ],
    ['deleted file, all staged', deleted, '@@ -1,2 +0,0 @@', ['-x', '-y'], [0, 1], false, deleted],
    [
      'deleted file, some lines unstaged',
      deleted,
      '@@ -1,2 +0,0 @@',
      ['-x', '-y'],
      [1],
      true,
      deleted,
    ],
  ];
  for (const [name, headerLines, hunkHeader, hunkLines, selection, staged, expected] of cases) {
    const patch = buildPartialPatch({
      headerText: headerLines.join('\n'),
      hunkHeader,
      lines: hunkLines,
      selection,
      staged,
    });
    assert.deepEqual(header(patch), expected, name);
  }
});

test('selectable lines map to their own rendered pieces, identical headers included', () => {
  const text = diffOf(
    ...HEADER,
    '@@ -1 +1 @@',
    '-a',
    '+b',
    '@@ -1 +1 @@',
    ' c',
    '+d',
    '\\ No newline at end of file',
  );
  const pieces = diffPieces(text);
  assert.equal(pieces.at(-1), '', 'the piece after the final LF is rendered too');
  const { hunks } = firstFileSection(text);
  const mapped = selectableLines(pieces, hunks);
  assert.deepEqual(mapped, [
    {
      headerIndex: 4,
      selectable: [
        { line: 0, piece: 5 },
        { line: 1, piece: 6 },
      ],
    },
    { headerIndex: 7, selectable: [{ line: 1, piece: 9 }] },
  ]);
  for (const { selectable } of mapped) {
    for (const { piece } of selectable) assert.match(pieces[piece], /^[+-]/);
  }
  const missing = selectableLines(['x'], hunks);
  assert.deepEqual(
    missing.map((m) => m.selectable),
    [[], []],
  );
});
