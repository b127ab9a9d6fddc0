// Builds the client folder that the server embeds (CMake's VELMO_CLIENT_DIR):
//   node tools/build.mjs OUT_DIR
// Scripts and style sheets by esbuild (minified, no source maps, same input -> same bytes),
// the page shells, fonts, favicon, background and the notification sounds. Files are only
// rewritten when their bytes change, so the server's asset tables rebuild only then; files
// this build did not make are removed, so the folder is exactly the build's output.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, rmdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { buildBackground } from './background.mjs';
import { buildFavicon } from './favicon.mjs';
import { buildFonts } from './fonts.mjs';
import { buildSounds, ffmpegVersion, soundRecipe } from './sounds.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const client = resolve(here, '..');
const out = resolve(process.argv[2] ?? join(client, '..', 'build', 'client'));
const started = Date.now();

const made = new Map(); // relative path -> bytes
const put = (name, bytes) => made.set(name, Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes));

const ENTRIES = [
  { in: 'src/public/main.tsx', out: 'public.js' },
  { in: 'src/app/main.tsx', out: 'bundle.js' },
  { in: 'src/admin/main.tsx', out: 'admin.js' },
  { in: 'src/styles/bundle.css', out: 'bundle.css' },
  { in: 'src/styles/admin.css', out: 'admin.css' },
  { in: 'src/whiteboard/main.tsx', out: 'whiteboard/main.js' },
  { in: 'src/styles/whiteboard.css', out: 'whiteboard/main.css' },
];

const result = await esbuild.build({
  absWorkingDir: client,
  entryPoints: ENTRIES.map((e) => ({ in: e.in, out: e.out.replace(/\.(js|css)$/, '') })),
  outdir: 'out',
  write: false,
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['chrome100', 'firefox100', 'safari15'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'eof',
  charset: 'utf8',
  // The server serves fonts and images at fixed paths: leave those URLs alone.
  external: ['/fonts/*', '/images/*'],
  // The drawing library picks its React build by these.
  define: { 'process.env.NODE_ENV': '"production"', 'process.env.IS_PREACT': '"false"' },
  logLevel: 'warning',
});
for (const f of result.outputFiles) put(relative(join(client, 'out'), f.path), f.contents);

for (const shell of ['index.html', 'admin.html']) put(shell, readFileSync(join(client, 'shells', shell)));
put('whiteboard/index.html', readFileSync(join(client, 'shells', 'whiteboard.html')));
put('whiteboard/asset-path.js', readFileSync(join(client, 'src', 'whiteboard', 'asset-path.js')));

// The drawing library loads its fonts, locales and lazy modules at run time from
// "excalidraw-assets/" beside the page: copy the folder its pinned version ships, as it is
// (the server's table takes whatever files are in it).
const wbAssets = join(client, 'node_modules', '@excalidraw', 'excalidraw', 'dist', 'excalidraw-assets');
(function copyTree(dir, rel) {
  for (const e of readdirSync(dir)) {
    const p = join(dir, e);
    if (statSync(p).isDirectory()) copyTree(p, `${rel}/${e}`);
    else put(`${rel}/${e}`, readFileSync(p));
  }
})(wbAssets, 'whiteboard/excalidraw-assets');

const fonts = buildFonts();
for (const f of fonts.files) put(f.name, f.bytes);
put('fonts.css', fonts.css);
put('favicon.ico', buildFavicon());
put('images/bg4.svg', buildBackground());

// The sounds take ffmpeg a moment: reuse the last ones while the recipe and ffmpeg are the same.
const soundKey = createHash('sha256').update(soundRecipe).update(ffmpegVersion() ?? 'none').digest('hex');
const keyFile = join(out, '.sounds-key');
const soundNames = Object.keys(JSON.parse(soundRecipe));
const reuse =
  existsSync(keyFile) && readFileSync(keyFile, 'utf8') === soundKey && soundNames.every((n) => existsSync(join(out, n)));
for (const s of reuse ? soundNames.map((name) => ({ name, bytes: readFileSync(join(out, name)) })) : buildSounds()) put(s.name, s.bytes);

// Write what changed, drop what this build no longer makes.
let written = 0;
for (const [name, bytes] of made) {
  const path = join(out, name);
  if (existsSync(path) && readFileSync(path).equals(bytes)) continue;
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path + '.tmp', bytes);
  renameSync(path + '.tmp', path);
  written++;
}
writeFileSync(keyFile, soundKey);
function prune(dir) {
  for (const e of readdirSync(dir)) {
    const p = join(dir, e);
    const rel = relative(out, p).split('\\').join('/');
    if (statSync(p).isDirectory()) {
      prune(p);
      if (!readdirSync(p).length) rmdirSync(p);
    } else if (!made.has(rel) && rel !== '.sounds-key') {
      rmSync(p);
    }
  }
}
prune(out);
console.log(`client: ${made.size} files in ${relative(process.cwd(), out) || out} (${written} changed) in ${Date.now() - started} ms`);
