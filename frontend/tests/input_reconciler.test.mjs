import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createInputReconciler } from '../src/rules/input_reconciler.js';

// A textarea, a terminal that echoes fed text as emitted input, and a hand-driven clock.
function rig() {
  let now = 0;
  let timers = [];
  let nextTimer = 1;
  const sent = [];
  const area = { value: '' };
  const reconciler = createInputReconciler({
    textarea: () => area.value,
    feed: (text) => reconciler.terminalData(text),
    send: (text) => sent.push(text),
    now: () => now,
    setTimer: (run, ms) => {
      const id = nextTimer++;
      timers.push({ id, at: now + ms, run });
      return id;
    },
    clearTimer: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
  });
  function advance(ms) {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers = timers.filter((t) => t !== due);
      now = due.at;
      due.run();
    }
    now = end;
  }
  const steps = {
    key229: () => reconciler.keydown({ keyCode: 229, code: '', key: 'Process' }),
    type: (text) => {
      area.value += text;
      reconciler.input({ inputType: 'insertText', data: text, defaultPrevented: false });
    },
    fill: (text) => {
      area.value += text;
    },
    insertEvent: (text) =>
      reconciler.input({ inputType: 'insertText', data: text, defaultPrevented: false }),
    emit: (text) => reconciler.terminalData(text),
    shiftDown: () => reconciler.keydown({ keyCode: 16, code: 'ShiftLeft', key: 'Shift' }),
    shiftUp: () => reconciler.keyup({ keyCode: 16, code: 'ShiftLeft', key: 'Shift' }),
    compositionStart: () => reconciler.compositionStart(),
    compositionEnd: () => reconciler.compositionEnd(),
    blur: () => reconciler.blur(),
    wait: (ms) => advance(ms),
  };
  return { steps, sent };
}

// Each script: a list of [step, argument]; the text sent to the session at the end.
const SCRIPTS = [
  ['229 then a letter: sent once after the flush', [['key229'], ['type', 'a'], ['wait', 0]], ['a']],
  [
    '229 then a letter the terminal emits first',
    [['key229'], ['type', 'a'], ['emit', 'a'], ['wait', 5]],
    ['a'],
  ],
  [
    '229 within 100 ms of a composition end',
    [
      ['compositionStart'],
      ['compositionEnd'],
      ['wait', 50],
      ['key229'],
      ['type', 'a'],
      ['wait', 5],
    ],
    [],
  ],
  [
    '229 after the 100 ms grace',
    [
      ['compositionStart'],
      ['compositionEnd'],
      ['wait', 120],
      ['key229'],
      ['type', 'a'],
      ['wait', 5],
    ],
    ['a'],
  ],
  [
    'Shift insertion emitted 50 ms before at the same length',
    [
      ['shiftDown'],
      ['fill', 'A'],
      ['emit', 'A'],
      ['wait', 50],
      ['insertEvent', 'A'],
      ['wait', 600],
    ],
    ['A'],
  ],
  [
    'Shift insertion emitted 51 ms before is fed again',
    [
      ['shiftDown'],
      ['fill', 'A'],
      ['emit', 'A'],
      ['wait', 51],
      ['insertEvent', 'A'],
      ['wait', 600],
    ],
    ['A', 'A'],
  ],
  [
    'Shift insertion emitted at another length is fed again',
    [['shiftDown'], ['emit', 'A'], ['wait', 10], ['type', 'A'], ['wait', 600]],
    ['A', 'A'],
  ],
  [
    'Shift insertion emitted within 16 ms after',
    [['shiftDown'], ['type', 'A'], ['wait', 10], ['emit', 'A'], ['wait', 600]],
    ['A'],
  ],
  [
    'Shift insertion never emitted is fed at 16 ms',
    [['shiftDown'], ['type', 'A'], ['wait', 15]],
    [],
  ],
  [
    'Shift insertion never emitted, after 16 ms',
    [['shiftDown'], ['type', 'A'], ['wait', 16]],
    ['A'],
  ],
  [
    "insertion without a modifier is the terminal's own",
    [
      ['type', 'a'],
      ['wait', 600],
    ],
    [],
  ],
  ['a blur after 229 sends nothing more', [['key229'], ['type', 'a'], ['blur'], ['wait', 600]], []],
  [
    'a blur after a Shift insertion sends nothing more',
    [['shiftDown'], ['type', 'A'], ['blur'], ['wait', 600]],
    [],
  ],
  [
    'a released Shift no longer makes a record',
    [['shiftDown'], ['shiftUp'], ['type', 'A'], ['wait', 600]],
    [],
  ],
  [
    '229 during a composition starts nothing',
    [['compositionStart'], ['key229'], ['type', 'n'], ['wait', 5]],
    [],
  ],
];

for (const [name, script, expected] of SCRIPTS) {
  test(name, () => {
    const { steps, sent } = rig();
    for (const [step, argument] of script) steps[step](argument);
    assert.deepEqual(sent, expected);
  });
}

test('a key-down with 229 is kept from the terminal, others pass', () => {
  const { steps } = rig();
  assert.equal(steps.key229(), false);
  assert.equal(steps.shiftDown(), true);
});
