// The happy path of one mirrored session with the desktop bridge on: the built child runs the test
// agent, the fake app pairs and drives it, a listener plays the desktop's relay-state socket.
// Run as it is and with the child on one CPU (its runtime sized from the affinity). Skipped while
// the child still reports that the session engine is not built.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { linkFilePath } from '../fake_app/index.mjs';
import { fileText, tempDir, waitUntil, withSession } from './harness.mjs';
import { cliJoins, nextCliJoin, skip, startSession } from './session.mjs';

const cases = [
  { name: 'happy path (bridge on, 100x30)', wrap: null },
  { name: 'one worker: the happy path under taskset -c 0', wrap: ['taskset', '-c', '0'] },
];

for (const c of cases) {
  test(
    `${c.name}: pairing files, metadata, banner, input exactly once, resize, workspace, states, exit code`,
    {
      skip,
    },
    (t) =>
      withSession(async (ctx) => {
        const desktop = await ctx.startStateListener();
        const configDir = tempDir('quillmox-config-');
        const recent = path.join(configDir, 'quillmox', 'recent.json');
        const checkFilesBeforeJoin = async ({ link, projectDir }) => {
          const quillmoxDir = path.join(projectDir, '.quillmox');
          assert.equal(await fileText(linkFilePath(projectDir, 'agent')), link.text);
          assert.equal(
            fs.statSync(path.join(quillmoxDir, 'session_agent.json')).mode & 0o777,
            0o600,
          );
          assert.match(
            fs.readFileSync(path.join(projectDir, '.gitignore'), 'utf8'),
            /^\.quillmox\/$/m,
          );
          assert.equal(fs.existsSync(recent), false, 'no recent session before the admission');
        };
        const s = await startSession(ctx, t, {
          cols: 100,
          rows: 30,
          wrap: c.wrap,
          configDir,
          beforeJoin: checkFilesBeforeJoin,
          env: {
            ...desktop.env,
            QUILLMOX_GUI_BRIDGE: '1',
            QUILLMOX_GUI_BRIDGE_COLS: '100',
            QUILLMOX_GUI_BRIDGE_ROWS: '30',
          },
        });
        if (!s) return;
        const { relay, run, app, projectDir } = s;

        assert.equal(app.messages[0].kind, 'cli_metadata');
        const canonical = fs.realpathSync(projectDir);
        assert.equal(
          app.metadata.project_id,
          crypto.createHash('sha256').update(canonical).digest().subarray(0, 16).toString('hex'),
        );
        assert.ok(JSON.parse(await fileText(recent)), 'recent.json written after the admission');
        await desktop.waitFor((states) => states.at(-1) === 'paired', { what: 'paired' });
        assert.deepEqual(
          desktop.states().filter((state, i, all) => state !== all[i - 1]),
          ['syncing', 'paired'],
        );

        // The agent's environment holds none of the desktop's credentials.
        const agent = await waitUntil(() => s.agentPid(), { what: 'the agent process' });
        const agentEnv = fs.readFileSync(`/proc/${agent}/environ`, 'utf8').split('\0');
        assert.deepEqual(
          agentEnv.filter((v) => v.startsWith('QUILLMOX_GUI_')),
          [],
        );

        // Inputs 1, 2 and 2 again: acknowledged, written once.
        app.type('a');
        app.type('b');
        app.sendInputRaw(2, 'b');
        await app.waitForAck(2);
        await s.waitForAgentInput('ab');
        assert.equal(s.agentInput(), 'ab');

        // The app's first grid (sent at the handshake) was applied once: ack, the desktop told, the
        // agent's size, a snapshot; a later report is only logged as ignored (no ack, no resize).
        await app.waitForMessage('resize_ack_v2', (ack) => Number(ack.resize_seq) === 1);
        await app.waitForScreen('size 100x30');
        await run.waitForOutput('\x1b]9780;100;30\x07');
        assert.ok(app.screen.snapshots >= 1);
        const later = app.resize(90, 25);
        await s.waitForCliLog('size: ignored app 90x25 (RemoteMode size already established)');

        app.heartbeat();
        const response = await app.workspaceRequest({ op: 'capabilities' });
        assert.ok(response.result, 'a workspace_response for the request');

        // An input beyond the next one, outside the outbox: a reconnect, and no ack.
        const [firstJoin] = cliJoins(relay);
        const acked = app.input.lastAck;
        app.sendInputRaw(app.input.nextSeq + 1, 'gap');
        await nextCliJoin(relay, firstJoin);
        await app.waitFor(() => app.announcements >= 2, { what: 'the CLI back' });
        app.type('c');
        await app.waitForAck(acked + 1);
        assert.equal(
          app.input.lastAck,
          acked + 1,
          'the input after the gap was never acknowledged',
        );
        await s.waitForAgentInput('abc');
        assert.equal(s.agentInput(), 'abc');
        assert.ok(!app.screen.text().includes('size 90x25'), 'the later resize was ignored');
        assert.ok(
          !app.messages.some((m) => m.kind === 'resize_ack_v2' && Number(m.resize_seq) === later),
        );

        app.type('\r:exit 7\r'); // after the typed keys, on a line of its own
        await app.waitFor(() => app.exit !== undefined, { what: 'process_exit' });
        assert.equal(app.exit, 7);
        assert.equal((await run.waitForExit({ timeoutMs: 30000 })).code, 0);
        app.assertClean();
      }),
  );
}
