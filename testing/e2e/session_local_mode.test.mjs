// Ctrl+G in the child's own pseudo-terminal: out to LocalMode (the desktop leaves the remote grid,
// the relay socket closes and stays closed, local keys still reach the agent) and back (the cached
// app size, an immediate reconnect, the app shown what was made meanwhile); the terminal's mode is
// the same afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { tempDir, withSession } from './harness.mjs';
import { cliJoins, nextCliJoin, skip, startSession } from './session.mjs';

const CTRL_G = '\x07';
const LEAVE_REMOTE_GRID = '\x1b]9780;0;0\x07';
const NO_RECONNECT_MS = 2000;

test('Ctrl+G out and back in a pseudo-terminal; stty -g unchanged afterwards', { skip }, (t) =>
  withSession(async (ctx) => {
    const sttyLog = path.join(tempDir(), 'stty');
    const s = await startSession(ctx, t, {
      cols: 80,
      rows: 24,
      pty: { cols: 100, rows: 30, sttyLog },
      env: { QUILLMOX_GUI_BRIDGE: '1' },
    });
    if (!s) return;
    const { relay, run, app } = s;
    await app.waitForMessage('resize_ack_v2');
    const [firstJoin] = cliJoins(relay);
    const closures = () =>
      relay.events.filter((e) => e.event === 'closed' && e.role === 'cli').length;

    const outputBefore = run.stdout.length;
    run.child.stdin.write(CTRL_G);
    await run.waitForOutput(
      { test: (text) => text.slice(outputBefore).includes(LEAVE_REMOTE_GRID) },
      { timeoutMs: 30000 },
    );
    await relay.waitFor((e) => e.event === 'closed' && e.role === 'cli', {
      timeoutMs: 30000,
      what: 'the CLI socket closed',
    });
    const closedAt = closures();
    await new Promise((r) => setTimeout(r, NO_RECONNECT_MS));
    assert.equal(
      cliJoins(relay).length,
      1,
      `no reconnect within ${NO_RECONNECT_MS} ms of LocalMode`,
    );

    run.child.stdin.write('local-keys');
    await s.waitForAgentInput('local-keys');
    await run.waitForOutput('local-keys');

    run.child.stdin.write(CTRL_G);
    await s.waitForCliLog('size: entering RemoteMode from Ctrl-G; cached app size=Some((80, 24))');
    await nextCliJoin(relay, firstJoin);
    assert.equal(closures(), closedAt, 'no closure since');
    await app.waitForScreen('local-keys', { timeoutMs: 30000 });
    app.type(' remote');
    await s.waitForAgentInput('local-keys remote');

    app.type('\r:exit 0\r'); // after the typed keys, on a line of its own
    assert.equal((await run.waitForExit({ timeoutMs: 30000 })).code, 0);
    const [before, after] = fs.readFileSync(sttyLog, 'utf8').trim().split('\n');
    assert.equal(after, before, 'stty -g of the terminal');
    app.assertClean();
  }),
);
