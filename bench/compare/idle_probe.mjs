// What a mirroring process costs while its agent is quiet or redraws a status line: the CPU time
// and the wake-ups of all its threads over a window, read from /proc. Shared by live_session.mjs
// (the relay child) and mosh_session.mjs (mosh-server, the reference).
import fs from 'node:fs';

export const END_MARK = 'quillmox live corpus end';
export const STATUS_MARK = 'Thinking';
// Where the settled part of a window starts: well after the relay child's release of spare
// memory, 2 s after its last work.
const SETTLED_AFTER_SECONDS = 10;

// The agent's shell: raw mode (the corpus's bytes reach the PTY unchanged), off the measured
// processor, then one line of input starts the copy and a second one a status line redrawn ten
// times a second, as an agent's spinner is, until the session ends.
export function agentScript(corpus, cpus) {
  const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
  return [
    'stty raw -echo',
    cpus === null ? ':' : `taskset -pc ${cpus} $$ >/dev/null`,
    "printf 'agent ready\\r\\n'",
    'IFS= read -r go',
    `cat ${quote(corpus)}`,
    // CAN first: a corpus cut inside an escape sequence must not swallow the end line.
    `printf '\\030\\033[0m\\r\\n${END_MARK}\\r\\n'`,
    'IFS= read -r go',
    'i=0',
    'while :; do i=$((i+1)); ' +
      `printf '\\r\\033[2K\\033[36m* ${STATUS_MARK}\\033[0m (%d.%ds, esc to interrupt)' ` +
      '$((i/10)) $((i%10)); sleep 0.1; done',
  ].join('; ');
}

// Run time (ns) and voluntary context switches (each one a sleep ended by a wake-up) of every
// thread of `pid` now, by thread name.
export function threadUsage(pid) {
  const threads = [];
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const dir = `/proc/${pid}/task/${tid}`;
      const runNs = Number(fs.readFileSync(`${dir}/schedstat`, 'utf8').split(' ')[0]);
      const status = fs.readFileSync(`${dir}/status`, 'utf8');
      const wakeups = Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
      const name = /^Name:\s+(.*)$/m.exec(status)[1];
      threads.push({ tid, name, runNs, wakeups });
    } catch {
      // a thread that ended between the listing and the read
    }
  }
  return threads;
}

// What the threads spent between two readings `wall` seconds apart: CPU share (% of one core)
// and wake-ups a second, whole and per thread.
function usageBetween(before, after, wall) {
  const earlier = new Map(before.map((t) => [t.tid, t]));
  const threads = after.map((t) => {
    const b = earlier.get(t.tid) ?? { runNs: 0, wakeups: 0 };
    return {
      name: t.name,
      cpu_percent: (t.runNs - b.runNs) / 1e7 / wall,
      wakeups_per_second: (t.wakeups - b.wakeups) / wall,
    };
  });
  const sum = (key) => threads.reduce((s, t) => s + t[key], 0);
  return {
    seconds: wall,
    threads: after.length,
    cpu_percent: sum('cpu_percent'),
    wakeups_per_second: sum('wakeups_per_second'),
    by_thread: threads.filter((t) => t.wakeups_per_second > 0 || t.cpu_percent > 0),
  };
}

const sleep = (seconds) => new Promise((r) => setTimeout(r, seconds * 1000));
const now = () => process.hrtime.bigint();
const secondsSince = (at) => Number(now() - at) / 1e9;

// The process's CPU share (% of one core) and wake-ups a second over `seconds`, whole and per
// thread, from two readings; for a window longer than 10 s also `settled`, the same over its part
// after the first 10 s (what a quiet stretch costs once the work that ended before it, such as
// the relay child's release of spare memory, is behind).
export async function measureWindow(pid, seconds, settledAfter = SETTLED_AFTER_SECONDS) {
  const before = threadUsage(pid);
  const started = now();
  let middle = null;
  let middleAt = null;
  if (settledAfter > 0 && settledAfter < seconds) {
    await sleep(settledAfter);
    middle = threadUsage(pid);
    middleAt = now();
    await sleep(seconds - secondsSince(started));
  } else {
    await sleep(seconds);
  }
  const after = threadUsage(pid);
  const ended = now();
  const span = (from) => Number(ended - from) / 1e9;
  const result = usageBetween(before, after, span(started));
  if (middle) result.settled = usageBetween(middle, after, span(middleAt));
  return result;
}
