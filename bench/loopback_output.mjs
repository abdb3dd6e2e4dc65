// Event delivery through the loopback host into Chromium: 64 MiB as 16 KiB session://output
// events, raised by the host probe's `flood` from a worker thread, into a page listener that
// counts the bytes; then the median round trip of an invoke, and the page's own JSON.parse rate
// of one event's message as the yardstick. The same figures as bench_gtk_events gives for the
// window host.
//   node bench/loopback_output.mjs build/bench/desktop/app_shell/loopback_probe/loopback_host_probe
import { BrowserSession, startLoopback } from '../testing/browser/harness.mjs';

const TOTAL = 64 * 1024 * 1024;
const CHUNK = 16 * 1024;
const TRIPS = 500;

const program = process.argv[2] ?? process.env.QUILLMOX_LOOPBACK_PROBE;
if (!program) throw new Error('usage: node bench/loopback_output.mjs PATH-TO-loopback_host_probe');

const run = await startLoopback({ program });
const browser = await BrowserSession.launch();
try {
  const page = await browser.open(run.url);
  await page.waitForFunction(() => window.probe !== undefined);
  const result = await page.evaluate(
    async ({ bytes, chunk, trips }) => {
      let received = 0;
      let events = 0;
      await window.probe.listen('session://output', (payload) => {
        received += payload.data.length;
        events += 1;
      });
      const started = performance.now();
      await window.probe.call('flood', { bytes, chunk });
      const floodMs = performance.now() - started;
      const times = [];
      for (let i = 0; i < trips; i += 1) {
        const at = performance.now();
        await window.probe.call('echo', { value: i });
        times.push(performance.now() - at);
      }
      times.sort((a, b) => a - b);
      // The page's own JSON.parse of one event's message, as plain output bytes per second.
      const data = Array.from({ length: chunk }, (_, i) => ((i * 7 + 32) % 95) + 32);
      const text = JSON.stringify({
        channel: 1,
        message: { event: 'session://output', id: 1, payload: { id: 'bench', data } },
      });
      const parseStarted = performance.now();
      for (let i = 0; i < 200; i += 1) JSON.parse(text);
      const parsedPlainMBps = (chunk * 200) / 1e6 / ((performance.now() - parseStarted) / 1000);
      return {
        received,
        events,
        floodMs,
        medianTripMs: times[Math.floor(times.length / 2)],
        parsedPlainMBps,
      };
    },
    { bytes: TOTAL, chunk: CHUNK, trips: TRIPS },
  );
  const seconds = result.floodMs / 1000;
  console.log(`bytes received:        ${result.received} of ${TOTAL}`);
  console.log(
    `session://output:      ${(result.received / 1e6 / seconds).toFixed(1)} MB/s, ` +
      `${(result.events / seconds).toFixed(0)} events/s (${result.events} events)`,
  );
  console.log(`median invoke trip:    ${result.medianTripMs.toFixed(3)} ms (${TRIPS} calls)`);
  console.log(
    `page's JSON.parse:     ${result.parsedPlainMBps.toFixed(1)} MB/s of output bytes (one event's message)`,
  );
  if (result.received !== TOTAL) process.exitCode = 1;
} finally {
  await browser.close();
  await run.stop();
}
