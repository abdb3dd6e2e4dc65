// The seven protocol labels, read from the literals of the C++ header that defines them, so the
// fake app and the relay child can never drift apart while the app shares no code with it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const defaultLabelHeader = path.resolve(here, '../../secure_channel/constants.hpp');

// Constant name in the header -> [our name, width in bytes].
const wanted = {
  kProtocolLabel: ['protocol', 11],
  kAdmissionLabel: ['admission', 15],
  kConnectionSaltLabel: ['connectionSalt', 27],
  kCliToAppKeyLabel: ['cliToAppKey', 34],
  kAppToCliKeyLabel: ['appToCliKey', 34],
  kCliToAppNonceTag: ['cliToAppNonce', 4],
  kAppToCliNonceTag: ['appToCliNonce', 4],
};

export function readLabels(headerPath = defaultLabelHeader) {
  const text = fs.readFileSync(headerPath, 'utf8');
  const labels = {};
  for (const match of text.matchAll(
    /constexpr\s+std::string_view\s+(k\w+)\s*=\s*"([^"\\]*)"\s*;/g,
  )) {
    const entry = wanted[match[1]];
    if (!entry) continue;
    const [name, width] = entry;
    const bytes = Buffer.from(match[2], 'latin1');
    if (bytes.length !== width)
      throw new Error(`${match[1]} is ${bytes.length} bytes, expected ${width}`);
    labels[name] = bytes;
  }
  for (const [constant, [name]] of Object.entries(wanted)) {
    if (!labels[name]) throw new Error(`${constant} not found in ${headerPath}`);
  }
  return labels;
}
