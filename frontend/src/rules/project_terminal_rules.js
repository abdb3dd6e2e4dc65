// Pure rules of the project terminals: numbering and ids, the ordering of the shared shell's
// output around the attach snapshot, the lines written into a terminal, and the attach retries.
import { stripControls } from './session_text.js';

export const MAX_TERMINALS_PER_SESSION = 5;
export const SHARED_NUMBER = 1;
export const LOCAL_NUMBERS = [2, 3, 4, 5];
export const ATTACH_ATTEMPTS = 20;
export const ATTACH_RETRY_MS = 100;
export const LOCAL_ID_PREFIX = 'workspace-local:';

export function terminalTitle(number) {
  return `Shell ${number}`;
}

export function localTerminalId(sessionId, number, counter) {
  return `${LOCAL_ID_PREFIX}${sessionId}:${number}:${counter}`;
}

// The lowest of 2..5 that none of the session's terminals uses, or null.
export function freeLocalNumber(sessionTerminals) {
  const used = new Set(sessionTerminals.map((terminal) => terminal.number));
  return LOCAL_NUMBERS.find((number) => !used.has(number)) ?? null;
}

export function lowestNumbered(sessionTerminals) {
  let lowest = null;
  for (const terminal of sessionTerminals) {
    if (!lowest || terminal.number < lowest.number) lowest = terminal;
  }
  return lowest;
}

// Launching terminals count: they will run unless their start fails.
export function runningTerminalCount(terminals) {
  return terminals.filter((terminal) => terminal.state !== 'exited').length;
}

// The attach answer's snapshot on the record: the chunks to write, in order (the kept output,
// then each queued event newer than both the snapshot and the last written one). Empties the queue.
export function applyAttachSnapshot(record, answer) {
  const lastSeq = Number(answer.last_output_seq ?? 0);
  const writes = [];
  record.remoteShellId = answer.shell_id ?? null;
  record.lastAppliedOutputSeq = lastSeq;
  if (answer.data && answer.data.length) writes.push(answer.data);
  record.snapshotApplied = true;
  for (const { output_seq: seq, data } of record.pendingOutput) {
    if (seq > lastSeq && seq > record.lastAppliedOutputSeq) {
      writes.push(data);
      record.lastAppliedOutputSeq = seq;
    }
  }
  record.pendingOutput = [];
  return writes;
}

// One output event of the shared shell: 'queue' before the snapshot while an attach runs, 'drop'
// before it otherwise (a failed start that no event has retried yet) or when it is not newer than
// what was written, else 'write' (the record then counts it as written).
export function acceptSharedOutput(record, seq, data, attaching) {
  if (!record.snapshotApplied) {
    if (!attaching) return 'drop';
    record.pendingOutput.push({ output_seq: seq, data });
    return 'queue';
  }
  if (seq <= record.lastAppliedOutputSeq) return 'drop';
  record.lastAppliedOutputSeq = seq;
  return 'write';
}

export function failureLine(text) {
  return `\r\n\x1b[31m${stripControls(text)}\x1b[0m\r\n`;
}

export function exitedLine(text) {
  return `\r\n\x1b[90m${text}\x1b[0m\r\n`;
}

const utf8 = new TextEncoder();

export function utf8ByteArray(text) {
  return Array.from(utf8.encode(text));
}

// Up to `attempts` calls; a failed call, or one answering nothing, waits `delayMs` and counts as
// no answer (the last one included). Resolves with the first answer, or null after the last try.
export async function attachWithRetries(
  attach,
  sleep,
  attempts = ATTACH_ATTEMPTS,
  delayMs = ATTACH_RETRY_MS,
) {
  for (let attempt = 0; attempt < attempts; attempt += 1) {
    let answer = null;
    try {
      answer = await attach();
    } catch {
      answer = null;
    }
    if (answer && typeof answer === 'object') return answer;
    await sleep(delayMs);
  }
  return null;
}
