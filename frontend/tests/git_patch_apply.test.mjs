// The patches of the diff line model against the real git: every patch is applied to the index
// of a scratch repository the way the desktop applies it, and the checks look only at what git
// reports afterwards, never at our own reading of the diff.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { buildPartialPatch, firstFileSection } from '../src/rules/git_patch.js';

const scratch = mkdtempSync(join(tmpdir(), 'qm-git-patch-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const GIT_ENV = {
  PATH: process.env.PATH,
  HOME: scratch,
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Ada',
  GIT_AUTHOR_EMAIL: 'ada@example.test',
  GIT_AUTHOR_DATE: '2024-01-02T03:04:05Z',
  GIT_COMMITTER_NAME: 'Ada',
  GIT_COMMITTER_EMAIL: 'ada@example.test',
  GIT_COMMITTER_DATE: '2024-01-02T03:04:05Z',
  LC_ALL: 'C',
};

function runGit(repo, args, input) {
  return spawnSync('git', args, { cwd: repo, env: GIT_ENV, input, encoding: 'utf8' });
}

function git(repo, args, input) {
  const run = runGit(repo, args, input);
  assert.equal(run.status, 0, `git ${args.join(' ')}: ${run.stderr}`);
  return run.stdout;
}

const APPLY = ['apply', '--cached', '--recount', '--whitespace=nowarn'];
const applyArgs = (reverse) => (reverse ? [...APPLY, '--reverse'] : APPLY);

function apply(repo, patch, reverse) {
  const run = runGit(repo, applyArgs(reverse), patch);
  assert.equal(run.status, 0, `git apply refused:\n${patch}\n${run.stderr}`);
}

const lines = (...texts) => texts.map((t) => `${t}\n`).join('');
const numbered = (n) => Array.from({ length: n }, (_, i) => `line ${i + 1}`);

function threeHunkFiles() {
  const head = numbered(30);
  const work = [...head];
  work.splice(26, 2); // removes 27 and 28
  work.splice(13, 0, 'new 13a', 'new 13b');
  work[1] = 'changed 2';
  return { head: lines(...head), work: lines(...work) };
}

const FIXTURES = [
  { name: 'three hunks', ...threeHunkFiles() },
  {
    name: 'replaced block',
    head: lines(...numbered(8)),
    work: lines('line 1', 'line 2', 'X', 'Y', 'line 6', 'line 7', 'line 8'),
  },
  { name: 'both sides without a final newline', head: 'a\nb\nc', work: 'a\nb\nd' },
  { name: 'a final newline added', head: 'a\nb', work: 'a\nb\nc\n' },
  { name: 'the final newline removed', head: 'a\nb\n', work: 'a\nc' },
  { name: 'CR LF lines', head: 'a\r\nb\r\nc\r\n', work: 'a\r\nB\r\nc\r\nd\r\n' },
  { name: 'a new file', head: null, work: lines('x', 'y', 'z') },
  { name: 'a deleted file', head: lines('x', 'y', 'z'), work: null },
];

const FILE = 'f.txt';

// A repository whose index holds the fixture's old side (unstaged) or new side (staged), with
// the new side in the work tree (or no file when deleted). A new file is announced with intent-to-add when unstaged, as
// only then does git show it as a diff.
function makeRepo(fixture, staged, name) {
  const repo = join(scratch, name);
  git(scratch, ['init', '-q', '-b', 'main', repo]);
  writeFileSync(join(repo, 'other.txt'), 'other\n');
  if (fixture.head !== null) writeFileSync(join(repo, FILE), fixture.head);
  git(repo, ['add', '-A']);
  git(repo, ['commit', '-q', '-m', 'base']);
  if (fixture.work === null) rmSync(join(repo, FILE));
  else writeFileSync(join(repo, FILE), fixture.work);
  // Reading the tree again drops the cached file times, so git compares contents: the sides of a
  // fixture may have the same size and be written within the same second.
  const restore = () => {
    git(repo, ['read-tree', 'HEAD']);
    if (staged) git(repo, ['add', FILE]);
    else if (fixture.head === null) git(repo, ['add', '-N', FILE]);
  };
  restore();
  return { repo, restore, fixture };
}

const diffArgs = (staged) => [
  '--literal-pathspecs',
  'diff',
  '--no-ext-diff',
  '--no-color',
  ...(staged ? ['--cached'] : []),
  '--',
  FILE,
];
const diffText = (repo, staged) => git(repo, diffArgs(staged));
// A file's lines without their line feeds (CR LF lines keep their CR). A line may gain or lose
// its final LF when lines are added after it or taken away, but never its text.
const piecesOf = (text) => (text === '' ? [] : text.replace(/\n$/, '').split('\n'));
const indexState = (repo) => git(repo, ['diff', '--cached', '--', FILE]);

function changePositions(hunk) {
  return hunk.lines.flatMap((line, i) => (line.startsWith('+') || line.startsWith('-') ? [i] : []));
}

// Each single line, all, and both alternating halves, without repeats.
function selectionsOf(hunk) {
  const all = changePositions(hunk);
  const table = [
    ...all.map((p) => [p]),
    all,
    all.filter((_, i) => i % 2 === 0),
    all.filter((_, i) => i % 2 === 1),
  ];
  const seen = new Set();
  return table.filter((s) => s.length > 0 && !seen.has(String(s)) && seen.add(String(s)));
}

function partialPatch(section, hunk, selection, staged) {
  return buildPartialPatch({
    headerText: section.headerText,
    hunkHeader: hunk.header,
    lines: hunk.lines,
    selection,
    staged,
  });
}

// Applies, one hunk at a time from a fresh diff each time, every changed line of the diff of the
// given side, until git shows no more hunks for the file.
function applyEverything(repo, staged) {
  for (let round = 0; round < 50; round += 1) {
    const section = firstFileSection(diffText(repo, staged));
    if (!section || section.hunks.length === 0) return;
    const [hunk] = section.hunks;
    apply(repo, partialPatch(section, hunk, changePositions(hunk), staged), staged);
  }
  assert.fail('the diff never emptied');
}

function checkSelection({ repo, restore, fixture }, staged, k, selection, baseline) {
  const section = firstFileSection(diffText(repo, staged));
  const hunk = section.hunks[k];
  const patch = partialPatch(section, hunk, selection, staged);
  const check = runGit(repo, [...applyArgs(staged), '--check'], patch);
  assert.equal(check.status, 0, `--check refused:\n${patch}\n${check.stderr}`);

  if (selection.length === changePositions(hunk).length) {
    apply(repo, patch, staged);
    const partial = indexState(repo);
    restore();
    apply(repo, hunk.patch, staged);
    assert.equal(partial, indexState(repo), 'all lines equal the whole hunk');
    restore();
  }

  // The picked lines: every line of the index is a line of one of the two sides.
  apply(repo, patch, staged);
  const either = new Set([...piecesOf(fixture.head ?? ''), ...piecesOf(fixture.work ?? '')]);
  const inIndex = git(repo, ['ls-files', '--', FILE]) !== '';
  const result = inIndex ? git(repo, ['show', `:${FILE}`]) : '';
  for (const piece of piecesOf(result))
    assert.ok(either.has(piece), `${JSON.stringify(piece)} from:\n${patch}`);

  // The picked lines, then everything still left on the same side: nothing is left at all.
  applyEverything(repo, staged);
  assert.equal(diffText(repo, staged), '', 'the complement completes the file');
  restore();

  // The picked lines, then the same lines back from the other side: the index is as it was. A
  // new file whose every line was unstaged has left the index; git shows it as a diff again
  // once it is announced with intent-to-add.
  apply(repo, patch, staged);
  if (staged && git(repo, ['ls-files', '--', FILE]) === '') git(repo, ['add', '-N', FILE]);
  applyEverything(repo, !staged);
  assert.equal(indexState(repo), baseline, 'undoing the picked lines restores the index');
  restore();
}

for (const fixture of FIXTURES) {
  for (const staged of [false, true]) {
    test(`real git applies the picked lines: ${fixture.name}, ${staged ? 'staged' : 'unstaged'}`, () => {
      const name = `${fixture.name.replace(/\W+/g, '-')}-${staged ? 'staged' : 'unstaged'}`;
      const scene = makeRepo(fixture, staged, name);
      const baseline = indexState(scene.repo);
      const { hunks } = firstFileSection(diffText(scene.repo, staged));
      assert.ok(hunks.length > 0);
      hunks.forEach((hunk, k) => {
        const check = runGit(scene.repo, [...applyArgs(staged), '--check'], hunk.patch);
        assert.equal(check.status, 0, check.stderr);
        for (const selection of selectionsOf(hunk)) {
          checkSelection(scene, staged, k, selection, baseline);
        }
      });
    });
  }
}

test('written out: staging one addition keeps the unpicked removal, unstaging it keeps the removal staged', () => {
  const fixture = { head: lines('a', 'b', 'e'), work: lines('a', 'c', 'e') };
  const cases = [
    [false, 'a\nb\nc\ne\n'],
    [true, 'a\ne\n'],
  ];
  for (const [staged, expected] of cases) {
    const { repo } = makeRepo(fixture, staged, `written-${staged}`);
    const section = firstFileSection(diffText(repo, staged));
    const [hunk] = section.hunks;
    const addition = hunk.lines.indexOf('+c');
    apply(repo, partialPatch(section, hunk, [addition], staged), staged);
    assert.equal(git(repo, ['show', `:${FILE}`]), expected);
  }
});
