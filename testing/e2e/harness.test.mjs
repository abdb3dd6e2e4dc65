// The harness's own tools: a program in a pseudo-terminal of its own, drained output, the
// terminal's mode before and after, the exit status.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { programs, tempDir, withSession } from './harness.mjs';

test('the test agent in a pseudo-terminal: size, echo, flood, exit code, mode restored', () =>
  withSession(async (ctx) => {
    const dir = tempDir();
    const sttyLog = path.join(dir, 'stty');
    const log = path.join(dir, 'input');
    const run = ctx.startProgram('/usr/bin/python3', [programs.agent, '--log', log], {
      pty: { cols: 91, rows: 27, sttyLog },
    });
    await run.waitForOutput('size 91x27');
    run.child.stdin.write('typed\r:flood 3000\r');
    await run.waitForOutput('line 3000\r\n');
    run.child.stdin.write(':exit 5\r');
    assert.equal((await run.waitForExit()).code, 5);
    assert.equal(fs.readFileSync(log, 'latin1'), 'typed\r:flood 3000\r:exit 5\r');
    const [before, after] = fs.readFileSync(sttyLog, 'utf8').trim().split('\n');
    assert.equal(after, before);
  }));
