// What the user types on the phone and what the agent prints stay out of the session log and the
// diagnostics report: in codex and opencode sessions (terminal diagnostics always on) a typed
// secret is found in neither, in any encoding, unless the debug switch is on for that run.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { Desktop } from './desktop.mjs';
import { withSession } from './harness.mjs';
import { skip, startSession } from './session.mjs';

const SECRET = 'sk-Quill-9f3b7c1e2d'; // within one 32-byte preview

// Every form in which the secret's bytes could have been written down.
function encodings(text) {
  const bytes = Buffer.from(text);
  const pairs = [...bytes].map((b) => b.toString(16).padStart(2, '0'));
  return {
    plain: text,
    'hex with spaces': pairs.join(' ').toUpperCase(),
    'lower-case hex with spaces': pairs.join(' '),
    'hex without spaces': pairs.join('').toUpperCase(),
    'lower-case hex without spaces': pairs.join(''),
    base64: bytes.toString('base64').replace(/=+$/, ''),
    base64url: bytes.toString('base64url'),
  };
}

function assertHidden(where, text) {
  for (const [encoding, form] of Object.entries(encodings(SECRET))) {
    assert.equal(text.includes(form), false, `${where} holds the secret as ${encoding}:\n${text}`);
  }
}

async function report(logPath) {
  const desktop = Desktop.start();
  try {
    return await desktop.invoke('build_diagnostics_report', {
      appVersion: '0.1.8',
      generatedAt: '2026-12-18T00:00:00Z',
      logPath,
    });
  } finally {
    await desktop.close();
  }
}

const cases = [
  { kind: 'codex', env: {}, logged: false },
  { kind: 'opencode', env: {}, logged: false },
  { kind: 'codex', env: { QUILLMOX_LOG_TERMINAL_BYTES: '1' }, logged: true },
];

for (const c of cases) {
  const name = `${c.kind}${c.logged ? ', debug switch on' : ''}`;
  test(
    `${name}: a typed secret ${c.logged ? 'is' : 'is not'} in cli.log; never in the report`,
    { skip },
    (t) =>
      withSession(async (ctx) => {
        const s = await startSession(ctx, t, { kind: c.kind, env: c.env });
        if (!s) return;
        const seq = s.app.type(SECRET);
        await s.app.waitForAck(seq);
        await s.waitForAgentInput(SECRET);
        await s.app.waitForScreen(SECRET); // the agent's echo went through the terminal model
        // The lines are there, with their counts and classes.
        await s.waitForCliLog(`terminal_input_diag kind=${c.kind} `);
        await s.waitForCliLog(`terminal_patch_diag kind=${c.kind} `);
        const log = s.cliLog();
        assert.match(
          log,
          new RegExp(`input_seq=${seq} decision=Accept bytes=${SECRET.length} control=other`),
        );
        assert.match(log, /PTY output first read: \d+ bytes/);
        if (c.logged) {
          assert.ok(log.includes(`raw_preview=${encodings(SECRET)['hex with spaces']}`), log);
        } else {
          assertHidden('cli.log', log);
          assert.doesNotMatch(log, /\braw(_preview)?=/);
        }

        // Lines an older child wrote, bytes and all, are masked in the report.
        const logPath = path.join(s.projectDir, '.quillmox', 'cli.log');
        const hex = encodings(SECRET)['hex with spaces'];
        fs.appendFileSync(
          logPath,
          `[1700000000] INFO quillmox: terminal_input_diag kind=codex stream=s input_seq=9 ` +
            `decision=Accept bytes=${SECRET.length} control=other raw_preview=${hex}\n` +
            `[1700000000] INFO quillmox: PTY output first read: ${SECRET.length} bytes raw=${hex}\n`,
        );
        const text = await report(logPath);
        assert.match(text, /\[Active session log\]\n.*terminal_input_diag/s);
        assert.ok(text.includes('raw_preview=[REDACTED]'), text);
        assertHidden('the report', text);
      }),
  );
}
