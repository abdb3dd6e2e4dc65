// The project terminals' logic with a fake view and a scripted desktop: numbering and ids, the
// attach retries, the output merge around the snapshot, input generations and close ordering.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createProjectTerminalCore } from '../src/views/project_terminals/project_terminal_core.js';
import {
  acceptSharedOutput,
  applyAttachSnapshot,
  failureLine,
  freeLocalNumber,
  localTerminalId,
} from '../src/rules/project_terminal_rules.js';
import { translate } from '../src/core/i18n.js';

const decoder = new TextDecoder();

function fakeTerm() {
  return {
    rows: 24,
    cols: 80,
    options: {},
    writes: [],
    focused: 0,
    write(data) {
      this.writes.push(typeof data === 'string' ? data : decoder.decode(data));
    },
    focus() {
      this.focused += 1;
    },
    onData(handler) {
      this.type = handler;
    },
    text() {
      return this.writes.join('');
    },
  };
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

const SESSION = { id: 'r1', mode: 'relay', project: '/proj' };
const SNAPSHOT = {
  available: true,
  shell_id: 'sh-1',
  data: [],
  last_output_seq: 0,
  exited: false,
  exit_code: null,
};

// answers: command -> value or function(args); calls are recorded as [cmd, args].
function harness({ answers = {}, session = SESSION, sleep } = {}) {
  const calls = [];
  const notices = [];
  const confirms = [];
  const closes = [];
  const frames = [];
  let confirmAnswer = true;
  let activeSession = session;
  const views = new Map();
  const sleeps = [];
  const env = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const answer = answers[cmd];
      return typeof answer === 'function' ? answer(args) : (answer ?? null);
    },
    sleep:
      sleep ??
      ((ms) => {
        sleeps.push(ms);
        return Promise.resolve();
      }),
    nextFrame: (run) => frames.push(run),
    view: {
      open(record, handlers) {
        Object.assign(record, { term: fakeTerm(), fit: { fit() {} }, pane: {}, tabEl: {} });
        views.set(record, handlers);
      },
      dispose(record) {
        views.delete(record);
      },
      render() {},
      setHidden() {},
      scrollTabIntoView() {},
    },
  };
  const options = {
    translate: (key, ...args) => translate(key, ...args),
    currentProject: () => activeSession?.project ?? null,
    currentSession: () => activeSession,
    focusMainTerminal: () => {},
    afterLayoutChange: () => {},
    confirm: async (message) => {
      confirms.push(message);
      return confirmAnswer;
    },
    notice: async (message) => {
      notices.push(message);
    },
    onRequestClose: () => closes.push(true),
  };
  const core = createProjectTerminalCore(options, env);
  const terminals = () => core.inspect().terminals;
  return {
    core,
    calls,
    notices,
    confirms,
    closes,
    sleeps,
    terminals,
    byTitle: (title) => terminals().find((t) => t.title === title),
    callsOf: (cmd) => calls.filter(([c]) => c === cmd).map(([, args]) => args),
    clickClose: (record) => views.get(record).onClose(),
    setConfirm: (answer) => {
      confirmAnswer = answer;
    },
    setSession: (next) => {
      activeSession = next;
    },
    runFrames: () => frames.splice(0).forEach((run) => run()),
    emit: (event, payload) => core.events[event](payload),
  };
}

describe('numbering and ids', () => {
  test('the first "＋" makes the shared Shell 1, then Shells 2 to 5, then the limit notice', async () => {
    const h = harness({ answers: { attach_workspace_terminal: SNAPSHOT } });
    for (let i = 0; i < 6; i += 1) await h.core.addFromButton();
    const rows = h.terminals().map((t) => [t.title, t.kind, t.id]);
    assert.deepEqual(rows, [
      ['Shell 1', 'shared', 'r1'],
      ['Shell 2', 'local', 'workspace-local:r1:2:1'],
      ['Shell 3', 'local', 'workspace-local:r1:3:2'],
      ['Shell 4', 'local', 'workspace-local:r1:4:3'],
      ['Shell 5', 'local', 'workspace-local:r1:5:4'],
    ]);
    assert.deepEqual(h.notices, [translate('embedded_shell_limit')]);
    assert.deepEqual(h.callsOf('create_session')[0], {
      opts: {
        id: 'workspace-local:r1:2:1',
        tool: 'shell',
        project: '/proj',
        relay: null,
        rows: 24,
        cols: 80,
      },
    });
  });

  test('closing Shell 3 and adding again gives a new Shell 3 with a higher counter; a closed shared terminal comes back as Shell 1', async () => {
    const h = harness({ answers: { attach_workspace_terminal: SNAPSHOT } });
    for (let i = 0; i < 5; i += 1) await h.core.addFromButton();
    await h.clickClose(h.byTitle('Shell 3'));
    await h.core.addFromButton();
    assert.equal(h.byTitle('Shell 3').id, 'workspace-local:r1:3:5');
    await h.clickClose(h.byTitle('Shell 1'));
    assert.deepEqual(h.callsOf('close_workspace_terminal'), [{ id: 'r1' }]);
    await h.core.addFromButton();
    const shared = h.byTitle('Shell 1');
    assert.equal(shared.kind, 'shared');
    assert.equal(shared.id, 'r1');
    assert.equal(h.terminals().length, 5);
  });

  test('a local session gets nothing from "＋" or activation', async () => {
    const h = harness({ session: { id: 'l1', mode: 'local', project: '/proj' } });
    await h.core.addFromButton();
    await h.core.activateForProject('/proj');
    assert.deepEqual(h.terminals(), []);
    assert.deepEqual(h.calls, []);
  });

  test('rules: the lowest free number and the id form', () => {
    assert.equal(freeLocalNumber([{ number: 1 }, { number: 2 }, { number: 4 }]), 3);
    assert.equal(freeLocalNumber([2, 3, 4, 5].map((number) => ({ number }))), null);
    assert.equal(localTerminalId('s-1-2', 4, 17), 'workspace-local:s-1-2:4:17');
  });
});

describe('the keyboard', () => {
  // A press in a session tab's terminal brings its panel back with { focus: false }.
  test('activation without focus selects the shared terminal but leaves the keyboard, made anew or already there', async () => {
    const h = harness({ answers: { attach_workspace_terminal: SNAPSHOT } });
    h.core.setVisible(true);
    await h.core.activateForProject('/proj', { focus: false });
    h.runFrames();
    const shared = h.byTitle('Shell 1');
    assert.equal(shared.state, 'running');
    assert.equal(shared.term.focused, 0);
    await h.core.activateForProject('/proj', { focus: false });
    h.runFrames();
    assert.equal(shared.term.focused, 0);
    await h.core.activateForProject('/proj');
    h.runFrames();
    assert.equal(shared.term.focused, 1);
    assert.equal(h.core.inspect().terminals.length, 1);
  });
});

describe('the shared start sequence', () => {
  test('20 attempts 100 ms apart, the last one waited too, then the red line and exited', async () => {
    const h = harness({
      answers: {
        attach_workspace_terminal: () => Promise.reject('workspace terminal bridge is not ready'),
      },
    });
    const started = h.core.createForProject('/proj');
    assert.equal(h.core.runningCount(), 1);
    await started;
    assert.equal(h.callsOf('attach_workspace_terminal').length, 20);
    assert.deepEqual(h.sleeps, Array(20).fill(100));
    const shared = h.byTitle('Shell 1');
    assert.equal(shared.state, 'exited');
    assert.equal(
      shared.term.text(),
      failureLine(`Error: ${translate('embedded_shell_bridge_unavailable')}`),
    );
    assert.equal(h.core.runningCount(), 0);
    assert.deepEqual(h.callsOf('resize_workspace_terminal'), []);
  });

  test('an answer on the 20th try runs the terminal and sends its size', async () => {
    let tries = 0;
    const h = harness({
      answers: {
        attach_workspace_terminal: () => (++tries < 20 ? Promise.reject('not ready') : SNAPSHOT),
      },
    });
    await h.core.createForProject('/proj');
    assert.equal(tries, 20);
    assert.equal(h.sleeps.length, 19);
    assert.equal(h.byTitle('Shell 1').state, 'running');
    assert.deepEqual(h.callsOf('resize_workspace_terminal'), [{ id: 'r1', rows: 24, cols: 80 }]);
    assert.equal(h.byTitle('Shell 1').term.focused, 1);
  });

  test('a create_session failure is written in red with its control characters removed', async () => {
    const h = harness({
      answers: {
        attach_workspace_terminal: SNAPSHOT,
        create_session: () => Promise.reject('no such dir /evil\x1b]0;x\x07\x9b2J'),
      },
    });
    await h.core.addFromButton();
    await h.core.addFromButton();
    const local = h.byTitle('Shell 2');
    assert.equal(local.state, 'exited');
    assert.equal(local.term.text(), '\r\n\x1b[31mno such dir /evil]0;x2J\x1b[0m\r\n');
  });

  test('closing during the retries sends the detach only after the last try', async () => {
    const attaches = [];
    const h = harness({
      answers: {
        attach_workspace_terminal: () => {
          const pending = deferred();
          attaches.push(pending);
          return pending.promise;
        },
      },
    });
    const started = h.core.createForProject('/proj');
    const closing = h.core.closeForSession('r1');
    for (let i = 0; i < 20; i += 1) {
      await settle();
      assert.equal(attaches.length, i + 1);
      assert.deepEqual(h.callsOf('detach_workspace_terminal'), []);
      attaches[i].reject('not ready');
    }
    await Promise.all([started, closing]);
    const order = h.calls.map(([cmd]) => cmd);
    assert.equal(order.lastIndexOf('attach_workspace_terminal'), 19);
    assert.deepEqual(order.slice(20), ['detach_workspace_terminal']);
    assert.deepEqual(h.terminals(), []);
    assert.deepEqual(
      h.closes,
      [],
      'closing a session asks no successor and does not close the panel',
    );
  });
});

describe('the output merge', () => {
  const record = () => ({
    snapshotApplied: false,
    pendingOutput: [],
    remoteShellId: null,
    lastAppliedOutputSeq: 0,
  });
  const bytes = (text) => Array.from(new TextEncoder().encode(text));

  test('as a reducer: snapshot 5 with events 5 and 6 during the attach writes only 6; a later 6 is dropped', () => {
    const r = record();
    assert.equal(acceptSharedOutput(r, 5, bytes('five'), true), 'queue');
    assert.equal(acceptSharedOutput(r, 6, bytes('six'), true), 'queue');
    const writes = applyAttachSnapshot(r, {
      shell_id: 'a',
      data: bytes('snap'),
      last_output_seq: 5,
    });
    assert.deepEqual(
      writes.map((w) => decoder.decode(new Uint8Array(w))),
      ['snap', 'six'],
    );
    assert.equal(r.lastAppliedOutputSeq, 6);
    assert.deepEqual(r.pendingOutput, []);
    assert.equal(acceptSharedOutput(r, 6, bytes('six'), false), 'drop');
    assert.equal(acceptSharedOutput(r, 7, bytes('seven'), false), 'write');
  });

  test('out of order while queued: only events newer than the last written one get written', () => {
    const r = record();
    for (const seq of [8, 7, 9]) acceptSharedOutput(r, seq, bytes(String(seq)), true);
    const writes = applyAttachSnapshot(r, { shell_id: 'a', data: [], last_output_seq: 6 });
    assert.deepEqual(
      writes.map((w) => decoder.decode(new Uint8Array(w))),
      ['8', '9'],
    );
  });

  test('a failed start drops output; "started" attaches again and nothing is written twice', async () => {
    let ready = false;
    const h = harness({
      answers: {
        attach_workspace_terminal: () =>
          ready
            ? { ...SNAPSHOT, shell_id: 'sh-2', data: bytes('$ '), last_output_seq: 3 }
            : Promise.reject('not ready'),
      },
    });
    await h.core.createForProject('/proj');
    const shared = h.byTitle('Shell 1');
    const failedText = shared.term.text();
    h.emit('session://workspace-terminal', {
      id: 'r1',
      kind: 'output',
      shell_id: 'sh-2',
      output_seq: 1,
      data: bytes('lost'),
    });
    assert.deepEqual(shared.pendingOutput, [], 'nothing is queued while no attach runs');

    ready = true;
    h.emit('session://workspace-terminal', { id: 'r1', kind: 'started', shell_id: 'sh-2' });
    assert.equal(shared.state, 'launching');
    h.emit('session://workspace-terminal', {
      id: 'r1',
      kind: 'output',
      shell_id: 'sh-2',
      output_seq: 3,
      data: bytes('dup'),
    });
    h.emit('session://workspace-terminal', {
      id: 'r1',
      kind: 'output',
      shell_id: 'sh-2',
      output_seq: 4,
      data: bytes('hi'),
    });
    await shared.ready;
    h.emit('session://workspace-terminal', {
      id: 'r1',
      kind: 'output',
      shell_id: 'sh-2',
      output_seq: 4,
      data: bytes('hi'),
    });
    h.emit('session://workspace-terminal', {
      id: 'r1',
      kind: 'output',
      shell_id: 'other',
      output_seq: 9,
      data: bytes('x'),
    });
    h.emit('session://workspace-terminal', {
      id: 'r1',
      kind: 'output',
      shell_id: 'sh-2',
      output_seq: 5,
      data: bytes('!'),
    });
    assert.equal(shared.state, 'running');
    assert.equal(shared.remoteShellId, 'sh-2');
    assert.equal(shared.term.text(), `${failedText}$ hi!`);
  });
});

describe('events', () => {
  test('"started" for the active relay tab makes the shared terminal; for another session nothing', async () => {
    const h = harness({ answers: { attach_workspace_terminal: SNAPSHOT } });
    h.emit('session://workspace-terminal', { id: 'r2', kind: 'started', shell_id: 'sh-9' });
    assert.deepEqual(h.terminals(), []);
    h.emit('session://workspace-terminal', { id: 'r1', kind: 'started', shell_id: 'sh-9' });
    assert.equal(h.terminals().length, 1);
    assert.equal(h.byTitle('Shell 1').remoteShellId, 'sh-9');
    assert.equal(h.core.inspect().visible, false);
  });

  test('"exit" removes the shared terminal with a notice; a local exit writes the grey line and closes without asking', async () => {
    const h = harness({ answers: { attach_workspace_terminal: SNAPSHOT } });
    await h.core.addFromButton();
    await h.core.addFromButton();
    h.emit('session://workspace-terminal', { id: 'r1', kind: 'exit', shell_id: 'sh-1', code: 0 });
    assert.deepEqual(h.notices, [translate('embedded_shell_closed_in_app')]);
    assert.deepEqual(
      h.terminals().map((t) => t.title),
      ['Shell 2'],
    );
    const local = h.byTitle('Shell 2');
    h.emit('session://status', { id: local.id, state: 'exited' });
    assert.equal(
      local.term.text(),
      `\r\n\x1b[90m${translate('embedded_shell_exited', 0)}\x1b[0m\r\n`,
    );
    await h.clickClose(local);
    assert.deepEqual(h.confirms, []);
    assert.deepEqual(h.callsOf('close_session'), [{ id: local.id }]);
    assert.deepEqual(h.closes, [true], 'the last terminal of the current session closes the panel');
  });
});

describe('input', () => {
  test('the shared terminal sends UTF-8 bytes, a local one the text, one write at a time in order', async () => {
    const writes = [];
    const h = harness({
      answers: {
        attach_workspace_terminal: SNAPSHOT,
        write_workspace_terminal: async (args) => {
          writes.push(args);
          await settle();
        },
      },
    });
    await h.core.addFromButton();
    await h.core.addFromButton();
    const shared = h.byTitle('Shell 1');
    shared.term.type('é€😀');
    shared.term.type('a');
    await shared.inputQueue;
    assert.deepEqual(writes, [
      { id: 'r1', data: [0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80] },
      { id: 'r1', data: [0x61] },
    ]);
    const local = h.byTitle('Shell 2');
    local.term.type('é€😀');
    await local.inputQueue;
    assert.deepEqual(h.callsOf('write_session'), [{ id: local.id, data: 'é€😀' }]);
  });

  test('input before the start, and input still queued behind a write in flight when the close begins, is dropped', async () => {
    const gate = deferred();
    const h = harness({
      answers: {
        attach_workspace_terminal: SNAPSHOT,
        write_workspace_terminal: () => gate.promise,
      },
    });
    const starting = h.core.createForProject('/proj');
    const shared = h.byTitle('Shell 1');
    shared.term.type('early');
    await starting;
    shared.term.type('one');
    await settle();
    shared.term.type('two');
    const closing = h.core.closeForSession('r1');
    gate.resolve();
    await closing;
    assert.deepEqual(
      h.callsOf('write_workspace_terminal').map((a) => a.data.length),
      [3],
    );
  });
});

describe('appearance', () => {
  test('updateAppearance reaches the terminals of every session', async () => {
    const h = harness({ answers: { attach_workspace_terminal: SNAPSHOT } });
    await h.core.createForProject('/proj');
    h.setSession({ id: 'r2', mode: 'relay', project: '/other' });
    await h.core.createForProject('/other');
    h.core.updateAppearance({ background: '#000' }, 17);
    assert.deepEqual(
      h.terminals().map((t) => t.term.options.fontSize),
      [17, 17],
    );
  });
});
