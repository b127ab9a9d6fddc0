// Join time of the web client: from opening a room link signed out, through the sign-in page
// and the check before joining, to the first frame of the other member's video on screen.
//   node join-bench.mjs VELMO_EXE [RUNS]   (inside tests/e2e/run.sh's loopback-only namespace)
// Prints each run and the median.
import { randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, LOOPBACK_RTC, MEDIA_FLAGS, Velmo } from './lib.mjs';

const [exe, runsArg] = process.argv.slice(2);
if (!exe) {
  console.error('usage: join-bench.mjs VELMO_EXE [RUNS]');
  process.exit(2);
}
const RUNS = Number(runsArg ?? 5);
const velmo = new Velmo(exe, LOOPBACK_RTC, { port: 20000 + ((process.pid + 7919) % 20000), prefix: 'velmo-join-bench-' });
const BASE = velmo.base;
const ADMIN_PW = velmo.adminPassword;

// A second account for the joiner: the same user joining again would replace the host.
const USER = { name: 'joiner', password: randomBytes(12).toString('base64url') };
async function userCreate() {
  await velmo.userCreate(await velmo.signIn('admin', ADMIN_PW), USER.name, USER.password);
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
  await velmo.start();
  await userCreate();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_FLAGS, ...MEDIA_FLAGS], headless: true });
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
  console.error(velmo.logTail(4000));
} finally {
  await browser?.close().catch(() => {});
  await velmo.stop();
  velmo.cleanup();
}
process.exit(status);
