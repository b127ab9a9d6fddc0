// Debian 12's Node (18) runs the build and every test: the client's engines admit it, and so do
// the packages that run in Node (the bundled ones run in the browser). Playwright checks the
// version itself at start; its own floor is read from its bootstrap.
// usage: node node-floor.mjs
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const FLOOR = 18;
const root = fileURLToPath(new URL('../../', import.meta.url));
const json = (p) => JSON.parse(readFileSync(root + p, 'utf8'));
// The lowest major version a ">=N" (or "^N", "N.x") range admits; ranges of other forms admit all.
const lowest = (range) => Number((range ?? '').match(/^\s*(?:>=|\^|~)?\s*v?(\d+)/)?.[1] ?? 0);
const faults = [];
const need = (what, range) => {
  if (lowest(range) > FLOOR) faults.push(`${what} asks for Node ${range}`);
};
need('client/package.json', json('client/package.json').engines?.node);
for (const [dir, pkgs] of [['client', ['playwright-core', 'esbuild', 'typescript']], ['tests/e2e', ['werift', 'ws']]])
  for (const p of pkgs) need(`${dir}: ${p}`, json(`${dir}/node_modules/${p}/package.json`).engines?.node);
const boot = readFileSync(root + 'client/node_modules/playwright-core/lib/bootstrap.js', 'utf8');
const pwFloor = Number(boot.match(/minimumMajorNodeVersion\s*=\s*(\d+)/)?.[1] ?? 0);
if (pwFloor > FLOOR) faults.push(`playwright-core refuses to start below Node ${pwFloor}`);
if (faults.length) {
  console.error(`FAILED: Debian 12 gives Node ${FLOOR}:\n  ${faults.join('\n  ')}`);
  process.exit(1);
}
console.log(`ok   every package that runs in Node admits Node ${FLOOR}`);
