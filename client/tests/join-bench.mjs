// Join time of the web client: from opening a room link signed out, through the sign-in page
// and the check before joining, to the first frame of the other member's video on screen.
//   node join-bench.mjs VELMO_EXE [RUNS]   (inside run-e2e.sh's loopback-only namespace)
// Prints each run and the median.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createWriteStream, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [exe, runsArg] = process.argv.slice(2);
if (!exe) {
  console.error('usage: join-bench.mjs VELMO_EXE [RUNS]');
  process.exit(2);
}
const RUNS = Number(runsArg ?? 5);
const PORT = 20000 + ((process.pid + 7919) % 20000);
const BASE = `http://127.0.0.1:${PORT}`;
const ADMIN_PW = randomBytes(15).toString('base64url');
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required'];

const tmp = mkdtempSync(join(tmpdir(), 'velmo-join-bench-'));
writeFileSync(join(tmp, 'velmo.ini'), '[rtc]\nlisten_announced_ips = 127.0.0.1\n', { mode: 0o600 });
const server = spawn(exe, ['-s', '-l', '127.0.0.1', '-p', String(PORT), '-d', join(tmp, 'data'), '-c', join(tmp, 'velmo.ini')], {
  cwd: tmp,
  env: { ...process.env, VELMO_ADMIN_PASSWORD: ADMIN_PW },
  stdio: ['ignore', 'pipe', 'pipe'],
});
const out = createWriteStream(join(tmp, 'velmo.log'));
server.stdout.pipe(out);
server.stderr.pipe(out);

async function listening() {
  const end = Date.now() + 30000;
  for (;;) {
    const ok = await new Promise((r) => {
      const s = connect(PORT, '127.0.0.1');
      s.once('connect', () => (s.destroy(), r(true)));
      s.once('error', () => (s.destroy(), r(false)));
    });
    if (ok) return;
    if (server.exitCode !== null || Date.now() > end) throw new Error('velmo did not start');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A second account for the joiner: the same user joining again would replace the host.
const USER = { name: 'joiner', password: randomBytes(12).toString('base64url') };
async function userCreate() {
  const login = await fetch(`${BASE}/login.html`, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ __username__: 'admin', __password__: ADMIN_PW }).toString(),
  });
  const cookie = login.headers.getSetCookie().find((c) => c.startsWith('sessionid='))?.split(';')[0];
  const res = await fetch(`${BASE}/admin/user/update`, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded', cookie: cookie ?? '' },
    body: new URLSearchParams({ name: USER.name, password: USER.password, perms: 'user' }).toString(),
  });
  if (res.status !== 200) throw new Error(`creating the joiner: ${res.status}`);
}

async function signIn(page, user = { name: 'admin', password: ADMIN_PW }) {
  await page.getByLabel('User name').fill(user.name);
  await page.getByLabel('Password', { exact: true }).fill(user.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

async function joinNow(page, name, action) {
  const pre = page.getByTestId('prejoin');
  await pre.getByLabel('Your name').fill(name);
  await pre.getByRole('button', { name: action }).click();
}

let browser;
let status = 0;
try {
  await listening();
  await userCreate();
  browser = await chromium.launch({ executablePath: process.env.VELMO_CHROMIUM ?? '/usr/bin/chromium', args: FLAGS, headless: true });
  // The host: in the room with camera and microphone throughout.
  const host = await (await browser.newContext()).newPage();
  await host.goto(`${BASE}/login.html`);
  await signIn(host);
  await host.getByLabel('Room name').fill('Bench');
  await host.getByRole('button', { name: 'Create room' }).click();
  await joinNow(host, 'Host', 'Create and join');
  await host.locator('[data-testid=call][data-phase=live]').waitFor({ timeout: 30000 });
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(host.url()).hash)[1];

  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const context = await browser.newContext();
    context.setDefaultTimeout(30000);
    const page = await context.newPage();
    const t0 = Date.now();
    await page.goto(`${BASE}/#ref=${ref}`);
    await signIn(page, USER);
    await page.getByTestId('linked-room').getByRole('button', { name: 'Join' }).click();
    await joinNow(page, `Guest ${i}`, 'Join now');
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-testid=tile-remote] video')].some((v) => v.getVideoPlaybackQuality().totalVideoFrames > 0),
      null,
      { polling: 10, timeout: 30000 },
    );
    const ms = Date.now() - t0;
    times.push(ms);
    console.log(`run ${i + 1}: ${ms} ms`);
    await page.getByRole('button', { name: 'Leave' }).click();
    await context.close();
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(`sign-in to first remote video frame: p50 ${sorted[Math.floor((sorted.length - 1) / 2)]} ms over ${RUNS} runs (min ${sorted[0]}, max ${sorted.at(-1)})`);
} catch (e) {
  status = 1;
  console.error(`join bench failed: ${e.stack ?? e}`);
  try {
    console.error(readFileSync(join(tmp, 'velmo.log'), 'utf8').slice(-4000));
  } catch {}
} finally {
  await browser?.close().catch(() => {});
  if (server.exitCode === null) {
    const done = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await done;
  }
  rmSync(tmp, { recursive: true, force: true });
}
process.exit(status);
