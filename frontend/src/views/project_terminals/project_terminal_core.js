// The project terminals of the relay sessions, without the page: the records, their start
// sequences, input queues, sizes, closing and the three session events. The page hands in its
// command call, timers and a view that makes and shows the terminals (project_terminals.js), so
// the same logic runs under node's tests with a fake view.
import {
  acceptSharedOutput,
  applyAttachSnapshot,
  attachWithRetries,
  exitedLine,
  failureLine,
  freeLocalNumber,
  localTerminalId,
  lowestNumbered,
  MAX_TERMINALS_PER_SESSION,
  runningTerminalCount,
  SHARED_NUMBER,
  terminalTitle,
  utf8ByteArray,
} from '../../rules/project_terminal_rules.js';

const RELAY_MODE = 'relay';

// The start sequence of a shared terminal: attaching (output is queued), failed (output is
// dropped until a "started" event attaches again) or done.
const START_ATTACHING = 'attaching';
const START_FAILED = 'failed';
const START_DONE = 'done';

class StartFailure extends Error {}

function errorText(error) {
  if (typeof error === 'string') return error;
  return error?.message ?? String(error);
}

function newRecord(fields) {
  return {
    id: fields.id,
    ownerSessionId: fields.ownerSessionId,
    kind: fields.kind,
    number: fields.number,
    project: fields.project,
    title: terminalTitle(fields.number),
    state: 'launching',
    ready: Promise.resolve(),
    closing: false,
    snapshotApplied: fields.kind === 'local',
    pendingOutput: [],
    remoteShellId: fields.remoteShellId ?? null,
    lastAppliedOutputSeq: 0,
    term: null,
    fit: null,
    pane: null,
    tabEl: null,
    inputQueue: Promise.resolve(),
    inputGeneration: 0,
    // False when the terminal was made for a press in a session tab's terminal, which keeps the
    // keyboard: the start then gives it no focus.
    focusWhenStarted: fields.focusWhenStarted ?? true,
  };
}

// options: the panel's options (translate, currentProject, currentSession, focusMainTerminal,
// afterLayoutChange, confirm, notice, onRequestClose). env: invoke(cmd, args), sleep(ms),
// nextFrame(run), view {open(record, handlers), dispose(record), render(display), setHidden(flag),
// scrollTabIntoView(record)}.
export function createProjectTerminalCore(options, env) {
  const { translate } = options;
  const { invoke, sleep, nextFrame, view } = env;
  const terminals = [];
  const activeBySession = new Map();
  const startPhase = new WeakMap();
  let currentSessionId = null;
  let localCounter = 0;
  let visible = false;

  const ofSession = (sessionId) => terminals.filter((t) => t.ownerSessionId === sessionId);
  const findById = (id) => terminals.find((t) => t.id === id) ?? null;
  const sharedOf = (sessionId) => ofSession(sessionId).find((t) => t.kind === 'shared') ?? null;
  const listed = (record) => terminals.includes(record);
  const superseded = (record) => record.closing || !listed(record);

  function activeOfCurrent() {
    const id = currentSessionId === null ? undefined : activeBySession.get(currentSessionId);
    return id === undefined ? null : findById(id);
  }

  // A local tab shows nothing in the panel; its current session stays as it was.
  function displaysTerminals() {
    const session = options.currentSession();
    return !session || session.mode === RELAY_MODE;
  }

  function render() {
    view.render({
      terminals,
      currentSessionId,
      activeId: activeOfCurrent()?.id ?? null,
      displayed: displaysTerminals(),
    });
  }

  function relaySession() {
    const session = options.currentSession();
    return session && session.mode === RELAY_MODE ? session : null;
  }

  function projectOf(session, fallback) {
    return String(session.project ?? '').trim() || String(fallback ?? '').trim();
  }

  function makeCurrent(sessionId) {
    currentSessionId = sessionId;
    const remembered = findById(activeBySession.get(sessionId));
    if (!remembered || remembered.ownerSessionId !== sessionId) {
      const lowest = lowestNumbered(ofSession(sessionId));
      if (lowest) activeBySession.set(sessionId, lowest.id);
      else activeBySession.delete(sessionId);
    }
    render();
  }

  // focus: false leaves the keyboard where it is (a press in a session tab's terminal).
  function selectTerminal(id, focus = true) {
    const record = findById(id);
    if (!record || record.ownerSessionId !== currentSessionId) return;
    activeBySession.set(currentSessionId, id);
    render();
    nextFrame(() => {
      const stillShown =
        visible &&
        listed(record) &&
        activeOfCurrent() === record &&
        record.ownerSessionId === currentSessionId;
      if (!stillShown) return;
      view.scrollTabIntoView(record);
      refit();
      if (focus) record.term.focus();
    });
  }

  function fitTerminal(record) {
    try {
      record.fit.fit();
    } catch (error) {
      console.error('project terminal fit failed:', error);
    }
  }

  function sendSize(record) {
    if (record.state === 'exited') return;
    const { rows, cols } = record.term;
    const command = record.kind === 'shared' ? 'resize_workspace_terminal' : 'resize_session';
    invoke(command, { id: record.id, rows, cols }).catch(() => {});
  }

  function refit() {
    if (!visible) return;
    const record = activeOfCurrent();
    if (!record) return;
    fitTerminal(record);
    sendSize(record);
  }

  function writeBytes(record, bytes) {
    record.term.write(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
  }

  function sendInput(record, data) {
    if (record.kind === 'shared') {
      return invoke('write_workspace_terminal', { id: record.id, data: utf8ByteArray(data) });
    }
    return invoke('write_session', { id: record.id, data });
  }

  function queueInput(record, data) {
    if (record.state !== 'running') return;
    const generation = record.inputGeneration;
    record.inputQueue = record.inputQueue.then(async () => {
      if (record.inputGeneration !== generation || record.state !== 'running') return;
      try {
        await sendInput(record, data);
      } catch {
        // A failed write is ignored; later input still goes out.
      }
    });
  }

  function focusIfActive(record) {
    if (record.focusWhenStarted && activeOfCurrent() === record) record.term.focus();
  }

  function markFailed(record, error) {
    record.state = 'exited';
    if (superseded(record)) return;
    const text = error instanceof StartFailure ? error.message : errorText(error);
    record.term.write(failureLine(text));
    render();
  }

  async function runSharedStart(record) {
    startPhase.set(record, START_ATTACHING);
    try {
      fitTerminal(record);
      const answer = await attachWithRetries(
        () => invoke('attach_workspace_terminal', { id: record.id }),
        sleep,
      );
      if (!answer)
        throw new StartFailure(`Error: ${translate('embedded_shell_bridge_unavailable')}`);
      if (superseded(record)) return;
      for (const chunk of applyAttachSnapshot(record, answer)) writeBytes(record, chunk);
      startPhase.set(record, START_DONE);
      if (answer.exited) {
        record.state = 'exited';
        render();
        return;
      }
      record.state = 'running';
      sendSize(record);
      focusIfActive(record);
    } catch (error) {
      startPhase.set(record, START_FAILED);
      markFailed(record, error);
    }
  }

  async function runLocalStart(record) {
    try {
      fitTerminal(record);
      const opts = {
        id: record.id,
        tool: 'shell',
        project: record.project,
        relay: null,
        rows: record.term.rows,
        cols: record.term.cols,
      };
      await invoke('create_session', { opts });
      if (superseded(record)) return;
      record.state = 'running';
      sendSize(record);
      focusIfActive(record);
    } catch (error) {
      markFailed(record, error);
    }
  }

  function addTerminal(record, focus = true) {
    const badgeKey =
      record.kind === 'shared' ? 'embedded_shell_shared_badge' : 'embedded_shell_local_badge';
    view.open(record, {
      badge: translate(badgeKey),
      onSelect: () => selectTerminal(record.id),
      onClose: () => closeFromTab(record),
    });
    terminals.push(record);
    record.term.onData((data) => queueInput(record, data));
    activeBySession.set(record.ownerSessionId, record.id);
    selectTerminal(record.id, focus);
  }

  async function createForProject(project, shellId, { focus = true } = {}) {
    const session = relaySession();
    const root = session ? projectOf(session, project) : '';
    if (!session || !root) return;
    makeCurrent(session.id);
    const shared = sharedOf(session.id);
    if (shared) {
      selectTerminal(activeBySession.get(session.id) ?? shared.id, focus);
      return;
    }
    if (ofSession(session.id).length >= MAX_TERMINALS_PER_SESSION) return;
    const record = newRecord({
      id: session.id,
      ownerSessionId: session.id,
      kind: 'shared',
      number: SHARED_NUMBER,
      project: root,
      remoteShellId: shellId,
      focusWhenStarted: focus,
    });
    addTerminal(record, focus);
    record.ready = runSharedStart(record);
    await record.ready;
  }

  async function createLocal() {
    const session = relaySession();
    const root = session ? projectOf(session, options.currentProject()) : '';
    if (!session || !root) return;
    makeCurrent(session.id);
    const number = freeLocalNumber(ofSession(session.id));
    if (number === null) {
      await options.notice(translate('embedded_shell_limit'));
      return;
    }
    localCounter += 1;
    const record = newRecord({
      id: localTerminalId(session.id, number, localCounter),
      ownerSessionId: session.id,
      kind: 'local',
      number,
      project: root,
    });
    addTerminal(record);
    record.ready = runLocalStart(record);
    await record.ready;
  }

  async function addFromButton() {
    const session = relaySession();
    if (!session) return;
    if (!sharedOf(session.id)) await createForProject(options.currentProject());
    else await createLocal();
  }

  // Waits for the newest start sequence: a retried attach replaces `ready`.
  async function settledStart(record) {
    let ready;
    do {
      ready = record.ready;
      await ready;
    } while (ready !== record.ready);
  }

  function removeTerminal(record, withSuccessor) {
    const index = terminals.indexOf(record);
    if (index < 0) return;
    terminals.splice(index, 1);
    view.dispose(record);
    const sessionId = record.ownerSessionId;
    if (activeBySession.get(sessionId) === record.id) activeBySession.delete(sessionId);
    if (withSuccessor) {
      const next = lowestNumbered(ofSession(sessionId));
      if (next) activeBySession.set(sessionId, next.id);
      else if (sessionId === currentSessionId) options.onRequestClose();
    }
    render();
    const active = activeOfCurrent();
    if (withSuccessor && active) selectTerminal(active.id);
  }

  async function closeTerminal(record, { withSuccessor = true, endShell = false } = {}) {
    if (!listed(record) || record.closing) return;
    record.closing = true;
    record.inputGeneration += 1;
    await settledStart(record);
    let command = 'close_session';
    if (record.kind === 'shared')
      command = endShell ? 'close_workspace_terminal' : 'detach_workspace_terminal';
    try {
      await invoke(command, { id: record.id });
    } catch {
      // The shell or session may be gone already; the terminal goes either way.
    }
    removeTerminal(record, withSuccessor);
  }

  async function closeFromTab(record) {
    if (record.kind === 'shared') {
      if (!(await options.confirm(translate('embedded_shell_close_confirm', record.title)))) return;
      await closeTerminal(record, { endShell: true });
      return;
    }
    const asks = record.state !== 'exited';
    if (
      asks &&
      !(await options.confirm(translate('embedded_shell_close_local_confirm', record.title)))
    )
      return;
    await closeTerminal(record);
  }

  async function closeForSession(sessionId) {
    const closing = ofSession(sessionId).map((record) =>
      closeTerminal(record, { withSuccessor: false }),
    );
    await Promise.all(closing);
    activeBySession.delete(sessionId);
    if (currentSessionId === sessionId) currentSessionId = null;
    render();
  }

  // { focus: false }: the panel comes back without taking the keyboard.
  async function activateForProject(project, { focus = true } = {}) {
    const session = relaySession();
    if (!session) {
      render();
      return;
    }
    makeCurrent(session.id);
    setVisible(true);
    const shared = sharedOf(session.id);
    if (shared) {
      selectTerminal(activeBySession.get(session.id) ?? shared.id, focus);
      return;
    }
    await createForProject(project, undefined, { focus });
  }

  function setVisible(flag) {
    const shown = Boolean(flag);
    if (shown === visible) return;
    visible = shown;
    view.setHidden(!shown);
    options.afterLayoutChange();
    if (shown) nextFrame(refit);
    else options.focusMainTerminal();
  }

  function updateAppearance(theme, fontSize) {
    for (const record of terminals) {
      record.term.options.theme = theme;
      record.term.options.fontSize = fontSize;
    }
    refit();
  }

  function restartShared(record, shellId) {
    record.remoteShellId = shellId ?? null;
    record.state = 'launching';
    render();
    record.ready = runSharedStart(record);
  }

  function onSharedOutput(record, payload) {
    const seq = Number(payload.output_seq ?? 0);
    const attaching = startPhase.get(record) === START_ATTACHING;
    if (acceptSharedOutput(record, seq, payload.data, attaching) === 'write')
      writeBytes(record, payload.data);
  }

  function onWorkspaceTerminal(payload) {
    if (!payload) return;
    const { kind } = payload;
    const record = terminals.find((t) => t.kind === 'shared' && t.id === payload.id) ?? null;
    if (!record) {
      const session = relaySession();
      if (kind === 'started' && session && session.id === payload.id) {
        createForProject(session.project, payload.shell_id);
      }
      return;
    }
    if (
      kind !== 'started' &&
      payload.shell_id &&
      record.remoteShellId &&
      payload.shell_id !== record.remoteShellId
    ) {
      return;
    }
    if (kind === 'output' && payload.data) onSharedOutput(record, payload);
    else if (kind === 'started') {
      if (startPhase.get(record) === START_FAILED && !record.closing) {
        restartShared(record, payload.shell_id);
        return;
      }
      record.remoteShellId = payload.shell_id ?? null;
      record.state = 'running';
      render();
    } else if (kind === 'exit' && !record.closing) {
      removeTerminal(record, true);
      options.notice(translate('embedded_shell_closed_in_app'));
    }
  }

  const localTerminal = (id) => terminals.find((t) => t.kind === 'local' && t.id === id) ?? null;

  function onOutput(payload) {
    const record = localTerminal(payload?.id);
    if (record && payload.data) writeBytes(record, payload.data);
  }

  function onStatus(payload) {
    const record = localTerminal(payload?.id);
    if (!record || payload.state !== 'exited') return;
    record.state = 'exited';
    if (!record.closing) {
      record.term.write(exitedLine(translate('embedded_shell_exited', payload.code ?? 0)));
    }
    render();
  }

  return {
    activateForProject,
    createForProject,
    closeForSession,
    setVisible,
    refit,
    runningCount: () => runningTerminalCount(terminals),
    updateAppearance,
    addFromButton,
    hasCurrentSession: () => currentSessionId !== null,
    events: {
      'session://workspace-terminal': onWorkspaceTerminal,
      'session://output': onOutput,
      'session://status': onStatus,
    },
    // Read by the page's test hooks only.
    inspect: () => ({ terminals, currentSessionId, activeBySession, visible, localCounter }),
  };
}
