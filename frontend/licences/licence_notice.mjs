// The licence notice shown in the page, made at build time from the page's lock file (the
// packages that can reach the bundle: neither dev-only tools nor type declarations) and the
// checked-in list of the native libraries. The build (esbuild plugin) and the unit tests (module
// hook) both serve `src/licence_notice.js` from here; no such file exists in the source tree.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const PAGE_LOCK_FILE = join(here, '..', 'package-lock.json');
export const NATIVE_LIST_FILE = join(here, 'native_components.json');
export const LICENCE_NOTICE_SOURCE = join(here, '..', 'src', 'core', 'licence_notice.js');

const CRLF = '\r\n';
const RULE_WIDTH = 52;
const WRAP_COLUMNS = 70;
const TITLE = 'QuillMox Desktop — Third-Party Open-Source Licenses';
const INTRODUCTION =
  'QuillMox Desktop is built with the open-source software listed below. We thank the authors ' +
  'and contributors of every one of these projects. Each component is distributed under its own ' +
  'license, whose SPDX identifier stands next to the component; the full license texts are ' +
  "available from each project's repository.";
const PAGE_HEADING = 'Page components (bundled into the desktop web page)';
const NATIVE_HEADING = 'Native components (libraries the desktop executable links)';
const CLOSING = "This list is generated from the project's lockfiles at release time.";

// The words of `text` in lines of at most `columns` characters (a longer word stands alone).
export function wrap(text, columns = WRAP_COLUMNS) {
  const lines = [];
  let line = '';
  for (const word of text.split(/\s+/).filter(Boolean)) {
    if (line && line.length + 1 + word.length > columns) {
      lines.push(line);
      line = word;
    } else {
      line = line ? `${line} ${word}` : word;
    }
  }
  if (line) lines.push(line);
  return lines;
}

// {name, version, spdx} of every lock entry that can reach the bundle, sorted by name.
export function pageComponents(lock) {
  const components = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (!path.startsWith('node_modules/') || entry.dev) continue;
    const name = path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length);
    if (name.startsWith('@types/')) continue;
    components.push({ name, version: entry.version, spdx: entry.license ?? 'UNKNOWN' });
  }
  return sortByName(components);
}

function sortByName(components) {
  return [...components].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

function section(heading, components) {
  return [
    '',
    '',
    heading,
    '-'.repeat(RULE_WIDTH),
    ...components.map(({ name, version, spdx }) => `  ${name} ${version} — ${spdx}`),
    `(${components.length} ${components.length === 1 ? 'component' : 'components'})`,
  ];
}

// The notice's text: every line ends with CR LF.
export function licenceNotice(lock, native) {
  const lines = [
    TITLE,
    '='.repeat(RULE_WIDTH),
    '',
    ...wrap(INTRODUCTION),
    ...section(PAGE_HEADING, pageComponents(lock)),
    ...section(NATIVE_HEADING, sortByName(native.components)),
    '',
    '',
    CLOSING,
    '',
  ];
  return lines.map((line) => line + CRLF).join('');
}

export function licenceNoticeModule(
  lock = JSON.parse(readFileSync(PAGE_LOCK_FILE, 'utf8')),
  native = JSON.parse(readFileSync(NATIVE_LIST_FILE, 'utf8')),
) {
  const text = licenceNotice(lock, native);
  return `// Generated from the page's lock file and the native component list at build time.\nexport const LICENCE_NOTICE = ${JSON.stringify(text)};\n`;
}
