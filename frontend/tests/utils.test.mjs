import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  MAX_TABS,
  acceptsRelayRevision,
  afterOverlayClosed,
  cachedCompatibilityCheck,
  canOpenTab,
  projectRowMenuItems,
  runInOrder,
  tabStripOverflow,
  textAfterPrefix,
  truncateUtf8,
} from '../src/rules/utils.js';

function recordingCheck(verdicts) {
  const calls = [];
  const check = async (relay) => {
    calls.push(relay);
    const next = verdicts.shift();
    if (next instanceof Error) throw next.message;
    return next;
  };
  return { calls, check };
}

test('compatibility cache keeps only compatible relays', async () => {
  const cases = [
    { status: 'incompatible', action: 'upgrade_gui', reason: 'GUI 0.1.8 is below required 0.2.0' },
    { status: 'unverified', reason: 'health endpoint returned 503' },
    new Error('network down'),
  ];
  for (const failure of cases) {
    const { calls, check } = recordingCheck([
      failure,
      { status: 'compatible', reason: 'compatible' },
    ]);
    const cached = cachedCompatibilityCheck(check);
    if (failure instanceof Error)
      await assert.rejects(cached(' wss://r.example '), (e) => e === 'network down');
    else assert.deepEqual(await cached(' wss://r.example '), failure);
    assert.deepEqual(await cached('wss://r.example'), {
      status: 'compatible',
      reason: 'compatible',
    });
    assert.deepEqual(await cached('\twss://r.example\n'), {
      status: 'compatible',
      reason: 'cached',
    });
    assert.deepEqual(await cached('WSS://r.example'), undefined); // another address: the check runs
    assert.deepEqual(calls, ['wss://r.example', 'wss://r.example', 'WSS://r.example']);
  }
});

test('two checks in flight both call the check', async () => {
  const { calls, check } = recordingCheck([
    { status: 'compatible', reason: 'compatible' },
    { status: 'compatible', reason: 'compatible' },
  ]);
  const cached = cachedCompatibilityCheck(check);
  await Promise.all([cached('wss://a'), cached('wss://a')]);
  assert.deepEqual(calls, ['wss://a', 'wss://a']);
  assert.equal((await cached('wss://a')).reason, 'cached');
});

test('tab limit', () => {
  assert.equal(MAX_TABS, 24);
  for (const [open, allowed] of [
    [0, true],
    [23, true],
    [24, false],
    [25, false],
  ]) {
    assert.equal(canOpenTab(open), allowed, String(open));
  }
});

test('tab strip overflow', () => {
  const f = (overflow, canScrollLeft, canScrollRight) => ({
    overflow,
    canScrollLeft,
    canScrollRight,
  });
  const cases = [
    [[0, 500, 500], f(false, false, false)],
    [[0, 500, 501], f(false, false, false)],
    [[0, 500, 502], f(true, false, true)],
    [[2, 500, 502], f(true, true, false)],
    [[1, 500, 600], f(true, false, true)],
    [[50, 500, 600], f(true, true, true)],
  ];
  for (const [args, expected] of cases)
    assert.deepEqual(tabStripOverflow(...args), expected, String(args));
});

test('relay revisions', () => {
  const cases = [
    [3, 4, false, true],
    [3, 3, false, false],
    [3, 2, false, false],
    [3, 4, true, false],
    [0, 0, false, false],
  ];
  for (const [tab, event, exited, accepted] of cases) {
    assert.equal(acceptsRelayRevision(tab, event, exited), accepted, `${tab} ${event} ${exited}`);
  }
});

test('project row menu, overlay hook, order', () => {
  const done = [];
  const items = projectRowMenuItems(
    '/p',
    (p) => done.push(['copy', p]),
    (p) => done.push(['fill', p]),
  );
  assert.deepEqual(
    items.map((i) => i.labelKey),
    ['copy', 'proj_fill_path'],
  );
  items.forEach((i) => i.run());
  assert.deepEqual(done, [
    ['copy', '/p'],
    ['fill', '/p'],
  ]);

  let focused = 0;
  assert.equal(
    afterOverlayClosed('ov-pair', () => focused++),
    true,
  );
  for (const id of ['ov-settings', undefined, 'OV-PAIR', ''])
    assert.equal(
      afterOverlayClosed(id, () => focused++),
      false,
    );
  assert.equal(focused, 1);

  const order = [];
  runInOrder(
    () => order.push(1),
    () => order.push(2),
  );
  assert.deepEqual(order, [1, 2]);
});

test('text after prefix', () => {
  for (const [prefix, text, rest] of [
    ['ab', 'abc', 'c'],
    ['ab', 'ab', ''],
    ['ab', 'xabc', ''],
    ['', 'abc', 'abc'],
  ]) {
    assert.equal(textAfterPrefix(prefix, text), rest);
  }
});

test('truncateUtf8 cases', () => {
  const cases = [
    ['héllo', 2, 'h'],
    ['héllo', 3, 'hé'],
    ['héllo', 100, 'héllo'],
    ['héllo', 0, ''],
    ['héllo', -1, ''],
    ['😀😀😀', 5, '😀'],
    ['😀😀😀', 12, '😀😀😀'],
    ['a\uD800b', 4, 'a\uD800'], // a lone surrogate counts as the 3 bytes TextEncoder writes
    ['a\uD800b', 3, 'a'],
  ];
  for (const [text, budget, expected] of cases)
    assert.equal(truncateUtf8(text, budget), expected, `${text} ${budget}`);
  const paste = 'x'.repeat(2 * 1024 * 1024 - 1) + 'é';
  assert.equal(truncateUtf8(paste, 2 * 1024 * 1024), 'x'.repeat(2 * 1024 * 1024 - 1));
});

test('truncateUtf8 property: longest whole-code-point prefix within the budget', () => {
  const alphabet = ['a', 'é', '中', '😀', '\uD800', '\uDC00', '\u0000', '\u07FF', '\uFFFF'];
  const encoder = new TextEncoder();
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2 ** 31;
    return seed % n;
  };
  for (let round = 0; round < 2000; round += 1) {
    let text = '';
    for (let i = random(12); i > 0; i -= 1) text += alphabet[random(alphabet.length)];
    const budget = random(30) - 2;
    const cut = truncateUtf8(text, budget);
    assert.ok(text.startsWith(cut), JSON.stringify({ text, budget }));
    const size = encoder.encode(cut).length;
    if (cut === text) continue;
    assert.ok(size <= Math.max(0, budget), JSON.stringify({ text, budget, cut }));
    const next = String.fromCodePoint(text.codePointAt(cut.length));
    assert.ok(size + encoder.encode(next).length > budget, JSON.stringify({ text, budget, cut }));
  }
});
