// Pure rules of the session tabs: titles and labels, tab order, ids, the phone-grid sequence and
// the cleaning of outside text before it is written into a terminal.

const TITLE_WITH_MODE = /^(.*?)\s*【([^】]*)】\s*(.*)$/s;
const MODE_ON = /(^|[^\p{L}\p{N}_])on($|[^\p{L}\p{N}_])|开/iu;
const STATE_WORDS = {
  exited: 'st_exited',
  wait: 'st_wait',
  syncing: 'st_syncing',
  paired: 'st_paired',
};

export function parseSessionTitle(title) {
  const match = TITLE_WITH_MODE.exec(title);
  if (!match) return { base: title };
  const parsed = { base: match[1].trim() || title.trim(), modeLabel: match[2].trim() };
  const hint = match[3].trim();
  if (hint) parsed.toggleHint = hint;
  return parsed;
}

export function modeIsOn(modeLabel) {
  return MODE_ON.test(modeLabel);
}

// The relay pill's word: paired and syncing as they are, exited as the tab says, waiting otherwise.
const PILL_WORDS = { paired: 'paired_devices', syncing: 'st_syncing', exited: 'st_exited' };

export function relayPillWord(state) {
  return PILL_WORDS[state] ?? 'st_wait';
}

export function tabLabel(tab, translate) {
  const { base } = parseSessionTitle(tab.title);
  const word = STATE_WORDS[tab.state];
  return word ? `${base} · ${translate(word)}` : base;
}

// Takes the dragged record out and puts it at the index the target had before the removal.
export function moveTab(tabs, draggedId, targetId) {
  if (draggedId === targetId) return false;
  const from = tabs.findIndex((tab) => tab.id === draggedId);
  const to = tabs.findIndex((tab) => tab.id === targetId);
  if (from < 0 || to < 0) return false;
  const [dragged] = tabs.splice(from, 1);
  tabs.splice(to, 0, dragged);
  return true;
}

// After removing the tab that stood at `index`: its right neighbour, else the one before.
export function neighbourAfterClose(tabs, index) {
  return tabs[index] ?? tabs[index - 1] ?? null;
}

export function newSessionId(nowMs, random = Math.random) {
  return `s-${nowMs}-${Math.floor(random() * 1000000)}`;
}

export const FAILED_PREFIX = 'failed-';

export function isFailedId(id) {
  return String(id).startsWith(FAILED_PREFIX);
}

// "failed-" + milliseconds, with "-n" only when that id is taken, so two launches failing in the
// same millisecond never share an id.
export function failedId(nowMs, taken) {
  const base = `${FAILED_PREFIX}${nowMs}`;
  if (!taken(base)) return base;
  let n = 2;
  while (taken(`${base}-${n}`)) n += 1;
  return `${base}-${n}`;
}

// C0 (ESC included), DEL and C1 controls: outside text must not steer the terminal.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]/g;

export function stripControls(text) {
  return String(text ?? '').replace(CONTROLS, '');
}

// The largest grid the relay child can mirror: each side 1..4096, and at most 262144 cells once
// there are more than 4 columns.
const GRID_SIDE_MAX = 4096;
const GRID_CELLS_MAX = 262144;

function leadingNumber(field) {
  const digits = /^\d+/.exec(field ?? '');
  return digits ? Number(digits[0]) : NaN;
}

export function gridFits(cols, rows) {
  if (!(cols >= 1 && rows >= 1 && cols <= GRID_SIDE_MAX && rows <= GRID_SIDE_MAX)) return false;
  return cols <= 4 || cols * rows <= GRID_CELLS_MAX;
}

// The text after "9780;": {cols, rows}, or null for anything that must clear the grid.
export function parseRemoteGrid(text) {
  const [first, second] = String(text).split(';');
  const cols = leadingNumber(first);
  const rows = leadingNumber(second);
  return gridFits(cols, rows) ? { cols, rows } : null;
}
