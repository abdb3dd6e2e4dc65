// The updater and restart as the page reaches them: through the loopback host's socket, the shell
// operations of the product against the test's HTTPS server, with the host probe's update
// endpoints and key set by the test. A copy of the probe is the installed program: the install
// replaces its file, and the restart starts what is there now with the original arguments.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { tempDir } from '../e2e/harness.mjs';
import {
  makeKey,
  manifest,
  sign,
  startUpdateServer,
} from '../../desktop/updater/tests/update_server.mjs';
import { programs, startLoopback } from './harness.mjs';
import { pageSocket } from './http_client.mjs';

const work = tempDir('quillmox-host-updater-');
let server;
before(async () => {
  server = await startUpdateServer(work);
});
after(() => server?.close());

// The probe copied into a folder of its own, as an install the updater may replace.
function installedProbe() {
  const file = path.join(tempDir('quillmox-install-'), 'loopback_host_probe');
  fs.copyFileSync(programs.probe, file);
  fs.chmodSync(file, 0o755);
  return file;
}

// Starts the probe at `program` with these update endpoints and key, and gives the body
// the run and a page socket; on a failure the host's standard error is printed.
async function withProbe({ program, endpoints, key, args = [] }, body) {
  const run = await startLoopback({
    program,
    args,
    env: {
      SSL_CERT_FILE: server.certFile,
      QUILLMOX_PROBE_UPDATER_ENDPOINTS: endpoints.join(','),
      QUILLMOX_PROBE_UPDATER_PUBKEY: key.pubkey,
    },
  });
  try {
    await body(run, pageSocket(run));
  } catch (error) {
    console.error(`--- host standard error\n${run.stderr}`);
    throw error;
  } finally {
    await run.stop();
  }
}

// The messages of `channel` among the frames, in arrival order.
function channelMessages(frames, channel) {
  return frames.flatMap((f) =>
    (f.messages ?? []).filter((m) => m.channel === channel).map((m) => m.message),
  );
}

test(
  'check, then download and install with progress before the reply, then restart',
  { timeout: 120000 },
  async () => {
    const key = makeKey(work, 'host');
    const argvFile = path.join(work, 'restarted-argv');
    const artifact = Buffer.from(
      `#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${argvFile}'\n${'# new version\n'.repeat(4000)}`,
    );
    const url = server.serve('/host.bin', artifact);
    const down = server.serve('/host-down.json', Buffer.from('busy'), { status: 503 });
    const signature = sign(work, key, artifact);
    const good = server.serve('/host.json', manifest({ url, signature }));
    const program = installedProbe();
    await withProbe(
      { program, endpoints: [down, good], key, args: ['--first', 'two words'] },
      async (run, socket) => {
        const checked = await socket.call('plugin:updater|check');
        assert.equal(checked.err, undefined, checked.err);
        const update = checked.ok;
        assert.deepEqual(
          { ...update, rid: typeof update.rid },
          {
            rid: 'number',
            currentVersion: '0.1.8',
            version: '0.2.0',
            date: '2026-12-01T00:00:00Z',
            body: 'Fixes.',
            rawJson: JSON.parse(manifest({ url, signature })),
          },
        );

        const unknown = await socket.call('plugin:updater|download_and_install', {
          onEvent: { __channel__: 5 },
          rid: update.rid + 1,
        });
        assert.equal(unknown.err, `unknown update resource ${update.rid + 1}`);

        const installed = await socket.call('plugin:updater|download_and_install', {
          onEvent: { __channel__: 7 },
          rid: update.rid,
        });
        assert.deepEqual(installed, { reply: installed.reply, ok: null, batch: installed.batch });
        // Every progress message came in a batch before the reply, which names the last of them.
        const replyAt = socket.frames.indexOf(installed);
        const progress = channelMessages(socket.frames.slice(0, replyAt), 7);
        assert.deepEqual(channelMessages(socket.frames.slice(replyAt), 7), []);
        assert.deepEqual(progress[0], {
          event: 'Started',
          data: { contentLength: artifact.length },
        });
        assert.deepEqual(progress.at(-1), { event: 'Finished' });
        const chunks = progress.slice(1, -1);
        assert.ok(
          chunks.length > 0 && chunks.every((m) => m.event === 'Progress'),
          JSON.stringify(progress.slice(0, 3)),
        );
        assert.equal(
          chunks.reduce((sum, m) => sum + m.data.chunkLength, 0),
          artifact.length,
        );
        assert.deepEqual(fs.readFileSync(program), artifact);
        assert.equal((fs.statSync(program).mode & 0o777).toString(8), '755');
        assert.deepEqual(fs.readdirSync(path.dirname(program)), ['loopback_host_probe']);

        // The restart starts the new file by the recorded path with the original arguments, then
        // the host ends with 0 (its reply may go with it).
        socket.call('plugin:process|restart');
        assert.deepEqual(await run.exited, { code: 0, signal: null });
        while (!fs.existsSync(argvFile) || !fs.readFileSync(argvFile, 'utf8').endsWith('\n')) {
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        assert.deepEqual(fs.readFileSync(argvFile, 'utf8').split('\n').slice(0, -1), [
          program,
          '--first',
          'two words',
        ]);
      },
    );
  },
);

test(
  'a signature by another key installs nothing and the host goes on',
  { timeout: 120000 },
  async () => {
    const key = makeKey(work, 'trusted');
    const other = makeKey(work, 'untrusted');
    const artifact = Buffer.from('#!/bin/sh\necho other\n');
    const url = server.serve('/other.bin', artifact);
    const endpoint = server.serve(
      '/other.json',
      manifest({ url, signature: sign(work, other, artifact) }),
    );
    const program = installedProbe();
    const original = fs.readFileSync(program);
    await withProbe({ program, endpoints: [endpoint], key }, async (run, socket) => {
      // The check already verifies the signature, so no update is offered to install.
      const checked = await socket.call('plugin:updater|check');
      assert.equal(checked.ok, undefined);
      assert.match(
        checked.err,
        /the update was refused: the signature is made with another key than the updater's/,
      );
      assert.ok(fs.readFileSync(program).equals(original));
      assert.deepEqual(fs.readdirSync(path.dirname(program)), ['loopback_host_probe']);
      assert.equal((await socket.call('echo', { value: 'still here' })).ok, 'still here');
    });
  },
);
