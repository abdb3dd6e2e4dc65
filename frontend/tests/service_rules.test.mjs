import assert from 'node:assert/strict';
import { test } from 'node:test';

// The text table in each language: the language is read once when the module starts.
async function translatorFor(language) {
  globalThis.localStorage = { getItem: () => language, setItem() {} };
  const { translate } = await import(`../src/core/i18n.js?${language}`);
  return translate;
}
const english = await translatorFor('en');
const chinese = await translatorFor('zh');
import {
  clearDoneText,
  coachPlacement,
  diagnosticsFileName,
  downloadPercent,
} from '../src/rules/service_rules.js';

test('the diagnostics file name is the UTC time without milliseconds', () => {
  assert.equal(
    diagnosticsFileName(new Date('2025-01-31T09:05:07.123Z')),
    'quillmox-diagnostics-2025-01-31T09-05-07.txt',
  );
  assert.equal(
    diagnosticsFileName(new Date('1999-12-31T23:59:59.999Z')),
    'quillmox-diagnostics-1999-12-31T23-59-59.txt',
  );
});

test('download percentage: unknown total, then a total of 1000 in three chunks', () => {
  assert.equal(downloadPercent(500, 0), 0);
  const seen = [];
  let done = 0;
  for (const chunk of [333, 333, 334]) {
    done += chunk;
    seen.push(downloadPercent(done, 1000));
  }
  assert.deepEqual(seen, [33, 66, 100]);
});

test('the clearing result in both languages', () => {
  const result = {
    pairings_removed: 2,
    logs_removed: 1,
    recents_removed: 0,
    crash_log_removed: false,
  };
  assert.equal(
    clearDoneText(result, english),
    'Cleared: 2 pairings · 1 logs · 0 records · crash log no',
  );
  assert.equal(clearDoneText(result, chinese), '已清除：配对 2 项·日志 1 个·记录 0 条·崩溃日志 否');
  assert.equal(
    clearDoneText({ ...result, crash_log_removed: true }, english),
    'Cleared: 2 pairings · 1 logs · 0 records · crash log yes',
  );
  assert.equal(english('clr_failed', 'no room'), 'Clearing failed: no room');
  assert.equal(chinese('clr_failed', 'no room'), '清除失败：no room');
});

test('coach placement: below, above, and both clamps', () => {
  const view = { width: 1000, height: 700 };
  const bubble = { width: 270, height: 120 };
  const box = (left, top, width, height) => ({ left, top, width, height, bottom: top + height });
  const cases = [
    ['below, centred', box(400, 100, 200, 40), 'below', { left: 365, top: 154 }],
    ['above, centred', box(400, 600, 200, 30), 'above', { left: 365, top: 466 }],
    ['right edge', box(900, 100, 100, 40), 'below', { left: 718, top: 154 }],
    ['left edge', box(0, 100, 40, 40), 'below', { left: 12, top: 154 }],
    ['below the bottom', box(400, 650, 200, 40), 'below', { left: 365, top: 568 }],
    ['above the top', box(400, 20, 200, 30), 'above', { left: 365, top: 12 }],
  ];
  for (const [name, b, placement, expected] of cases) {
    const placed = coachPlacement(b, bubble, view, placement);
    assert.deepEqual(placed.bubble, expected, name);
    assert.deepEqual(
      placed.ring,
      { left: b.left - 6, top: b.top - 6, width: b.width + 12, height: b.height + 12 },
      name,
    );
  }
  // A window narrower than the bubble plus both margins: the left margin wins, on both axes.
  assert.deepEqual(
    coachPlacement(box(10, 10, 50, 20), bubble, { width: 200, height: 100 }, 'below').bubble,
    { left: 12, top: 12 },
  );
});
