// The package's scripts run files that exist.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

test('every node script of package.json names a file of the client', () => {
  const dir = process.env.VELMO_CLIENT_DIR ?? '';
  assert.ok(existsSync(join(dir, 'package.json')), `the client folder, got ${dir}`);
  const scripts = (JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')) as { scripts: Record<string, string> }).scripts;
  for (const [name, cmd] of Object.entries(scripts)) {
    const m = /^node (\S+\.mjs)/.exec(cmd);
    if (m) assert.ok(existsSync(join(dir, m[1])), `${name}: ${m[1]}`);
  }
});
