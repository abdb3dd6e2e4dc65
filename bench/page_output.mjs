// Session output through the page: 64 MiB of agent-like output pushed as 16 KiB session://output
// events through the stub host, until the terminal's write callback fires, against the same bytes
// written straight with term.write in the same page. Prints both rates and their ratio. Both sides
// wait for the terminal after every MiB, since xterm discards what queues beyond 50 MB.
//   node bench/page_output.mjs [page-test-dir]
import { startHarness } from '../frontend/tests/browser/page_harness.mjs';

if (process.argv[2]) process.env.QUILLMOX_PAGE_TEST_DIR = process.argv[2];
const TOTAL = 64 * 1024 * 1024;
const CHUNK = 16 * 1024;

const harness = await startHarness();
try {
  const page = await harness.openPage({
    storage: { 'quillmox.onboarded': '1' },
    script: `answers.create_session = (a) => ({ id: a.opts.id, title: 'bench', mode: 'local' });
      answers.resize_session = null; answers.write_session = null;`,
  });
  await harness.load(page);
  const result = await page.evaluate(
    async ({ total, chunk }) => {
      const test = globalThis.__quillmoxTest;
      // A screenful of what an agent prints: coloured status lines, code, box drawing, CJK.
      const sample = [
        '\x1b[1;32m✔\x1b[0m Read \x1b[36msrc/session/manager.rs\x1b[0m (412 lines)\r\n',
        '  \x1b[38;5;244m│\x1b[0m fn resize(&self, rows: u16, cols: u16) -> Result<()> {\r\n',
        '\x1b[33m● Thinking…\x1b[0m 正在分析终端输出的性能瓶颈\r\n',
        '\x1b[2K\r\x1b[35m⠋\x1b[0m Running tests \x1b[90m(cargo test -p desktop)\x1b[0m\r\n',
        '╭──────────────────────────────────────────────╮\r\n│ diff --git a/x b/x  +12 −3                   │\r\n╰──────────────────────────────────────────────╯\r\n',
      ].join('');
      const unit = new TextEncoder().encode(sample);
      const bytes = new Uint8Array(64 * chunk);
      for (let at = 0; at < bytes.length; at += 1) bytes[at] = unit[at % unit.length];
      const arrays = [];
      const views = [];
      for (let at = 0; at < bytes.length; at += chunk) {
        views.push(bytes.subarray(at, at + chunk));
        arrays.push(Array.from(bytes.subarray(at, at + chunk)));
      }
      const rounds = total / bytes.length;
      const eventId = await test.launchSession('shell', '/p', null);
      // The same shown terminal takes both, so both are drawn alike.
      const directId = eventId;
      await test.flushed(eventId);
      // Rounds alternate between the two paths, so warm-up and drift fall on both.
      let eventMs = 0;
      let directMs = 0;
      for (let r = 0; r < rounds; r += 1) {
        const t0 = performance.now();
        for (const data of arrays) __quillmoxStub.emit('session://output', { id: eventId, data });
        await test.flushed(eventId);
        const t1 = performance.now();
        for (const view of views) test.writeDirect(directId, view);
        await test.flushed(directId);
        eventMs += t1 - t0;
        directMs += performance.now() - t1;
      }
      return { eventMs, directMs };
    },
    { total: TOTAL, chunk: CHUNK },
  );
  const rate = (ms) => TOTAL / 1e6 / (ms / 1000);
  const events = rate(result.eventMs);
  const direct = rate(result.directMs);
  console.log(`session://output events: ${events.toFixed(1)} MB/s`);
  console.log(`term.write directly:     ${direct.toFixed(1)} MB/s`);
  console.log(`ratio:                   ${(events / direct).toFixed(2)}`);
} finally {
  await harness.stop();
}
