// Reconciles the terminal's hidden textarea with the text the terminal emits, for input methods
// that report key code 229 without a composition and for text inserted while a modifier is held;
// the terminal alone would lose both. Pure over injected events, clock and timers:
//   textarea(): the current value; feed(text): hand text to the terminal as typed input;
//   send(text): queue session input; now(): milliseconds; setTimer/clearTimer.
const MODIFIERS = new Set([
  'ShiftLeft',
  'ShiftRight',
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'MetaLeft',
  'MetaRight',
]);
const IME_KEY_CODE = 229;
const COMPOSITION_GRACE_MS = 100;
const INSERT_FEED_MS = 16;
const INSERT_FORGET_MS = 500;
const ALREADY_SENT_WINDOW_MS = 50;

export function createInputReconciler({ textarea, feed, send, now, setTimer, clearTimer }) {
  let imeBaseline;
  let composing = false;
  let compositionJustEnded = false;
  let compositionTimer = null;
  let flushTimer = null;
  let lastData;
  let pendingInserts = [];
  const heldModifiers = new Set();

  const modifierOf = (event) => event.code || event.key;

  function cancelFlush() {
    if (flushTimer !== null) clearTimer(flushTimer);
    flushTimer = null;
  }

  function flush() {
    flushTimer = null;
    if (imeBaseline === undefined || composing) return;
    const value = textarea();
    const added = value.startsWith(imeBaseline) ? value.slice(imeBaseline.length) : '';
    if (!added) return;
    imeBaseline = undefined;
    feed(added);
  }

  function scheduleFlush() {
    if (flushTimer === null) flushTimer = setTimer(flush, 0);
  }

  function trackModifier(event, down) {
    const code = modifierOf(event);
    if (!MODIFIERS.has(code)) return;
    if (down) heldModifiers.add(code);
    else heldModifiers.delete(code);
  }

  // Gives false when the terminal must not see the key-down.
  function keydown(event) {
    trackModifier(event, true);
    if (event.keyCode !== IME_KEY_CODE) return true;
    if (composing || event.isComposing) {
      imeBaseline = undefined;
    } else if (compositionJustEnded) {
      compositionJustEnded = false;
      imeBaseline = undefined;
    } else {
      const awaiting = pendingInserts.find((record) => record.awaitingKeydown);
      if (awaiting) awaiting.awaitingKeydown = false;
      else if (imeBaseline === undefined) {
        imeBaseline = textarea();
        scheduleFlush();
      }
    }
    return false;
  }

  function keyup(event) {
    trackModifier(event, false);
    scheduleFlush();
  }

  function input(event) {
    const insertion =
      !composing && event.inputType === 'insertText' && event.data && !event.defaultPrevented;
    if (insertion && heldModifiers.size > 0 && imeBaseline === undefined) {
      const length = textarea().length;
      const sentAlready =
        lastData !== undefined &&
        lastData.data === event.data &&
        lastData.textareaLength === length &&
        now() - lastData.at <= ALREADY_SENT_WINDOW_MS;
      const record = { data: event.data, consumed: sentAlready, awaitingKeydown: true };
      pendingInserts.push(record);
      setTimer(() => {
        if (record.consumed) return;
        record.consumed = true;
        feed(record.data);
      }, INSERT_FEED_MS);
      setTimer(() => {
        pendingInserts = pendingInserts.filter((other) => other !== record);
      }, INSERT_FORGET_MS);
      return;
    }
    if (imeBaseline !== undefined && !composing) scheduleFlush();
  }

  function compositionStart() {
    composing = true;
    imeBaseline = undefined;
    compositionJustEnded = false;
    cancelFlush();
  }

  function compositionEnd() {
    composing = false;
    imeBaseline = undefined;
    compositionJustEnded = true;
    if (compositionTimer !== null) clearTimer(compositionTimer);
    compositionTimer = setTimer(() => {
      compositionTimer = null;
      compositionJustEnded = false;
    }, COMPOSITION_GRACE_MS);
    cancelFlush();
  }

  function terminalData(data) {
    lastData = { data, textareaLength: textarea().length, at: now() };
    const record = pendingInserts.find((other) => other.data === data && !other.consumed);
    if (record) record.consumed = true;
    if (imeBaseline !== undefined && !composing) {
      const value = textarea();
      const added = value.startsWith(imeBaseline) ? value.slice(imeBaseline.length) : '';
      if (data === added) imeBaseline = undefined;
    }
    send(data);
  }

  function blur() {
    imeBaseline = undefined;
    composing = false;
    compositionJustEnded = false;
    cancelFlush();
    for (const record of pendingInserts) record.consumed = true;
    pendingInserts = [];
    heldModifiers.clear();
    lastData = undefined;
  }

  return { keydown, keyup, input, compositionStart, compositionEnd, terminalData, blur };
}
