// Module hooks for Node: `src/page_settings.js` is generated from the settings header, as the
// build does. Registered by tests/register_hooks.mjs (node --import).
import { pathToFileURL } from 'node:url';

import { PAGE_SETTINGS_SOURCE, pageSettingsModule } from './page_settings.mjs';

const GENERATED_URL = pathToFileURL(PAGE_SETTINGS_SOURCE).href;

export async function resolve(specifier, context, nextResolve) {
  if (context.parentURL && new URL(specifier, context.parentURL).href === GENERATED_URL) {
    return { url: GENERATED_URL, shortCircuit: true };
  }
  return nextResolve(specifier, context);
}

export async function load(url, context, nextLoad) {
  if (url === GENERATED_URL) return { format: 'module', source: pageSettingsModule(), shortCircuit: true };
  return nextLoad(url, context);
}
