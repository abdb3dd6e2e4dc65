// The relay child's threads once a session runs: at most 8 on any machine (its runtime's workers
// do not grow with the processors). The child runs on four processors (all it may use on a
// smaller machine) without the desktop bridge, as the benchmarks run it, the app paired and its
// input written, so every thread such a session starts has started.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';
import { waitUntil, withSession } from './harness.mjs';
import { skip, startSession } from './session.mjs';

const MAX_THREADS = 8;

// Up to four of the processors this process may use, as a taskset list.
function fourProcessors() {
  const allowed = /^Cpus_allowed_list:\s+(.*)$/m.exec(
    fs.readFileSync('/proc/self/status', 'utf8'),
  )[1];
  const cpus = allowed.split(',').flatMap((part) => {
    const [first, last = first] = part.split('-').map(Number);
    return Array.from({ length: last - first + 1 }, (_, i) => first + i);
  });
  return cpus.slice(0, 4).join(',');
}

const threadsOf = (pid) =>
  Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

test(
  `a live session's child runs at most ${MAX_THREADS} threads on four processors`,
  { skip },
  (t) =>
    withSession(async (ctx) => {
      const s = await startSession(ctx, t, {
        cols: 100,
        rows: 30,
        wrap: ['taskset', '-c', fourProcessors()],
      });
      if (!s) return;
      s.app.type('x');
      await s.app.waitForAck(1);
      await s.waitForAgentInput('x');
      await waitUntil(() => s.agentPid(), { what: 'the agent process' });
      const threads = threadsOf(s.run.child.pid);
      const names = fs
        .readdirSync(`/proc/${s.run.child.pid}/task`)
        .map((tid) => fs.readFileSync(`/proc/${s.run.child.pid}/task/${tid}/comm`, 'utf8').trim());
      assert.ok(threads <= MAX_THREADS, `${threads} threads: ${names.join(', ')}`);
    }),
);
