// The app's copy of one terminal, rebuilt from snapshots and patches as row text. A patch that
// does not continue the screen held (another run or snapshot, or a gap in the state numbers) is
// not applied; the caller then asks for a snapshot.
const num = (value) => (typeof value === 'bigint' ? Number(value) : value);

export function rowText(row) {
  let text = '';
  for (const run of row?.cells ?? []) for (const cell of run.cells ?? []) text += cell.text;
  return text;
}

export class Screen {
  runId = null;
  snapshotId = null;
  stateSeq = 0;
  cols = 0;
  rows = 0;
  title = '';
  cursor = null;
  modes = { alt_screen: false, bracketed_paste: false, application_cursor: false };
  attrs = [];
  scrollback = [];
  screen = [];
  bells = 0;
  snapshots = 0;
  patches = 0;
  unappliedOps = 0; // operations this system never produces

  get ready() {
    return this.runId !== null;
  }

  applySnapshot(s) {
    this.runId = s.terminal_run_id;
    this.snapshotId = num(s.snapshot_id);
    this.stateSeq = num(s.state_seq);
    this.cols = s.cols;
    this.rows = s.rows;
    this.title = s.title;
    this.cursor = s.cursor;
    this.modes = { ...s.modes };
    this.attrs = [...s.attrs];
    this.scrollback = [...s.scrollback_window];
    this.screen = [...s.screen_rows];
    this.snapshots += 1;
  }

  // null when applied, else the reason to ask for a snapshot.
  applyPatch(p) {
    if (
      !this.ready ||
      p.terminal_run_id !== this.runId ||
      num(p.base_snapshot_id) !== this.snapshotId
    )
      return 'missing_base';
    if (num(p.from_state_seq) !== this.stateSeq + 1) return 'seq_gap';
    if (p.attrs_base_len != null) {
      this.attrs.length = num(p.attrs_base_len);
      this.attrs.push(...p.attrs);
    } else if (p.attrs.length > 0) {
      this.attrs = [...p.attrs];
    }
    for (const op of p.ops) this.applyOp(op);
    this.stateSeq = num(p.to_state_seq);
    this.patches += 1;
    return null;
  }

  applyOp(op) {
    if (op === 'bell') {
      this.bells += 1;
      return;
    }
    const [name, value] = Object.entries(op)[0];
    switch (name) {
      case 'replace_row':
        while (this.screen.length <= value.row)
          this.screen.push({ line_id: 0, wrapped: false, cells: [] });
        this.screen[value.row] = value.line;
        break;
      case 'append_scrollback':
        this.scrollback.push(...value.rows);
        break;
      case 'set_cursor':
        this.cursor = value;
        break;
      case 'set_title':
        this.title = value;
        break;
      case 'switch_alt_screen':
        this.modes.alt_screen = value;
        break;
      case 'set_mode':
        this.modes[value.mode] = value.enabled;
        break;
      case 'bell':
        this.bells += 1;
        break;
      default:
        this.unappliedOps += 1;
    }
  }

  // The visible rows as text, trailing blanks cut.
  lines() {
    return this.screen.map((row) => rowText(row).trimEnd());
  }
  scrollbackLines() {
    return this.scrollback.map((row) => rowText(row).trimEnd());
  }
  text() {
    return this.lines().join('\n');
  }
  // Scrollback then screen: everything the app has seen, oldest first.
  allLines() {
    return [...this.scrollbackLines(), ...this.lines()];
  }
}
