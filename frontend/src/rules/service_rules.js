// The service overlays' rules that need no page: the diagnostics file name, the download
// percentage, the clearing and device texts, the readable log tail, and where the coach bubble
// goes.
import { dateOfUnixSeconds, localDateTimeText, localDateText } from './dates.js';

// "quillmox-diagnostics-2025-01-31T09-05-07.txt" for 2025-01-31T09:05:07.123Z (UTC, no
// milliseconds).
export function diagnosticsFileName(date) {
  const stamp = date.toISOString().replaceAll(':', '-').replaceAll('.', '-').slice(0, 19);
  return `quillmox-diagnostics-${stamp}.txt`;
}

// Whole percent of the download, 0 while the total is unknown.
export function downloadPercent(downloaded, total) {
  return total > 0 ? Math.floor((downloaded * 100) / total) : 0;
}

export function clearDoneText(result, translate) {
  return translate(
    'clr_done',
    result.pairings_removed,
    result.logs_removed,
    result.recents_removed,
    translate(result.crash_log_removed ? 'clr_yes' : 'clr_no'),
  );
}

// The local calendar date of Unix seconds ("YYYY-MM-DD"); empty for 0.
export function pairedDate(createdAt) {
  if (!createdAt) return '';
  return localDateText(dateOfUnixSeconds(createdAt));
}

// "relay · state · used Nx" of one paired device.
export function deviceMetaLine(entry, translate) {
  const state = entry.expired
    ? translate('dev_expired')
    : translate('dev_paired', pairedDate(entry.created_at));
  return [entry.relay, state, translate('dev_used', entry.use_count)].join(' · ');
}

// The session log as the dialog shows it: a line's leading Unix seconds ("[1766016551] INFO …")
// become the local date and time, and the pairing link's line, which names no link because the
// link is never written to the log, says so with `linkNotLogged`. Every other text is unchanged.
const LOG_STAMP = /^\[(\d+)\]/;
const PAIRING_URL_LINE = / quillmox: secure pairing URL:$/;

export function readableLogTail(text, linkNotLogged) {
  return String(text)
    .split('\n')
    .map((line) => {
      const stamp = LOG_STAMP.exec(line);
      const when = stamp
        ? localDateTimeText(dateOfUnixSeconds(Number(stamp[1])), { seconds: true })
        : '';
      const readable = when ? `[${when}]${line.slice(stamp[0].length)}` : line;
      return PAIRING_URL_LINE.test(readable) ? `${readable} ${linkNotLogged}` : readable;
    })
    .join('\n');
}

export const COACH_RING_PAD = 6;
export const COACH_MARGIN = 12;
export const COACH_GAP = 14;

// Keeps `start` within [margin, limit - size - margin]; the lower bound wins when both cannot hold.
function clampToWindow(start, size, limit) {
  return Math.max(COACH_MARGIN, Math.min(start, limit - size - COACH_MARGIN));
}

// The ring around `box` and the bubble's corner, for a bubble of `bubble` {width, height} placed
// 'below' or 'above' the box in a window of `view` {width, height}.
export function coachPlacement(box, bubble, view, placement) {
  const ring = {
    left: box.left - COACH_RING_PAD,
    top: box.top - COACH_RING_PAD,
    width: box.width + 2 * COACH_RING_PAD,
    height: box.height + 2 * COACH_RING_PAD,
  };
  const x = box.left + box.width / 2 - bubble.width / 2;
  const y = placement === 'above' ? box.top - bubble.height - COACH_GAP : box.bottom + COACH_GAP;
  return {
    ring,
    bubble: {
      left: clampToWindow(x, bubble.width, view.width),
      top: clampToWindow(y, bubble.height, view.height),
    },
  };
}
