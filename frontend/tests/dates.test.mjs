// The page's one date style, in a time zone east of UTC so that local and UTC days differ.
process.env.TZ = 'Asia/Shanghai';

import assert from 'node:assert/strict';
import { test } from 'node:test';

const { dateOfUnixSeconds, localDateText, localDateTimeText } =
  await import('../src/rules/dates.js');
const { historyDate } = await import('../src/rules/git_rules.js');
const { deviceMetaLine, pairedDate, readableLogTail } =
  await import('../src/rules/service_rules.js');

test('Unix seconds, dates and times in the one style', () => {
  const rows = [
    // seconds, date, date and time, with seconds
    [0, '1970-01-01', '1970-01-01 08:00', '1970-01-01 08:00:00'],
    [1766016551, '2025-12-18', '2025-12-18 08:09', '2025-12-18 08:09:11'],
    [1766001599, '2025-12-18', '2025-12-18 03:59', '2025-12-18 03:59:59'],
    [253402271999, '9999-12-31', '9999-12-31 23:59', '9999-12-31 23:59:59'],
  ];
  for (const [seconds, day, minutes, full] of rows) {
    const date = dateOfUnixSeconds(seconds);
    assert.equal(localDateText(date), day, String(seconds));
    assert.equal(localDateTimeText(date), minutes, String(seconds));
    assert.equal(localDateTimeText(date, { seconds: true }), full, String(seconds));
  }
  for (const bad of [null, undefined, -1, NaN, Infinity, 9e15, '1700000000']) {
    assert.equal(dateOfUnixSeconds(bad), null, String(bad));
  }
  assert.equal(localDateText(null), '');
  assert.equal(localDateTimeText(new Date(NaN)), '');
});

test('history, devices and the tree read alike', () => {
  // git's strict ISO form with its own offset, shown in local time.
  assert.equal(historyDate('2026-12-18T00:09:11+08:00'), '2026-12-18 00:09');
  assert.equal(historyDate('2026-12-17T16:09:11Z'), '2026-12-18 00:09');
  assert.equal(historyDate('not a date'), 'not a date');
  assert.equal(pairedDate(1766016551), '2025-12-18');
  assert.equal(pairedDate(0), '');
  const t = (key, arg) =>
    ({ dev_paired: `Paired ${arg}`, dev_expired: 'Pairing expired', dev_used: `used ${arg}x` })[
      key
    ];
  const entry = { relay: 'wss://r.example', created_at: 1766016551, expired: false, use_count: 3 };
  assert.equal(deviceMetaLine(entry, t), 'wss://r.example · Paired 2025-12-18 · used 3x');
  assert.equal(
    deviceMetaLine({ ...entry, expired: true }, t),
    'wss://r.example · Pairing expired · used 3x',
  );
  assert.equal(
    deviceMetaLine({ ...entry, created_at: 0 }, t),
    'wss://r.example · Paired  · used 3x',
  );
});

test('the log tail: stamps as local date and time, the pairing link line explained', () => {
  const log = [
    '[1766016551] INFO quillmox: relay connected',
    '[1766016552] INFO quillmox: secure pairing URL:',
    '[1766016553] WARN quillmox: secure pairing URL: later text stays',
    'a line of its own [1766016554]',
    '[12] DEBUG quillmox: an early stamp',
    '',
  ].join('\n');
  assert.equal(
    readableLogTail(log, '(not logged)'),
    [
      '[2025-12-18 08:09:11] INFO quillmox: relay connected',
      '[2025-12-18 08:09:12] INFO quillmox: secure pairing URL: (not logged)',
      '[2025-12-18 08:09:13] WARN quillmox: secure pairing URL: later text stays',
      'a line of its own [1766016554]',
      '[1970-01-01 08:00:12] DEBUG quillmox: an early stamp',
      '',
    ].join('\n'),
  );
  // A tail cut in the middle of a line keeps that part as it is.
  assert.equal(readableLogTail('6016551] INFO quillmox: x', 'n'), '6016551] INFO quillmox: x');
});
