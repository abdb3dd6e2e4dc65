// Two phones paired to one session taking the room from each other, as a phone and a tablet do
// when each is picked up in turn: once evicted, a phone comes back after a pause drawn from
// `turnoverMs`, with its own key pair, a fresh connection salt and the intent takeover, which
// evicts the other. Each types commands that append a numbered line to one file, so the file is
// what the shell ran; `commandRuns` checks it for each phone.

import WebSocket from 'ws';

const tick = (ms) => new Promise((r) => setTimeout(r, ms));

export class RoomTakeovers {
  // `phones`: joined FakeApp instances; the first holds the room.
  constructor(phones, { turnoverMs = [0, 150], joinTimeoutMs = 20000, log = () => {} } = {}) {
    this.phones = phones;
    this.turnoverMs = turnoverMs;
    this.joinTimeoutMs = joinTimeoutMs;
    this.log = log;
    this.takeovers = 0;
    this.failedJoins = 0;
    this.running = false;
    this.returns = new Set();
    this.listeners = new Map();
  }

  start() {
    this.running = true;
    for (const phone of this.phones) {
      const onClosed = (ws) => {
        if (ws === phone.ws) this.#comeBack(phone);
      };
      this.listeners.set(phone, onClosed);
      phone.on('closed', onClosed);
    }
  }

  // Ends the turnover, then has each phone take the room once more and wait until every input
  // it typed is acknowledged.
  async stop({ ackTimeoutMs = 120000 } = {}) {
    this.running = false;
    while (this.returns.size) await Promise.allSettled([...this.returns]);
    for (const [phone, onClosed] of this.listeners) phone.off('closed', onClosed);
    for (const phone of this.phones) {
      await this.takeRoom(phone);
      await phone.waitForAck(phone.input.nextSeq - 1, { timeoutMs: ackTimeoutMs });
    }
  }

  async takeRoom(phone) {
    for (;;) {
      try {
        await phone.close();
        return await phone.join({
          newSalt: true,
          intent: 'takeover',
          timeoutMs: this.joinTimeoutMs,
        });
      } catch (e) {
        this.failedJoins += 1;
        this.log(`takeover join failed (${e.message}); again`);
        await tick(50);
      }
    }
  }

  #comeBack(phone) {
    if (!this.running || phone.returning) return;
    phone.returning = true;
    const back = (async () => {
      const [low, high] = this.turnoverMs;
      while (this.running) {
        await tick(low + Math.random() * (high - low));
        if (!this.running) break;
        try {
          await phone.join({ newSalt: true, intent: 'takeover', timeoutMs: this.joinTimeoutMs });
          this.takeovers += 1;
          break;
        } catch {
          // Evicted again before the CLI was announced: the other phone came back first.
          this.failedJoins += 1;
        }
      }
      phone.returning = false;
      // Evicted while it was still settling in: back again, or the turnover would end here.
      if (this.running && phone.ws && phone.ws.readyState >= WebSocket.CLOSING)
        this.#comeBack(phone);
    })();
    this.returns.add(back);
    back.finally(() => this.returns.delete(back));
  }
}

// The command that appends the phone's line `letter` + six digits to `file`.
export const appendCommand = (letter, n, file) =>
  `echo ${letter}${String(n).padStart(6, '0')} >> ${file}\r`;

// What the file says of the `typed` commands of one phone: how many ran, how often in all (the
// extra runs are runs beyond the first), which are missing, and whether the first runs are in order.
export function commandRuns(text, letter, typed) {
  const runs = [];
  for (const match of text.matchAll(new RegExp(`^${letter}(\\d{6})$`, 'gm')))
    runs.push(Number(match[1]));
  const counts = new Map();
  const firsts = [];
  for (const n of runs) {
    if (!counts.has(n)) firsts.push(n);
    counts.set(n, (counts.get(n) ?? 0) + 1);
  }
  const missing = [];
  for (let n = 1; n <= typed; n++) if (!counts.has(n)) missing.push(n);
  const repeated = [...counts].filter(([, c]) => c > 1);
  return {
    typed,
    ran: counts.size,
    extraRuns: runs.length - counts.size,
    repeatedCommands: repeated.length,
    mostRuns: Math.max(0, ...counts.values()),
    missing: missing.slice(0, 20),
    missingCount: missing.length,
    firstRunsInOrder: firsts.every((n, i) => i === 0 || n > firsts[i - 1]),
    unknown: [...counts.keys()].filter((n) => n < 1 || n > typed),
  };
}

// "" when every command ran exactly once, in order; else what is wrong.
export function exactlyOnceProblem(name, runs) {
  if (
    runs.ran === runs.typed &&
    runs.extraRuns === 0 &&
    runs.firstRunsInOrder &&
    !runs.unknown.length
  )
    return '';
  return (
    `${name}: typed ${runs.typed}, ran ${runs.ran}, extra runs ${runs.extraRuns} (${runs.repeatedCommands} commands, ` +
    `up to ${runs.mostRuns} times), missing ${runs.missingCount} (${runs.missing.join(',')}), first runs in order ${runs.firstRunsInOrder}`
  );
}
