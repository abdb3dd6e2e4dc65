// The page side of bench_gtk_events: a session://output listener counting bytes, the flood timed
// from its call to its reply (which the host sends after the batch carrying the last event), then
// a run of echo round trips. Speaks the window host's message format.
const host = window.webkit.messageHandlers.quillmox;
let nextCall = 0;
let delivered = 0;
const batchWaiters = [];
const channels = new Map();

window.__quillmoxDispatch = ({ batch, messages }) => {
  for (const { channel, message } of messages) channels.get(channel)?.(message);
  delivered = batch;
  batchWaiters.splice(0).forEach((wake) => wake());
};

async function call(cmd, args = {}) {
  const reply = await host.postMessage({ call: ++nextCall, cmd, args });
  while (delivered < reply.batch) await new Promise((wake) => batchWaiters.push(wake));
  if ('err' in reply) throw new Error(reply.err);
  return reply.ok;
}

// The page's own JSON.parse of one event's message text, as plain output bytes per second: what
// the delivery rate is measured against.
function parseRate(chunk) {
  const data = Array.from({ length: chunk }, (_, i) => ((i * 7 + 32) % 95) + 32);
  const text = JSON.stringify({
    channel: 1,
    message: { event: 'session://output', id: 1, payload: { id: 'bench', data } },
  });
  const rounds = 200;
  const started = performance.now();
  for (let i = 0; i < rounds; i += 1) JSON.parse(text);
  return (chunk * rounds) / 1e6 / ((performance.now() - started) / 1000);
}

async function run() {
  const { bytes, chunk, trips } = await call('bench_settings');
  let received = 0;
  let events = 0;
  channels.set(1, ({ payload }) => {
    received += payload.data.length;
    events += 1;
  });
  await call('plugin:event|listen', { event: 'session://output', handler: { __channel__: 1 } });
  const started = performance.now();
  const sent = await call('flood', { bytes, chunk });
  const floodMs = performance.now() - started;
  const times = [];
  for (let i = 0; i < trips; i += 1) {
    const at = performance.now();
    await call('echo', { value: i });
    times.push(performance.now() - at);
  }
  times.sort((a, b) => a - b);
  await call('bench_result', {
    received,
    events,
    sent,
    floodMs,
    medianTripMs: times[Math.floor(times.length / 2)],
    parsedPlainMBps: parseRate(chunk),
  });
}

run().catch((error) => call('bench_result', { error: String(error) }));
