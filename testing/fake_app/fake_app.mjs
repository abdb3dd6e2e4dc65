// A phone app for tests: it pairs from the link, joins the relay room as the app, checks the
// CLI's announcement, derives the keys, and drives the session (hello, resume, input with
// acknowledgements, resize, render acks, snapshot and transcript requests, heartbeats,
// workspace requests) while it rebuilds the screen, and the workspace shell's screen from the
// terminal stream "workspace_shell". It records every message and each breach of
// what the CLI must guarantee in `violations`:
// - the first message after a join that begins a new app session is not `cli_metadata`;
// - a snapshot or patch arrives before `resume_accepted_v2` of such a join;
// - the CLI's seq goes backwards (or any frame is bad) once a set of keys is in use.
import { EventEmitter } from 'node:events';
import crypto from 'node:crypto';
import WebSocket from 'ws';
import { decode, encode } from '@msgpack/msgpack';
import { AppChannel, kindOf, msgpackOptions } from './channel.mjs';
import { readLabels } from './labels.mjs';
import * as msg from './messages.mjs';
import {
  buildJoin,
  checkCliAnnouncement,
  deriveKeys,
  newAppIdentity,
  roomUrl,
} from './pairing.mjs';
import { Screen } from './screen.mjs';

const num = (value) => (typeof value === 'bigint' ? Number(value) : value);
// An outer frame is {kind: fields} or the bare name of a kind without fields.
const frameKind = (frame) => kindOf(frame);
export const SHELL_STREAM = 'workspace_shell';

export class FakeApp extends EventEmitter {
  constructor(link, options = {}) {
    super();
    this.link = link;
    this.options = {
      labels: options.labels ?? readLabels(),
      bin: false, // send the 32-byte join fields as bin instead of arrays
      intent: 'resume',
      compression: false, // compress the app's own payloads
      onDeflated: null, // sees every payload that came deflated, inflated again
      capabilities: msg.ALL_CAPABILITIES,
      cols: 100,
      rows: 30,
      inputStreamId: `fake-${crypto.randomBytes(4).toString('hex')}`,
      autoRenderAck: true,
      autoHandshake: true, // hello, resume and the unacked input after every join
      autoResize: true, // the app's grid right after the handshake
      heartbeatMs: 0,
      log: () => {},
      ...options,
    };
    this.labels = this.options.labels;
    this.identity = newAppIdentity();
    this.screen = new Screen();
    this.channel = null;
    this.ws = null;
    this.messages = []; // {kind, message, payload, seq, session}
    this.relayFrames = []; // every non-data frame received, decoded
    this.violations = [];
    this.skipped = []; // frames skipped before the channel synced
    this.foreignFrames = 0; // frames of the app's own direction (reflections)
    this.appSessions = 0; // joins that began a new app session (fresh keys)
    this.announcements = 0; // peer_joined frames of the CLI accepted
    this.metadata = null;
    this.exit = undefined; // the code of process_exit once it came
    this.input = {
      streamId: this.options.inputStreamId,
      nextSeq: 1,
      outbox: new Map(),
      lastAck: 0,
    };
    this.resizeSeq = 0;
    // The workspace shell's terminal stream: its own screen, input stream and resize numbers.
    this.shellScreen = new Screen();
    this.shellInput = { streamId: `${this.options.inputStreamId}-shell`, nextSeq: 1, lastAck: 0 };
    this.shellResizeSeq = 0;
    this.shellExit = undefined; // {code} once the stream's exit came
    this.shellSnapshotRequested = false;
    this.expectMetadataFirst = false;
    this.awaitingResumeAccepted = false;
    this.snapshotRequested = false;
    this.ackScheduled = false;
    this.heartbeatTimer = null;
    this.announcedOnSocket = false;
    this.cliPresent = false; // from the CLI's announcement to its peer_left
  }

  // Open and announced: until the CLI's announcement on this socket, frames could be sealed
  // under keys the CLI does not hold yet. After the CLI has left, what is sent would reach
  // nobody, so nothing is sent until it is back (input waits in the outbox and is resent then,
  // in order, so a CLI back before the app learns of it sees no gap).
  get connected() {
    return (
      this.ws?.readyState === WebSocket.OPEN &&
      this.channel !== null &&
      this.announcedOnSocket &&
      this.cliPresent
    );
  }
  // The payloads of one kind (null for a kind without one, such as heartbeat).
  messagesOf(kind) {
    return this.messages.filter((m) => m.kind === kind).map((m) => m.payload);
  }

  #violate(text) {
    this.violations.push(text);
    this.options.log(`VIOLATION ${text}`);
    this.emit('violation', text);
  }

  // ---- Joining ----

  // Opens the room socket as the app and resolves once the CLI's announcement is verified.
  // `newKeys` draws a fresh key pair and salt first, so the CLI derives new keys; `newSalt` only
  // a fresh connection salt, as a phone does on every connection (new keys too).
  async join({
    newKeys = false,
    newSalt = false,
    intent = this.options.intent,
    bin = this.options.bin,
    timeoutMs = 20000,
  } = {}) {
    if (newKeys) this.identity = newAppIdentity();
    else if (newSalt) this.identity = { ...this.identity, salt: crypto.randomBytes(32) };
    const url = roomUrl(this.link.relay, this.link.room, 'app');
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.binaryType = 'nodebuffer';
    this.ws = ws;
    this.announcedOnSocket = false;
    this.cliPresent = false;
    const joined = new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`no announcement of the CLI within ${timeoutMs} ms`)),
        timeoutMs,
      );
      const settle = (fn) => (value) => {
        clearTimeout(timer);
        this.off('joined', onJoined);
        this.off('refused', onRefused);
        fn(value);
      };
      const onJoined = settle(resolve);
      const onRefused = settle((e) => reject(e));
      this.on('joined', onJoined);
      this.on('refused', onRefused);
      ws.on(
        'error',
        settle((e) => reject(e)),
      );
      ws.on('close', () =>
        settle(() => reject(new Error('relay closed the socket before the CLI was announced')))(),
      );
    });
    ws.on('open', () =>
      ws.send(
        encode(buildJoin(this.labels, this.link, this.identity, { intent, bin }), msgpackOptions),
      ),
    );
    ws.on('message', (data, isBinary) => this.#onRelayMessage(ws, data, isBinary));
    ws.on('close', () => {
      if (this.ws === ws) this.#stopHeartbeats();
      this.emit('closed', ws);
      this.emit('update');
    });
    return joined;
  }

  // Joins again, retrying while the relay has no CLI in the room yet.
  async joinWhenReady({ timeoutMs = 20000, ...options } = {}) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      try {
        return await this.join({ ...options, timeoutMs: Math.max(1, until - Date.now()) });
      } catch (e) {
        if (!/peer_not_registered/.test(e.message) || Date.now() > until) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  // `hard` drops the socket without the closing handshake (a relay that no longer reads it
  // would never answer one).
  async close({ hard = false } = {}) {
    const ws = this.ws;
    this.#stopHeartbeats();
    if (!ws || ws.readyState === WebSocket.CLOSED) return;
    await new Promise((resolve) => {
      ws.once('close', resolve);
      if (hard) ws.terminate();
      else ws.close();
    });
  }

  async rejoin({ hard = false, ...options } = {}) {
    await this.close({ hard });
    return this.join(options);
  }

  #onRelayMessage(ws, data, isBinary) {
    if (ws !== this.ws) return;
    if (!isBinary) {
      this.relayFrames.push({ text: data.toString() });
      return;
    }
    let frame;
    try {
      frame = decode(data, msgpackOptions);
    } catch (e) {
      this.relayFrames.push({ garbage: Buffer.from(data) });
      return;
    }
    const kind = frameKind(frame);
    if (kind === 'data') {
      this.#onData(frame.data);
    } else {
      this.relayFrames.push(frame);
      if (kind === 'peer_joined') this.#onAnnouncement(frame.peer_joined);
      if (kind === 'error') {
        const { message, code } = frame.error;
        this.emit('refused', new Error(`relay error${code ? ` ${code}` : ''}: ${message}`));
      }
      if (kind === 'peer_left') {
        if (frame.peer_left.role === 'cli') this.cliPresent = false;
        this.emit('peer_left', frame.peer_left.role);
      }
    }
    this.emit('update');
  }

  #onAnnouncement(peer) {
    let cliSalt;
    try {
      cliSalt = checkCliAnnouncement(this.labels, this.link, peer);
    } catch (e) {
      this.#violate(`bad announcement of the CLI: ${e.message}`);
      return;
    }
    const keys = deriveKeys(this.labels, {
      room: this.link.room,
      token: this.link.token,
      appPrivateKey: this.identity.privateKey,
      cliPublicKey: this.link.pubkey,
      appPublicKey: this.identity.publicKey,
      cliSalt,
      appSalt: this.identity.salt,
    });
    const firstOnSocket = !this.announcedOnSocket;
    this.announcedOnSocket = true;
    this.cliPresent = true;
    const fresh = !(this.channel && this.channel.sameKeys(keys));
    if (fresh) {
      this.channel = new AppChannel(this.labels, this.link.room, keys, {
        compression: this.options.compression,
        onDeflated: this.options.onDeflated,
      });
      this.appSessions += 1;
    }
    // A new app session, or the CLI back after its own reconnect: it announces itself afresh.
    // Only new keys hold the screen back until the resume is answered; with the keys in force
    // the CLI counts the app as resumed at once and may send patches or a reset snapshot first.
    if (fresh || !firstOnSocket) this.expectMetadataFirst = true;
    if (fresh) this.awaitingResumeAccepted = true;
    this.announcements += 1;
    this.options.log(
      `joined: ${fresh ? 'new' : 'same'} keys, ${firstOnSocket ? 'own join' : 'the CLI reconnected'}`,
    );
    if (this.options.autoHandshake) this.handshake();
    this.#startHeartbeats();
    this.emit('joined', { fresh, firstOnSocket });
  }

  // ---- Receiving ----

  #onData(data) {
    if (!this.channel) {
      this.skipped.push('data before any keys');
      return;
    }
    const result = this.channel.accept(data);
    switch (result.outcome) {
      case 'foreign':
        this.foreignFrames += 1;
        return;
      case 'skipped':
        this.skipped.push(result.error);
        return;
      case 'fatal':
        this.#violate(`secure frame refused: ${result.error}`);
        return;
      default:
        this.#onMessage(result.kind, result.message, result.seq);
    }
  }

  #onMessage(kind, message, seq) {
    const payload = typeof message === 'string' ? null : message[kind];
    this.messages.push({ kind, message, payload, seq, session: this.appSessions });
    if (this.expectMetadataFirst) {
      this.expectMetadataFirst = false;
      if (kind !== 'cli_metadata')
        this.#violate(`first message after a join is ${kind}, not cli_metadata`);
    }
    switch (kind) {
      case 'cli_metadata':
        this.metadata = payload;
        break;
      case 'resume_accepted_v2':
        this.awaitingResumeAccepted = false;
        break;
      case 'terminal_snapshot_v2':
        if (this.awaitingResumeAccepted) this.#violate('snapshot before resume_accepted_v2');
        this.screen.applySnapshot(payload);
        this.snapshotRequested = false;
        this.#scheduleRenderAck();
        break;
      case 'terminal_patch_v2': {
        if (this.awaitingResumeAccepted) this.#violate('patch before resume_accepted_v2');
        const reason = this.screen.applyPatch(payload);
        if (reason === null) {
          this.#scheduleRenderAck();
        } else if (!this.snapshotRequested) {
          this.snapshotRequested = true;
          this.requestSnapshot(reason);
        }
        break;
      }
      case 'input_ack_v2':
        if (payload.input_stream_id === this.input.streamId) {
          const ack = num(payload.highest_contiguous_input_seq);
          if (ack > this.input.lastAck) this.input.lastAck = ack;
          for (const seqDone of this.input.outbox.keys())
            if (seqDone <= this.input.lastAck) this.input.outbox.delete(seqDone);
        }
        break;
      case 'process_exit':
        this.exit = payload.code;
        break;
      case 'terminal_stream_v2':
        this.#onShellStream(payload);
        break;
      default:
        break;
    }
    this.emit('message', { kind, payload, seq });
  }

  #onShellStream({ stream_id: streamId, message }) {
    if (streamId !== SHELL_STREAM) {
      this.#violate(`terminal stream ${streamId} is not ${SHELL_STREAM}`);
      return;
    }
    const kind = kindOf(message);
    const payload = message[kind];
    switch (kind) {
      case 'snapshot':
        this.shellScreen.applySnapshot(payload);
        this.shellSnapshotRequested = false;
        this.shellExit = undefined;
        break;
      case 'patch':
        if (this.shellScreen.applyPatch(payload) !== null && !this.shellSnapshotRequested) {
          this.shellSnapshotRequested = true;
          this.#sendShellStream({
            request_snapshot: {
              terminal_run_id: this.shellScreen.runId ?? '',
              reason: 'renderer_reset',
              cols: this.shellScreen.cols,
              rows: this.shellScreen.rows,
            },
          });
        }
        break;
      case 'input_ack': {
        const ack = num(payload.highest_contiguous_input_seq);
        if (ack > this.shellInput.lastAck) this.shellInput.lastAck = ack;
        break;
      }
      case 'exit':
        this.shellExit = { code: payload.code };
        break;
      default:
        break;
    }
  }

  #sendShellStream(message) {
    this.send({ terminal_stream_v2: { stream_id: SHELL_STREAM, message } });
  }

  // The shell's keystrokes on its stream, numbered on its own input stream.
  shellType(data) {
    const seq = this.shellInput.nextSeq++;
    this.#sendShellStream({
      input: {
        input_stream_id: this.shellInput.streamId,
        input_seq: seq,
        bytes: Uint8Array.from(Buffer.from(data)),
      },
    });
    return seq;
  }
  shellResize(cols, rows) {
    this.shellResizeSeq += 1;
    this.#sendShellStream({
      resize: {
        resize_seq: this.shellResizeSeq,
        cols,
        rows,
        input_stream_id: this.shellInput.streamId,
        last_input_ack: this.shellInput.lastAck,
      },
    });
  }
  shellClose() {
    this.#sendShellStream({ exit: { code: null } });
  }

  waitForShellScreen(pattern, options = {}) {
    const test = typeof pattern === 'string' ? (t) => t.includes(pattern) : (t) => pattern.test(t);
    return this.waitFor(() => test(this.shellScreen.text()), {
      what: `shell screen showing ${pattern}`,
      ...options,
    });
  }

  // The workspace events, in the order they came.
  get workspaceEvents() {
    return this.messagesOf('workspace_event');
  }

  #scheduleRenderAck() {
    if (!this.options.autoRenderAck || this.ackScheduled) return;
    this.ackScheduled = true;
    setImmediate(() => {
      this.ackScheduled = false;
      if (this.connected && this.screen.ready) this.renderAck();
    });
  }

  // ---- Sending ----

  send(message) {
    if (!this.connected) throw new Error(`not connected; cannot send ${kindOf(message)}`);
    this.ws.send(this.channel.seal(message));
  }

  // hello, resume, then the input not yet acknowledged, in order, and the app's grid.
  handshake() {
    this.send(msg.hello(this.options.capabilities));
    const s = this.screen;
    this.send(
      msg.resume({
        runId: s.runId,
        stateSeq: s.stateSeq,
        snapshotId: s.snapshotId,
        streamId: this.input.streamId,
        lastAck: this.input.lastAck,
      }),
    );
    for (const [seq, bytes] of [...this.input.outbox].sort((a, b) => a[0] - b[0])) {
      if (seq > this.input.lastAck) this.send(msg.input(this.input.streamId, seq, bytes));
    }
    if (this.options.autoResize) this.resize(this.options.cols, this.options.rows);
  }

  // Input through the outbox: numbered, kept until acknowledged, resent after a rejoin.
  type(data) {
    const bytes = Buffer.from(data);
    const seq = this.input.nextSeq++;
    this.input.outbox.set(seq, bytes);
    if (this.connected) this.send(msg.input(this.input.streamId, seq, bytes));
    return seq;
  }

  // An input frame with any number, outside the outbox.
  sendInputRaw(seq, data, streamId = this.input.streamId) {
    this.send(msg.input(streamId, seq, Buffer.from(data)));
  }

  resize(cols, rows) {
    this.resizeSeq += 1;
    this.send(msg.resize(this.resizeSeq, cols, rows, this.input.streamId, this.input.lastAck));
    return this.resizeSeq;
  }

  renderAck() {
    this.send(msg.renderAck(this.screen.runId, this.screen.snapshotId, this.screen.stateSeq));
  }
  requestSnapshot(reason = 'renderer_reset') {
    this.send(msg.requestSnapshot(this.screen.runId, reason, this.options.cols, this.options.rows));
  }
  requestTranscript(maxEntries = 50, beforeEntryId = null) {
    this.send(msg.requestTranscript(this.screen.runId ?? '', beforeEntryId, maxEntries));
  }
  heartbeat() {
    this.send(msg.heartbeat());
  }

  // Sends one workspace request ({op} or {op, args}) and resolves with its response. Options:
  // requestId, idempotencyKey, deadlineUnixMs (else now + timeoutMs), projectId.
  async workspaceRequest(
    operation = { op: 'capabilities' },
    {
      timeoutMs = 20000,
      requestId = null,
      idempotencyKey = null,
      deadlineUnixMs = null,
      projectId = null,
    } = {},
  ) {
    requestId ??= `fake-${crypto.randomBytes(6).toString('hex')}`;
    this.sendWorkspaceRequest({
      requestId,
      projectId: projectId ?? this.metadata?.project_id ?? '',
      deadlineUnixMs: deadlineUnixMs ?? Date.now() + timeoutMs,
      idempotencyKey,
      operation,
    });
    return this.waitForWorkspaceResponse(requestId, { timeoutMs });
  }

  // The request alone; `operation` may be any value (an unknown op included).
  sendWorkspaceRequest(fields) {
    this.send(msg.workspaceRequest(fields));
  }

  async waitForWorkspaceResponse(requestId, { timeoutMs = 20000 } = {}) {
    await this.waitFor(
      () => this.messagesOf('workspace_response').some((r) => r.request_id === requestId),
      { timeoutMs, what: `workspace_response ${requestId}` },
    );
    return this.messagesOf('workspace_response').find((r) => r.request_id === requestId);
  }

  #startHeartbeats() {
    this.#stopHeartbeats();
    if (this.options.heartbeatMs > 0) {
      this.heartbeatTimer = setInterval(() => {
        if (this.connected) this.heartbeat();
      }, this.options.heartbeatMs);
    }
  }
  #stopHeartbeats() {
    if (this.heartbeatTimer) clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = null;
  }

  // ---- Waiting ----

  // Resolves when `ready()` holds, checked after every event; rejects after the time limit.
  waitFor(ready, { timeoutMs = 20000, what = 'condition' } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let value;
        try {
          value = ready();
        } catch (e) {
          finish();
          reject(e);
          return;
        }
        if (value) {
          finish();
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        finish();
        reject(
          new Error(
            `timed out after ${timeoutMs} ms waiting for ${what}; screen:\n${this.screen.text()}`,
          ),
        );
      }, timeoutMs);
      const finish = () => {
        clearTimeout(timer);
        this.off('update', check);
      };
      this.on('update', check);
      check();
    });
  }

  waitForScreen(pattern, options = {}) {
    const test = typeof pattern === 'string' ? (t) => t.includes(pattern) : (t) => pattern.test(t);
    return this.waitFor(() => test(this.screen.text()), {
      what: `screen showing ${pattern}`,
      ...options,
    });
  }

  waitForAck(seq, options = {}) {
    return this.waitFor(() => this.input.lastAck >= seq, { what: `input ack ${seq}`, ...options });
  }

  // Resolves with the first message of `kind` whose payload satisfies `predicate`.
  async waitForMessage(kind, predicate = () => true, options = {}) {
    const entry = await this.waitFor(
      () => this.messages.find((m) => m.kind === kind && predicate(m.payload)),
      { what: kind, ...options },
    );
    return entry.payload;
  }

  assertClean() {
    if (this.violations.length)
      throw new Error(`fake app saw violations:\n${this.violations.join('\n')}`);
  }
}
