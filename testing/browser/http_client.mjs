// Raw requests to the loopback host with exactly the headers a test gives (Host included), and
// WebSocket clients with a chosen token and Origin, for the refusal tests that need no browser.
import http from 'node:http';
import WebSocket from 'ws';

// {status, headers, body: Buffer}, or {status: 101, upgraded: true} when a socket is accepted.
export function rawRequest(port, { method = 'GET', path = '/', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1',
      port,
      method,
      path,
      headers,
      setHost: false,
      agent: false,
    });
    request.on('response', (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () =>
        resolve({
          status: response.statusCode,
          headers: response.headers,
          body: Buffer.concat(chunks),
        }),
      );
    });
    request.on('upgrade', (response, socket) => {
      socket.destroy();
      resolve({
        status: response.statusCode,
        headers: response.headers,
        upgraded: true,
        body: Buffer.alloc(0),
      });
    });
    request.on('error', reject);
    request.end();
  });
}

export const upgradeHeaders = {
  Connection: 'Upgrade',
  Upgrade: 'websocket',
  'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
};

// The socket path with the run's token, as the page asks for it.
export const socketPath = (run, token = run.token) => `/ws?token=${token}`;

// A page socket from Node: `call(cmd, args)` resolves with the reply frame; `frames` keeps
// everything that arrived; `closed` resolves with the close code.
export function pageSocket(run, { origin = run.origin, token = run.token } = {}) {
  const ws = new WebSocket(`ws://${run.host}${socketPath(run, token)}`, {
    headers: { Origin: origin },
    maxPayload: 0,
  });
  const frames = [];
  const waiting = new Map();
  let nextCall = 0;
  ws.on('message', (data) => {
    const frame = JSON.parse(String(data));
    frames.push(frame);
    if (Number.isSafeInteger(frame.reply)) waiting.get(frame.reply)?.(frame);
  });
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  return {
    ws,
    frames,
    opened,
    closed,
    send: (text) => ws.send(text),
    async call(cmd, args = {}) {
      await opened;
      const call = ++nextCall;
      return new Promise((resolve) => {
        waiting.set(call, resolve);
        ws.send(JSON.stringify({ call, cmd, args }));
      });
    },
  };
}
