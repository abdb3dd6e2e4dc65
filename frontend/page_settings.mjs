// The page's deployment values come from the desktop's settings header, so every host is written
// once. The build (esbuild plugin) and the unit tests (module hook) both serve `src/page_settings.js`
// from here; no such file exists in the source tree.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const SETTINGS_HEADER = join(here, '..', 'desktop', 'config', 'deployment_settings.hpp');
export const PAGE_SETTINGS_SOURCE = join(here, 'src', 'core', 'page_settings.js');

// Plain string constants only; a value may start on the next line.
const STRING_CONSTANT = /^inline constexpr std::string_view (k\w+) =\s*"((?:[^"\\\n]|\\.)*)";/gm;

export function headerStrings(text) {
  const values = new Map();
  for (const [, name, value] of text.matchAll(STRING_CONSTANT)) {
    if (value.includes('\\')) throw new Error(`${name}: escapes are not read`);
    values.set(name, value);
  }
  return values;
}

function required(values, name) {
  const value = values.get(name);
  if (!value) throw new Error(`${name} is missing from the settings header`);
  return value;
}

// The module's exports from the header's values.
export function pageSettings(text) {
  const values = headerStrings(text);
  const get = (name) => required(values, name);
  return {
    SITE_HOST: get('kWebHost'),
    SITE_URL: `https://${get('kWebHost')}`,
    REPOSITORY_URL: get('kRepositoryPage'),
    APP_STORE_URL: get('kAppStoreListing'),
    ANDROID_FALLBACK_URL: `https://${get('kDownloadHost')}${get('kAndroidFallbackPath')}`,
    QR_IMAGE_SERVICE: get('kQrImageService'),
    PUBLIC_RELAY_URL: get('kPublicRelayUrl'),
    SAMPLE_RELAY_URL: get('kSampleRelayUrl'),
  };
}

export function pageSettingsModule(text = readFileSync(SETTINGS_HEADER, 'utf8')) {
  const lines = Object.entries(pageSettings(text)).map(
    ([name, value]) => `export const ${name} = ${JSON.stringify(value)};`,
  );
  return `// Generated from desktop/config/deployment_settings.hpp at build time.\n${lines.join('\n')}\n`;
}
