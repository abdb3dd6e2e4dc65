// Builds the page into a folder of the build tree:
//   node build.mjs --out DIR [--test]
// DIR receives the four files the desktop embeds under fixed names. --test builds the test bundle,
// which adds the page's test hooks (stub transport and read-only views); the shipped bundle is
// built without them and never contains a trace of them.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { GENERATED_MODULES } from './generated_modules.mjs';

export const PAGE_FILES = {
  script: 'assets/index-BBVCVm5h.js',
  document: 'index.html',
  styles: 'assets/index-QaBvS5ol.css',
  logo: 'logo.png',
};

// Both WebKitGTK 2.50 and current Chromium run this.
const TARGETS = ['es2022', 'chrome120', 'safari17'];

const here = dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const options = { out: null, test: false };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--out') options.out = argv[++i];
    else if (argv[i] === '--test') options.test = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!options.out) throw new Error('usage: node build.mjs --out DIR [--test]');
  return options;
}

function refuseSourceTree(out) {
  const outDir = resolve(out);
  if (outDir === here || outDir.startsWith(here + '/')) {
    throw new Error(`the output folder must be outside the source tree: ${outDir}`);
  }
  return outDir;
}

// The modules of src/ made at build time (the page settings, the licence notice).
const generatedModulesPlugin = {
  name: 'generated-modules',
  setup(bundler) {
    bundler.onResolve({ filter: /\.js$/ }, (args) => {
      const path = join(args.resolveDir, args.path);
      return GENERATED_MODULES.has(path) ? { path, namespace: 'generated' } : undefined;
    });
    bundler.onLoad({ filter: /.*/, namespace: 'generated' }, (args) => ({
      contents: GENERATED_MODULES.get(args.path)(),
      loader: 'js',
    }));
  },
};

async function bundleScript(outDir, test) {
  await build({
    entryPoints: [join(here, test ? 'src/test_entry.js' : 'src/main.js')],
    outfile: join(outDir, PAGE_FILES.script),
    bundle: true,
    format: 'esm',
    target: TARGETS,
    minify: true,
    legalComments: 'none',
    charset: 'utf8',
    define: { QMX_TEST_BUILD: test ? 'true' : 'false' },
    logLevel: 'warning',
    plugins: [generatedModulesPlugin],
  });
}

function writeStyles(outDir) {
  const require = createRequire(import.meta.url);
  const xtermCss = readFileSync(require.resolve('@xterm/xterm/css/xterm.css'), 'utf8');
  const ours = readFileSync(join(here, 'src/style.css'), 'utf8');
  writeFileSync(join(outDir, PAGE_FILES.styles), `${xtermCss}\n${ours}`);
}

async function main() {
  const { out, test } = parseArgs(process.argv.slice(2));
  const outDir = refuseSourceTree(out);
  mkdirSync(join(outDir, 'assets'), { recursive: true });
  await bundleScript(outDir, test);
  writeStyles(outDir);
  copyFileSync(join(here, 'index.html'), join(outDir, PAGE_FILES.document));
  copyFileSync(join(here, 'logo.png'), join(outDir, PAGE_FILES.logo));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(`page build failed: ${error.message}`);
    process.exit(1);
  });
}
