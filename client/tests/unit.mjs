// Unit tests of the client's own logic: bundles tests/unit/*.test.ts with esbuild into a
// scratch folder and runs them with node's test runner.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const dir = join(dirname(fileURLToPath(import.meta.url)), 'unit');
const out = mkdtempSync(join(tmpdir(), 'velmo-client-unit-'));
const tests = readdirSync(dir).filter((f) => f.endsWith('.test.ts'));
try {
  await esbuild.build({
    entryPoints: tests.map((f) => join(dir, f)),
    outdir: out,
    bundle: true,
    platform: 'node',
    format: 'esm',
    outExtension: { '.js': '.mjs' },
    // Bundled packages written for node's require (the media library's logger) still find it.
    banner: { js: "import { createRequire as __cr } from 'node:module'; const require = __cr(import.meta.url);" },
    logLevel: 'warning',
  });
  const files = readdirSync(out).map((f) => join(out, f));
  // The tests run from the scratch folder: they find the client's own files through this.
  const env = { ...process.env, VELMO_CLIENT_DIR: join(dir, '..', '..') };
  const r = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit', env });
  process.exitCode = r.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
