// One style for every date and time the page shows, in both languages: the local date as
// year-month-day and the local time on the 24-hour clock, "2026-12-18 00:09" (seconds where a log
// needs them). Numbers read the same in Chinese and English, so a language switch never leaves
// two styles side by side.

const pad2 = (n) => String(n).padStart(2, '0');

// The Date of Unix seconds, or null for a missing, negative, non-numeric or impossible time.
export function dateOfUnixSeconds(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return null;
  const date = new Date(seconds * 1000);
  return Number.isNaN(date.getTime()) ? null : date;
}

// "YYYY-MM-DD" in local time; empty for no date.
export function localDateText(date) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '';
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

// "YYYY-MM-DD HH:MM", or "YYYY-MM-DD HH:MM:SS" with seconds, in local time; empty for no date.
export function localDateTimeText(date, { seconds = false } = {}) {
  const day = localDateText(date);
  if (day === '') return '';
  const time = `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  return `${day} ${seconds ? `${time}:${pad2(date.getSeconds())}` : time}`;
}
