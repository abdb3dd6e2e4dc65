// The built quillmox under another path (a hard link, else a copy), for tests of the path the
// program knows itself by.
import fs from 'node:fs';
import path from 'node:path';
import { programs, tempDir } from './harness.mjs';

export function programAt(folderName, fileName = 'quillmox') {
  const folder = path.join(tempDir('quillmox-program-'), folderName);
  fs.mkdirSync(folder, { recursive: true });
  const program = path.join(folder, fileName);
  try {
    fs.linkSync(programs.quillmox, program);
  } catch {
    fs.copyFileSync(programs.quillmox, program);
    fs.chmodSync(program, 0o755);
  }
  return program;
}
