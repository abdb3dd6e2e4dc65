// Module hooks for Node: the generated modules of `src/` (the page settings from the settings
// header, the licence notice) are made here, as the build does. Registered by
// tests/register_hooks.mjs (node --import).
import { fileURLToPath, pathToFileURL } from 'node:url';

import { GENERATED_MODULES } from './generated_modules.mjs';

const GENERATED_URLS = new Set(
  [...GENERATED_MODULES.keys()].map((path) => pathToFileURL(path).href),
);

export async function resolve(specifier, context, nextResolve) {
  const url = context.parentURL ? new URL(specifier, context.parentURL).href : null;
  if (url && GENERATED_URLS.has(url)) return { url, shortCircuit: true };
  return nextResolve(specifier, context);
}

export async function load(url, context, nextLoad) {
  if (GENERATED_URLS.has(url)) {
    return {
      format: 'module',
      source: GENERATED_MODULES.get(fileURLToPath(url))(),
      shortCircuit: true,
    };
  }
  return nextLoad(url, context);
}
