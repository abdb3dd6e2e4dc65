// The diff line model behind hunk and line staging: a unified diff from git cut into file
// sections and hunks, the rendered line each selectable hunk line belongs to, and the partial
// patch that stages (or, for a staged diff, unstages) only the picked lines. Pure functions: the
// panel renders the diff and sends the patches; nothing here touches the page.

const FILE_START = 'diff --git ';
const HUNK_START = '@@ ';
const NO_NEWLINE_MARKER = '\\ No newline';
const HUNK_HEADER = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@(.*)$/s;

/** The diff text cut at line feeds, as the preview renders it: a carriage return stays in its
 *  line, and the empty piece after a final line feed is a piece too. */
export function diffPieces(text) {
  return text.split('\n');
}

/** The lines of the diff: the pieces without the empty one that follows a final line feed. */
function diffLines(text) {
  const pieces = diffPieces(text);
  if (pieces.length > 0 && pieces[pieces.length - 1] === '') pieces.pop();
  return pieces;
}

function hunkPatch(headerLines, hunkLines) {
  return `${[...headerLines, ...hunkLines].join('\n')}\n`;
}

/** Every file section of the diff: its header lines, header text and hunks in order. Lines before
 *  the first section are ignored. A hunk is {header, lines, patch}. */
export function parseDiff(text) {
  const sections = [];
  let section = null;
  let open = null;
  const closeHunk = () => {
    if (section && open && open.length > 0) {
      section.hunks.push({
        header: open[0],
        lines: open.slice(1),
        patch: hunkPatch(section.headerLines, open),
      });
    }
    open = null;
  };
  for (const line of diffLines(text)) {
    if (line.startsWith(FILE_START)) {
      closeHunk();
      section = { headerLines: [line], headerText: line, hunks: [] };
      sections.push(section);
    } else if (!section) {
      continue;
    } else if (line.startsWith(HUNK_START)) {
      closeHunk();
      section.headerText = section.headerLines.join('\n');
      open = [line];
    } else if (open) {
      open.push(line);
    } else {
      section.headerLines.push(line);
      section.headerText = section.headerLines.join('\n');
    }
  }
  closeHunk();
  return sections;
}

/** The section whose hunks the panel offers, or null when the text holds no file section. */
export function firstFileSection(text) {
  return parseDiff(text)[0] ?? null;
}

function isChangeLine(line) {
  return line.startsWith('+') || line.startsWith('-');
}

/** Where each hunk's lines sit among the rendered pieces. Identical hunk headers map to their own
 *  places because each search starts after the previous hunk. For every hunk: `headerIndex` (the
 *  piece of its header, -1 when not found) and `selectable`, the pairs {line, piece} of its "+"
 *  and "-" lines (line = position within the hunk, piece = position among the pieces). */
export function selectableLines(pieces, hunks) {
  let searchStart = 0;
  return hunks.map((hunk) => {
    const headerIndex = pieces.indexOf(hunk.header, searchStart);
    if (headerIndex < 0) return { headerIndex, selectable: [] };
    searchStart = Math.max(searchStart, headerIndex + hunk.lines.length + 1);
    const selectable = [];
    hunk.lines.forEach((line, i) => {
      if (isChangeLine(line)) selectable.push({ line: i, piece: headerIndex + 1 + i });
    });
    return { headerIndex, selectable };
  });
}

/** The numbers of a hunk header, or null when it is not one. Missing counts are null. */
export function parseHunkHeader(header) {
  const match = HUNK_HEADER.exec(header);
  if (!match) return null;
  const count = (text) => (text === undefined ? null : Number(text));
  return {
    oldStart: Number(match[1]),
    oldCount: count(match[2]),
    newStart: Number(match[3]),
    newCount: count(match[4]),
    rest: match[5],
  };
}

const asContext = (line) => ` ${line.slice(1)}`;

// What one hunk line becomes in the partial patch: the line to keep (or null to drop it) and how
// it counts on the old and the new side. An unstaged diff applies forwards onto the index, so an
// unpicked removal must stay as context and an unpicked addition must vanish. A staged diff is
// applied in reverse, and git then looks for its new side in the index: there an unpicked
// addition is present (context) and an unpicked removal is absent (dropped).
const LINE_RULES = {
  unstaged: {
    '-': (line, picked) => (picked ? [line, 1, 0] : [asContext(line), 1, 1]),
    '+': (line, picked) => (picked ? [line, 0, 1] : [null, 0, 0]),
  },
  staged: {
    '-': (line, picked) => (picked ? [line, 1, 0] : [null, 0, 0]),
    '+': (line, picked) => (picked ? [line, 0, 1] : [asContext(line), 1, 1]),
  },
};

/** The patch that applies only the selected lines (positions within the hunk's lines) of one
 *  hunk, or '' when the header is not a hunk header or nothing is selected. The start numbers are
 *  kept; both counts are recomputed and always written. `staged` picks the rule for a diff of the
 *  index against HEAD, which is sent to git in reverse. */
export function buildPartialPatch({ headerText, hunkHeader, lines, selection, staged = false }) {
  const header = parseHunkHeader(hunkHeader);
  const picked = new Set(selection);
  if (!header || picked.size === 0) return '';
  const rules = LINE_RULES[staged ? 'staged' : 'unstaged'];
  let oldCount = 0;
  let newCount = 0;
  let previousKept = false;
  const kept = [];
  lines.forEach((line, i) => {
    const first = line[0];
    if (first === ' ') {
      oldCount += 1;
      newCount += 1;
      kept.push(line);
      previousKept = true;
    } else if (first === '-' || first === '+') {
      const [keptLine, oldStep, newStep] = rules[first](line, picked.has(i));
      oldCount += oldStep;
      newCount += newStep;
      previousKept = keptLine !== null;
      if (previousKept) kept.push(keptLine);
    } else if (line.startsWith(NO_NEWLINE_MARKER)) {
      if (previousKept) kept.push(line);
    }
  });
  const newHeader = `@@ -${header.oldStart},${oldCount} +${header.newStart},${newCount} @@${header.rest}`;
  const body = settleMarkers(kept).join('\n');
  return `${fileHeaderFor(headerText, oldCount, newCount)}\n${newHeader}\n${body}\n`;
}

function sidesAfter(kept, from) {
  const later = kept.slice(from).map((line) => line[0]);
  return {
    old: later.some((c) => c === ' ' || c === '-'),
    new: later.some((c) => c === ' ' || c === '+'),
  };
}

// A marker says that its line ends its side of the file without a line feed. Once lines were left
// out or turned into context, more lines may follow that line on its side: git would then join
// them onto it ("b" and "+c" give "bc"). The line then ends with a line feed where it continues:
// the marker goes, or a context line splits into its old and its new form.
function markedLine(line, marker, after) {
  const text = line.slice(1);
  if (line[0] === '-') return after.old ? [line] : [line, marker];
  if (line[0] === '+') return after.new ? [line] : [line, marker];
  if (after.old && after.new) return [line];
  if (after.new) return [`-${text}`, marker, `+${text}`];
  if (after.old) return [`+${text}`, marker, `-${text}`];
  return [line, marker];
}

function settleMarkers(kept) {
  const settled = [];
  for (let j = 0; j < kept.length; j += 1) {
    const marker = kept[j + 1];
    if (marker === undefined || !marker.startsWith(NO_NEWLINE_MARKER)) {
      settled.push(kept[j]);
      continue;
    }
    settled.push(...markedLine(kept[j], marker, sidesAfter(kept, j + 2)));
    j += 1;
  }
  return settled;
}

const CREATION = { mode: 'new file mode ', absent: '--- /dev/null', present: '+++ ', side: '--- ' };
const DELETION = {
  mode: 'deleted file mode ',
  absent: '+++ /dev/null',
  present: '--- ',
  side: '+++ ',
};

// A file that is created or deleted as a whole turns into a change of a file that stays when only
// some of its lines are applied: the lines left on the other side would otherwise make git refuse
// the patch ("depends on old contents", "leaves file contents"). The kept side's name stands for
// both sides, so whatever prefixes git wrote still match.
function fileHeaderFor(headerText, oldCount, newCount) {
  const lines = headerText.split('\n');
  const whole = (kind) => !lines.some((line) => line.startsWith(kind.mode));
  const staysWhole = (kind, emptySide) => whole(kind) || emptySide === 0;
  if (staysWhole(CREATION, oldCount) && staysWhole(DELETION, newCount)) return headerText;
  const kind = whole(CREATION) ? DELETION : CREATION;
  const name = lines.find((line) => line.startsWith(kind.present))?.slice(kind.present.length);
  if (name === undefined) return headerText;
  return lines
    .filter((line) => !line.startsWith(kind.mode))
    .map((line) => (line === kind.absent ? kind.side + name : line))
    .join('\n');
}
