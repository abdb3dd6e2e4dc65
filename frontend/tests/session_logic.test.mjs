import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { queueSessionInput } from '../src/core/input_queue.js';
import { relayStateEffect } from '../src/rules/relay_state.js';
import {
  failedId,
  modeIsOn,
  moveTab,
  neighbourAfterClose,
  parseRemoteGrid,
  parseSessionTitle,
  relayPillWord,
  stripControls,
  tabLabel,
} from '../src/rules/session_text.js';
import { TEXTS } from '../src/core/i18n.js';

const en = (key, ...args) => {
  let text = TEXTS.en[key] ?? key;
  args.forEach((arg, i) => (text = text.split(`{${i}}`).join(String(arg))));
  return text;
};

describe('session titles', () => {
  const cases = [
    [
      'claude 【Remote/App on】 Ctrl+G to toggle',
      { base: 'claude', modeLabel: 'Remote/App on', toggleHint: 'Ctrl+G to toggle' },
      true,
    ],
    ['codex【本地/App关】', { base: 'codex', modeLabel: '本地/App关' }, false],
    ['plain shell', { base: 'plain shell' }, undefined],
    ['a 【x on】 b 【y】 c', { base: 'a', modeLabel: 'x on', toggleHint: 'b 【y】 c' }, true],
    [
      '  【远程/App开】 hint',
      { base: '【远程/App开】 hint', modeLabel: '远程/App开', toggleHint: 'hint' },
      true,
    ],
    ['tool 【moving onward】', { base: 'tool', modeLabel: 'moving onward' }, false],
  ];
  for (const [title, parsed, on] of cases) {
    test(JSON.stringify(title), () => {
      assert.deepEqual(parseSessionTitle(title), parsed);
      if (on !== undefined) assert.equal(modeIsOn(parsed.modeLabel), on);
    });
  }

  test('labels carry the state word, a local tab only its base', () => {
    const title = 'claude 【Remote/App on】 Ctrl+G to toggle';
    const label = (state) => tabLabel({ title, state }, en);
    assert.equal(label('local'), 'claude');
    assert.equal(label('exited'), 'claude · exited');
    assert.equal(label('wait'), 'claude · waiting');
    assert.equal(label('syncing'), 'claude · syncing');
    assert.equal(label('paired'), 'claude · paired');
  });
});

test('the relay pill says what the tab says: paired, syncing, exited, else waiting', () => {
  const words = ['paired', 'syncing', 'wait', 'exited', 'local', undefined].map((state) =>
    en(relayPillWord(state)),
  );
  assert.deepEqual(words, ['Paired', 'syncing', 'waiting', 'exited', 'waiting', 'waiting']);
});

describe('the phone grid sequence', () => {
  const cases = [
    ['100;40', { cols: 100, rows: 40 }],
    ['0;0', null],
    ['a;b', null],
    ['80', null],
    ['12x;7', { cols: 12, rows: 7 }],
    ['4097;10', null],
    ['600;600', null],
    ['4;4096', { cols: 4, rows: 4096 }],
    ['512;512', { cols: 512, rows: 512 }],
    ['100000;100000', null],
    ['100;40;9', { cols: 100, rows: 40 }],
  ];
  for (const [text, grid] of cases) {
    test(text, () => assert.deepEqual(parseRemoteGrid(text), grid));
  }
});

describe('tab order and ids', () => {
  const ids = (list) => list.map((t) => t.id);
  const three = () => [{ id: 'a' }, { id: 'b' }, { id: 'c' }];

  test('moving the first onto the third gives second, third, first', () => {
    const list = three();
    assert.equal(moveTab(list, 'a', 'c'), true);
    assert.deepEqual(ids(list), ['b', 'c', 'a']);
  });

  test('moving the third onto the first puts it before', () => {
    const list = three();
    moveTab(list, 'c', 'a');
    assert.deepEqual(ids(list), ['c', 'a', 'b']);
  });

  test('a drop on itself changes nothing', () => {
    const list = three();
    assert.equal(moveTab(list, 'b', 'b'), false);
    assert.deepEqual(ids(list), ['a', 'b', 'c']);
  });

  test('the neighbour after a close is the right one, else the left', () => {
    const list = [{ id: 'a' }, { id: 'c' }]; // 'b' stood at 1
    assert.equal(neighbourAfterClose(list, 1).id, 'c');
    assert.equal(neighbourAfterClose(list, 2).id, 'c');
    assert.equal(neighbourAfterClose([], 0), null);
  });

  test('failed ids are unique within one millisecond', () => {
    const taken = new Set();
    for (let i = 0; i < 3; i += 1) taken.add(failedId(5, (id) => taken.has(id)));
    assert.deepEqual([...taken], ['failed-5', 'failed-5-2', 'failed-5-3']);
  });

  test('control characters are removed from outside text', () => {
    assert.equal(stripControls('a\x1b]0;pwned\x07b\u009b2Jc\x7f\r\n'), 'a]0;pwnedb2Jc');
    assert.equal(stripControls(undefined), '');
  });
});

function deferredInvoke() {
  const calls = [];
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      calls.push({ cmd, args, resolve, reject });
    });
  return { calls, invoke };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function newTab(extra = {}) {
  return {
    id: 's-1-2',
    state: 'local',
    inputGeneration: 0,
    inputQueue: Promise.resolve(),
    ...extra,
  };
}

describe('the input queue', () => {
  test('one write in flight, in order, and a rejection does not stop the next', async () => {
    const { calls, invoke } = deferredInvoke();
    const tab = newTab();
    for (const text of ['a', 'b', 'c']) queueSessionInput(tab, text, invoke);
    await settle();
    assert.deepEqual(
      calls.map((c) => c.args.data),
      ['a'],
    );
    calls[0].reject('unknown session s-1-2');
    await settle();
    assert.deepEqual(
      calls.map((c) => c.args.data),
      ['a', 'b'],
    );
    calls[1].resolve(null);
    await settle();
    assert.deepEqual(
      calls.map((c) => c.args),
      [
        { id: 's-1-2', data: 'a' },
        { id: 's-1-2', data: 'b' },
        { id: 's-1-2', data: 'c' },
      ],
    );
  });

  test('input queued before a close request is dropped, later input is sent', async () => {
    const { calls, invoke } = deferredInvoke();
    const tab = newTab();
    queueSessionInput(tab, 'first', invoke);
    queueSessionInput(tab, 'stale', invoke);
    await settle();
    tab.inputGeneration += 1; // the close is asked, then cancelled
    queueSessionInput(tab, 'after', invoke);
    calls[0].resolve(null);
    await settle();
    await settle();
    assert.deepEqual(
      calls.map((c) => c.args.data),
      ['first', 'after'],
    );
  });

  test('empty input, failed ids and exited tabs send nothing', async () => {
    const { calls, invoke } = deferredInvoke();
    queueSessionInput(newTab(), '', invoke);
    queueSessionInput(newTab({ id: 'failed-12' }), 'x', invoke);
    queueSessionInput(newTab({ state: 'exited' }), 'x', invoke);
    const exiting = newTab();
    queueSessionInput(exiting, 'x', invoke);
    exiting.state = 'exited';
    await settle();
    assert.equal(calls.length, 0);
  });
});

describe('relay states', () => {
  const tab = (extra = {}) => ({ relayRevision: 3, state: 'wait', ...extra });
  const cases = [
    ['equal revision', tab(), { revision: 3, state: 'paired' }, null],
    ['lower revision', tab(), { revision: 2, state: 'paired' }, null],
    ['exited tab', tab({ state: 'exited' }), { revision: 9, state: 'paired' }, null],
    ['paired', tab(), { revision: 4, state: 'paired' }, { revision: 4, state: 'paired' }],
    ['unknown state takes the revision', tab(), { revision: 4, state: 'odd' }, { revision: 4 }],
    [
      'error without code or message',
      tab(),
      { revision: 4, state: 'error', retryable: false },
      { revision: 4, line: '\r\n\x1b[33mRelay error (unknown, not retryable)\x1b[0m\r\n' },
    ],
    [
      'error with code and message, control characters removed',
      tab(),
      {
        revision: 4,
        state: 'error',
        code: 'room_\x1bfull',
        retryable: true,
        message: 'try \x1b]0;pwned\x07later',
      },
      {
        revision: 4,
        line: '\r\n\x1b[33mRelay error (room_full, retryable): try ]0;pwnedlater\x1b[0m\r\n',
      },
    ],
  ];
  for (const [name, record, payload, effect] of cases) {
    test(name, () => assert.deepEqual(relayStateEffect(record, payload, en), effect));
  }
});
