// Prints the size of each entry of the client build, plain and gzip-compressed (level 9, as
// the server stores them): node tools/sizes.mjs CLIENT_DIR
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const dir = process.argv[2];
const ENTRIES = ['public.js', 'bundle.js', 'admin.js', 'bundle.css', 'admin.css', 'fonts.css', 'whiteboard/main.js', 'whiteboard/main.css'];
let total = 0;
for (const name of ENTRIES) {
  const plain = readFileSync(join(dir, name));
  const gz = gzipSync(plain, { level: 9 }).length;
  total += gz;
  console.log(`web_bundle ${name.padEnd(19)} ${String(plain.length).padStart(8)} B  gzip ${String(gz).padStart(7)} B`);
}
console.log(`web_bundle total gzip ${total} B`);
