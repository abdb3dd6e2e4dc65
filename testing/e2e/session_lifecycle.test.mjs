// A fast agent, and the ways a session ends: the agent's own exit code, the agent killed, and a
// grandchild that keeps the pseudo-terminal open after the agent is gone.
import assert from 'node:assert/strict';
import test from 'node:test';
import { waitUntil, withSession } from './harness.mjs';
import { AGENT_PROGRAM, skip, startSession } from './session.mjs';

const TITLE_RESET = '\x1b]2;quillmox\x07';
const FLOOD = 20000;

test(
  'a fast agent: every line reaches standard output, the app ends on the right screen, input works afterwards',
  {
    skip,
  },
  (t) =>
    withSession(async (ctx) => {
      const s = await startSession(ctx, t);
      if (!s) return;
      const { run, app } = s;
      app.type(`:flood ${FLOOD}\r`);
      await run.waitForOutput(`line ${FLOOD}\r\n`, { timeoutMs: 60000 });
      // The console title and status line are written between output chunks, so they may fall
      // inside a line; they are invisible on a terminal and are left out before counting.
      const text = run.stdoutText().replace(/\x1b\][^\x07]*\x07|\x1b\[[0-9;?]*[A-Za-z]/g, '');
      const numbers = [...text.matchAll(/line (\d+)\r\n/g)].map((m) => Number(m[1]));
      assert.equal(numbers.length, FLOOD);
      assert.ok(
        numbers.every((n, i) => n === i + 1),
        'the lines in order, none lost',
      );

      await app.waitForScreen(`line ${FLOOD}`, { timeoutMs: 60000 });
      const lines = app.screen.lines();
      const last = lines.indexOf(`line ${FLOOD}`);
      assert.ok(last >= 10, `the flood's tail fills the screen:\n${lines.join('\n')}`);
      for (let row = 0; row < last; row++) assert.equal(lines[row], `line ${FLOOD - last + row}`);

      app.type('after the flood');
      await s.waitForAgentInput('after the flood');
      await app.waitForScreen('after the flood');
      app.assertClean();
    }),
);

test('shutdown', { skip }, async (t) => {
  await t.test(
    'exit 7 reaches the app as process_exit; the child exits 0 with the title reset',
    (st) =>
      withSession(async (ctx) => {
        const s = await startSession(ctx, st);
        if (!s) return;
        const { run, app } = s;
        app.type(':exit 7\r');
        await app.waitFor(() => app.exit !== undefined, { what: 'process_exit', timeoutMs: 30000 });
        assert.equal(app.exit, 7);
        assert.equal((await run.waitForExit({ timeoutMs: 30000 })).code, 0);
        assert.ok(run.stdoutText().includes(TITLE_RESET), 'the console titled quillmox');
        await s.waitForCliLog(`child process ${AGENT_PROGRAM} exited: Exited with code 7`);
        app.assertClean();
      }),
  );

  await t.test('a killed agent: "Terminated by ..." and the session ends', (st) =>
    withSession(async (ctx) => {
      const s = await startSession(ctx, st);
      if (!s) return;
      const { run, app } = s;
      const agent = await waitUntil(() => s.agentPid(), { what: 'the agent process' });
      process.kill(agent, 'SIGKILL');
      await app.waitFor(() => app.exit !== undefined, { what: 'process_exit', timeoutMs: 30000 });
      assert.equal((await run.waitForExit({ timeoutMs: 30000 })).code, 0);
      await s.waitForCliLog(`child process ${AGENT_PROGRAM} exited: Terminated by `);
      assert.match(s.cliLog(), /exited: Terminated by signal 9 \(SIGKILL\)/);
    }),
  );

  // Releasing the pseudo-terminal wakes the output reader even while another process still holds
  // the terminal, so the thread ends by itself here; the detach after the join limit is only a
  // fallback for a reader that stays blocked (covered by the unit tests).
  await t.test(
    'a grandchild holding the terminal: the session still ends, the grandchild lives on',
    (st) =>
      withSession(async (ctx) => {
        const s = await startSession(ctx, st);
        if (!s) return;
        const { run, app } = s;
        app.type(':grandchild\r');
        const grandchild = Number(
          (await app.waitForScreen(/grandchild \d+/)) &&
            app.screen.text().match(/grandchild (\d+)/)[1],
        );
        ctx.cleanups.push(() => {
          try {
            process.kill(grandchild, 'SIGKILL');
          } catch {
            /* already gone */
          }
        });
        app.type(':exit 0\r');
        await app.waitFor(() => app.exit !== undefined, { what: 'process_exit', timeoutMs: 30000 });
        assert.equal(app.exit, 0);
        assert.equal((await run.waitForExit({ timeoutMs: 30000 })).code, 0);
        await s.waitForCliLog(`child process ${AGENT_PROGRAM} exited: Success`);
        assert.doesNotThrow(
          () => process.kill(grandchild, 0),
          'the grandchild still holds the terminal',
        );
      }),
  );
});
