// The preview pane's line tokeniser over real source: 4 MiB per language (C++ and shell from the
// repository, JavaScript from the page's packages, Python from the system's library, CSS from the
// page and xterm), files taken in a fixed order and repeated when a corpus is smaller. Prints
// lines/s and MB/s per language. With a page-test folder and chromium, it also times
// renderPreview once for a 4 MiB .js file and a 1 MiB diff in the page.
//   node bench/page_syntax.mjs [page-test-dir]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { tokenizeLine } from '../frontend/src/rules/syntax.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const TARGET = 4 * 1024 * 1024;
const SKIP = new Set(['node_modules', 'build', '.git']);

function filesUnder(dir, extensions, found = []) {
  let entries;
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return found;
  }
  for (const entry of entries.sort((a, b) => a.name.localeCompare(b.name))) {
    const path = join(dir, entry.name);
    if (entry.isDirectory() && !SKIP.has(entry.name)) filesUnder(path, extensions, found);
    else if (entry.isFile() && extensions.includes(extname(entry.name))) found.push(path);
  }
  return found;
}

function corpus(files) {
  const texts = files.filter((f) => statSync(f).size > 0).map((f) => readFileSync(f, 'utf8'));
  if (texts.length === 0) return '';
  let text = '';
  for (let i = 0; text.length < TARGET; i += 1) text += `${texts[i % texts.length]}\n`;
  return text.slice(0, TARGET);
}

const CORPORA = [
  ['cpp', () => filesUnder(root, ['.cpp', '.hpp'])],
  [
    'javascript',
    () =>
      filesUnder(join(root, 'frontend', 'node_modules'), ['.js', '.mjs']).concat(
        filesUnder(join(root, 'frontend', 'src'), ['.js']),
      ),
  ],
  ['python', () => filesUnder('/usr/lib/python3/dist-packages', ['.py'])],
  [
    'shell',
    () => filesUnder(join(root, 'scripts'), ['.sh']).concat(filesUnder('/usr/share/doc', ['.sh'])),
  ],
  ['css', () => filesUnder(join(root, 'frontend'), ['.css'])],
];

function measure(language, text) {
  const lines = text.split('\n');
  const start = process.hrtime.bigint();
  let tokens = 0;
  for (const line of lines) tokens += tokenizeLine(line, language).length;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const megabytes = Buffer.byteLength(text) / 1e6;
  return { lines: lines.length, tokens, seconds, megabytes };
}

for (const [language, list] of CORPORA) {
  const text = corpus(list());
  if (!text) {
    console.log(`${language}: no source found`);
    continue;
  }
  measure(language, text.slice(0, 256 * 1024)); // warm-up
  const { lines, tokens, seconds, megabytes } = measure(language, text);
  console.log(
    `${language.padEnd(10)} ${lines} lines, ${tokens} tokens: ${(lines / seconds).toFixed(0)} lines/s, ` +
      `${(megabytes / seconds).toFixed(1)} MB/s`,
  );
}

if (process.argv[2]) {
  process.env.QUILLMOX_PAGE_TEST_DIR = process.argv[2];
  const { startHarness } = await import('../frontend/tests/browser/page_harness.mjs');
  const javascript = corpus(CORPORA[1][1]());
  const source = corpus(CORPORA[0][1]()).split('\n');
  let diff = 'diff --git a/big.cpp b/big.cpp\n--- a/big.cpp\n+++ b/big.cpp\n@@ -1,1 +1,1 @@\n';
  for (let i = 0; diff.length < 1024 * 1024; i += 1)
    diff += `${'+- '[i % 3]}${source[i % source.length]}\n`;
  const harness = await startHarness();
  try {
    const page = await harness.openPage({
      storage: { 'quillmox.onboarded': '1' },
      script: `answers.create_session = (a) => ({ id: a.opts.id, title: 'bench', mode: 'local' });
        answers.resize_session = null; answers.write_session = null; answers.list_workspace_entries = { entries: [] };`,
    });
    await harness.load(page);
    const times = await page.evaluate(
      async ({ javascript, diff }) => {
        const test = globalThis.__quillmoxTest;
        const id = await test.launchSession('shell', '/bench', null);
        test.setSidePanelMode(id, 'files');
        const time = async (run) => {
          const start = performance.now();
          run();
          await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
          return performance.now() - start;
        };
        const { preview } = test.workspace;
        return {
          js: await time(() =>
            preview.renderPreview(
              'big.js',
              { kind: 'text', content: javascript, size_bytes: javascript.length },
              false,
            ),
          ),
          diff: await time(() =>
            preview.renderPreview(
              'Commit',
              { kind: 'text', content: diff, size_bytes: diff.length },
              true,
              'big.cpp',
            ),
          ),
        };
      },
      { javascript, diff },
    );
    console.log(
      `renderPreview in chromium: 4 MiB .js ${times.js.toFixed(0)} ms, 1 MiB diff ${times.diff.toFixed(0)} ms (to the next frame)`,
    );
  } finally {
    await harness.stop();
  }
}
