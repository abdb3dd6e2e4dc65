// The app's screen: snapshots, patches in order, and the reasons to ask for a snapshot.
import assert from 'node:assert/strict';
import test from 'node:test';
import { Screen } from '../index.mjs';

const row = (id, text, attr = 0) => ({
  line_id: id,
  wrapped: false,
  cells: text ? [{ attr_id: attr, cells: [...text].map((t) => ({ text: t, width: 1 })) }] : [],
});
const defaultAttr = {
  fg: 'default',
  bg: 'default',
  bold: false,
  italic: false,
  underline: false,
  inverse: false,
  strikethrough: false,
  dim: false,
};

const snapshot = (over = {}) => ({
  terminal_run_id: 'run',
  snapshot_id: 1,
  state_seq: 0,
  cols: 20,
  rows: 3,
  title: 't',
  cursor: { row: 0, col: 0, visible: true, style: 'block' },
  modes: { alt_screen: false, bracketed_paste: false, application_cursor: false },
  palette: { default_fg: 'default', default_bg: 'default', cursor: 'default', ansi: [] },
  attrs: [defaultAttr],
  reset_app_cache: false,
  scrollback_window: [row(1, 'old')],
  screen_rows: [row(2, 'hello'), row(3, ''), row(4, '')],
  ...over,
});
const patch = (from, ops, over = {}) => ({
  terminal_run_id: 'run',
  base_snapshot_id: 1,
  from_state_seq: from,
  to_state_seq: from,
  attrs: [],
  ops,
  ...over,
});

test('a snapshot, then patches in order, give the row text', () => {
  const s = new Screen();
  s.applySnapshot(snapshot());
  assert.deepEqual(s.lines(), ['hello', '', '']);
  assert.equal(
    s.applyPatch(
      patch(1, [
        { append_scrollback: { rows: [row(2, 'hello')] } },
        { replace_row: { row: 0, line: row(5, 'wide 中') } },
        { set_title: 'new' },
        'bell',
        { switch_alt_screen: true },
        { set_mode: { mode: 'bracketed_paste', enabled: true } },
      ]),
    ),
    null,
  );
  assert.deepEqual(s.allLines(), ['old', 'hello', 'wide 中', '', '']);
  assert.deepEqual(
    [s.title, s.bells, s.modes.alt_screen, s.modes.bracketed_paste, s.stateSeq],
    ['new', 1, true, true, 1],
  );
});

test('a patch that does not follow is not applied', () => {
  const s = new Screen();
  assert.equal(s.applyPatch(patch(1, [])), 'missing_base', 'nothing held yet');
  s.applySnapshot(snapshot({ state_seq: 4 }));
  assert.equal(s.applyPatch(patch(6, [])), 'seq_gap');
  assert.equal(s.applyPatch(patch(5, [], { base_snapshot_id: 2 })), 'missing_base');
  assert.equal(s.applyPatch(patch(5, [], { terminal_run_id: 'other' })), 'missing_base');
  assert.equal(s.applyPatch(patch(5, [])), null);
  assert.equal(s.stateSeq, 5);
});

test('attribute entries: added to a base, or the whole table', () => {
  const s = new Screen();
  s.applySnapshot(snapshot({ attrs: [defaultAttr, { ...defaultAttr, bold: true }] }));
  s.applyPatch(patch(1, [], { attrs: [{ ...defaultAttr, dim: true }], attrs_base_len: 1 }));
  assert.deepEqual(
    s.attrs.map((a) => a.dim),
    [false, true],
  );
  s.applyPatch(patch(2, [], { attrs: [defaultAttr] }));
  assert.equal(s.attrs.length, 1);
  s.applyPatch(patch(3, []));
  assert.equal(s.attrs.length, 1, 'an empty list changes nothing');
});
