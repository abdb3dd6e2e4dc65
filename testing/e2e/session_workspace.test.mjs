// The app's workspace through a live relay child: files, git and the workspace shell, served for
// a project that is a real repository with a modified and an untracked file and a bare remote.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { tempDir, withSession } from './harness.mjs';
import { skip, startSession } from './session.mjs';

const SKIPPED_DIRECTORIES = new Set([
  '.git',
  'dist',
  'build',
  '.next',
  'target',
  '.cache',
  'node_modules',
]);
const gitEnv = (home) => ({
  ...process.env,
  HOME: home,
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Ada',
  GIT_AUTHOR_EMAIL: 'ada@example.com',
  GIT_AUTHOR_DATE: '2024-01-02T03:04:05Z',
  GIT_COMMITTER_NAME: 'Ada',
  GIT_COMMITTER_EMAIL: 'ada@example.com',
  GIT_COMMITTER_DATE: '2024-01-02T03:04:05Z',
});

// The project: a repository with a commit on origin, then one modified and one untracked file;
// a second clone that moves origin on.
function makeProject() {
  const home = tempDir('quillmox-git-home-');
  const git = (cwd, ...args) =>
    execFileSync('git', args, { cwd, env: gitEnv(home), encoding: 'utf8' });
  const projectDir = tempDir('quillmox-project-');
  const remote = path.join(home, 'remote.git');
  git(home, 'init', '-q', '--bare', '-b', 'main', remote);
  git(projectDir, 'init', '-q', '-b', 'main');
  fs.mkdirSync(path.join(projectDir, 'sub', 'deep'), { recursive: true });
  fs.writeFileSync(path.join(projectDir, 'tracked.txt'), 'one\n');
  fs.writeFileSync(path.join(projectDir, 'sub', 'deep', 'notes.md'), '# notes\n');
  git(projectDir, 'add', '.');
  git(projectDir, 'commit', '-q', '-m', 'initial');
  git(projectDir, 'remote', 'add', 'origin', remote);
  git(projectDir, 'push', '-q', '-u', 'origin', 'main');
  const other = path.join(home, 'other');
  git(home, 'clone', '-q', remote, other);
  fs.writeFileSync(path.join(other, 'moved.txt'), 'x\n');
  git(other, 'add', 'moved.txt');
  git(other, 'commit', '-q', '-m', 'move origin');
  git(other, 'push', '-q');
  fs.writeFileSync(path.join(projectDir, 'tracked.txt'), 'two\n');
  fs.writeFileSync(path.join(projectDir, 'sub', 'untracked.txt'), 'new\n');
  return { projectDir, git: (...args) => git(projectDir, ...args) };
}

// Every entry below `dir` the service can see, as project paths.
function walk(root, dir = '') {
  const out = [];
  for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
    if (entry.isDirectory() && SKIPPED_DIRECTORIES.has(entry.name)) continue;
    const rel = dir ? `${dir}/${entry.name}` : entry.name;
    out.push({ path: rel, isDirectory: entry.isDirectory() });
    if (entry.isDirectory()) out.push(...walk(root, rel));
  }
  return out;
}

// `git status --porcelain=v1 -z` as "path staged" items.
function porcelainItems(text) {
  const records = text.split('\0').filter(Boolean);
  const items = [];
  for (let i = 0; i < records.length; i++) {
    const [x, y, file] = [records[i][0], records[i][1], records[i].slice(3)];
    if (x === 'R' || x === 'C') i++;
    if (x === '?') {
      items.push(`${file} false`);
      continue;
    }
    if (x !== ' ') items.push(`${file} true`);
    if (y !== ' ') items.push(`${file} false`);
  }
  return items.sort();
}

const ok = (response, kind) => {
  assert.ok(response.result.Ok, `expected ${kind}, got ${JSON.stringify(response.result.Err)}`);
  assert.equal(response.result.Ok.kind, kind);
  return response.result.Ok.value;
};
const err = (response) => {
  assert.ok(response.result.Err, `expected an error, got ${response.result.Ok?.kind}`);
  return response.result.Err;
};

test(
  'the workspace of a live session: files, git with progress events, the shell on its stream',
  { skip },
  (t) =>
    withSession(async (ctx) => {
      const project = makeProject();
      const s = await startSession(ctx, t, {
        projectDir: project.projectDir,
        env: {
          GIT_CONFIG_GLOBAL: '/dev/null',
          GIT_CONFIG_NOSYSTEM: '1',
          SHELL: '/bin/sh',
          PS1: '$ ',
        },
      });
      if (!s) return;
      const { app, projectDir } = s;
      const projectId = app.metadata.project_id;

      // Listing and search against a walk of the folder.
      const listed = ok(
        await app.workspaceRequest({
          op: 'list_directory',
          args: { path: '', offset: 0, limit: 100 },
        }),
        'directory',
      );
      assert.deepEqual(
        listed.entries.map((e) => `${e.path} ${e.is_directory}`).sort(),
        walk(projectDir)
          .filter((e) => !e.path.includes('/'))
          .map((e) => `${e.path} ${e.isDirectory}`)
          .sort(),
      );
      const found = ok(
        await app.workspaceRequest({ op: 'search_files', args: { query: 'SUB', limit: 100 } }),
        'file_search',
      );
      assert.deepEqual(
        found.entries.map((e) => e.path).sort(),
        walk(projectDir)
          .map((e) => e.path)
          .filter((p) => p.toLowerCase().includes('sub'))
          .sort(),
      );

      // The file preview: the whole text; a text over the relay's text limit as a too_large
      // preview; an incompressible image within its limit, whose answer cannot fit in one frame,
      // as the too_large error under the request's own ids.
      const readFile = (file, requestId) =>
        app.workspaceRequest(
          {
            op: 'read_file',
            args: { path: file, max_bytes: 0xffffffff, image_variant: 'original' },
          },
          { requestId },
        );
      fs.writeFileSync(path.join(projectDir, 'big.txt'), 'a'.repeat(524289));
      fs.writeFileSync(path.join(projectDir, 'big.png'), crypto.randomBytes(1048576));
      const text = ok(await readFile('tracked.txt'), 'file');
      assert.deepEqual(text, {
        kind: 'text',
        path: 'tracked.txt',
        language: 'plain_text',
        content: 'two\n',
        truncated: false,
      });
      const tooLarge = ok(await readFile('big.txt'), 'file');
      assert.deepEqual(
        [tooLarge.kind, tooLarge.path, Number(tooLarge.size), Number(tooLarge.limit)],
        ['too_large', 'big.txt', 524289, 524288],
      );
      const imageAnswer = await readFile('big.png', 'read-big-png');
      assert.equal(imageAnswer.request_id, 'read-big-png');
      assert.equal(imageAnswer.project_id, projectId);
      assert.equal(err(imageAnswer).code, 'too_large');

      // Status against git's own porcelain output.
      const status = ok(await app.workspaceRequest({ op: 'git_status' }), 'git_status');
      assert.equal(status.branch, 'main');
      assert.deepEqual(
        status.changes.map((c) => `${c.path} ${c.staged}`).sort(),
        porcelainItems(project.git('status', '--porcelain=v1', '-z', '--untracked-files=all')),
      );
      assert.match(status.fingerprint, /^[0-9a-f]{64}$/);

      // A fetch: its answer, and its progress events numbered from 1 with the last one completed
      // (they travel with the 50 ms pump, so either may come first).
      const fetched = ok(
        await app.workspaceRequest({ op: 'git_remote', args: { kind: 'fetch' } }),
        'git_mutation',
      );
      assert.match(fetched.operation_id, /^git-\d+$/);
      await app.waitFor(() => app.workspaceEvents.some((e) => e.event.value.completed), {
        what: 'the completed event',
      });
      const events = app.workspaceEvents;
      assert.deepEqual(
        events.map((e) => Number(e.event_seq)),
        events.map((_, i) => i + 1),
      );
      for (const e of events) {
        assert.equal(e.project_id, projectId);
        assert.equal(e.event.kind, 'git_progress');
        assert.match(e.event.value.operation_id, /^Fetch-\d+$/);
        assert.match(e.event.value.message, /^\[Fetch\] /);
      }
      assert.equal(events.at(-1).event.value.phase, 'completed');
      assert.equal(events.at(-1).event.value.success, true);

      // The shell: created by request, driven on its terminal stream.
      const created = ok(
        await app.workspaceRequest({ op: 'shell_create', args: { cols: 80, rows: 24 } }),
        'shell_created',
      );
      const shellId = created.descriptor.shell_id;
      assert.match(shellId, /^shell-\d+$/);
      await app.waitFor(() => app.shellScreen.ready, { what: 'the shell stream snapshot' });
      app.shellType('echo hi-$((6*7))\r');
      await app.waitForShellScreen(/^hi-42$/m, { timeoutMs: 30000 });
      const refused = err(
        await app.workspaceRequest({
          op: 'shell_input',
          args: { shell_id: shellId, input_seq: 1, bytes: Uint8Array.from([0x61]) },
        }),
      );
      assert.deepEqual(refused, {
        code: 'unsupported',
        message: 'shell synchronization requires terminal_stream_v2',
        retryable: false,
      });
      app.shellType('exit\r');
      await app.waitFor(() => app.shellExit !== undefined, {
        what: 'the shell stream exit',
        timeoutMs: 30000,
      });
      assert.deepEqual(ok(await app.workspaceRequest({ op: 'shell_list' }), 'shell_list'), []);
      assert.deepEqual(
        err(await app.workspaceRequest({ op: 'shell_close', args: { shell_id: shellId } })),
        { code: 'not_found', message: 'shell was not found', retryable: false },
      );

      // An operation the child cannot decode is skipped; the next request is answered.
      app.sendWorkspaceRequest({
        requestId: 'undecodable',
        projectId,
        deadlineUnixMs: Date.now() + 60000,
        operation: { op: 'no_such_operation' },
      });
      await s.waitForCliLog('skipping relay frame decode error');
      ok(await app.workspaceRequest({ op: 'capabilities' }), 'capabilities');

      // Cancel stops nothing: the search still answers.
      const searchId = 'search-to-cancel';
      app.sendWorkspaceRequest({
        requestId: searchId,
        projectId,
        deadlineUnixMs: Date.now() + 60000,
        operation: { op: 'search_files', args: { query: 'txt', limit: 100 } },
      });
      ok(
        await app.workspaceRequest({ op: 'cancel', args: { target_request_id: searchId } }),
        'ack',
      );
      ok(await app.waitForWorkspaceResponse(searchId), 'file_search');

      // Requests for another project or past their deadline are answered, not run.
      assert.equal(
        err(await app.workspaceRequest({ op: 'git_status' }, { projectId: '0'.repeat(32) })).code,
        'path_outside_project',
      );
      assert.equal(
        err(await app.workspaceRequest({ op: 'git_status' }, { deadlineUnixMs: 1 })).code,
        'timeout',
      );
      app.assertClean();
    }),
);
