// A join the media workers' memory cannot hold, as the member meets it: the server is told the
// machine gives its workers 46 MiB ([worker] memory_limit_mb, no reserve), a worker and not a
// single video consumer. The host's call goes live with its camera; a member who opens the
// room's link and joins is told why on the join screen, and the host's call goes on.
//   node e2e-memory.mjs VELMO_EXE ARTIFACT_DIR
// Meant to run inside a loopback-only network namespace (tests/e2e/run.sh).
import { randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, LOOPBACK_RTC, MEDIA_FLAGS, Velmo, check, joinCall, log, noScriptErrors, sessionId } from './lib.mjs';

const [exe, artifacts] = process.argv.slice(2);
if (!exe || !artifacts) {
  console.error('usage: e2e-memory.mjs VELMO_EXE ARTIFACT_DIR');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });
const WAIT = 120000;
const velmo = new Velmo(exe, `${LOOPBACK_RTC}[worker]\nmax_workers = 1\nmemory_limit_mb = 46\nmemory_reserve_mb = 0\n`,
  { port: 40000 + ((process.pid + 4421) % 20000), prefix: 'velmo-e2e-memory-' });

let browser = null;
let ok = false;
try {
  await velmo.start();
  const adminCookie = await velmo.signIn('admin', velmo.adminPassword);
  const password = randomBytes(12).toString('base64url');
  const member = sessionId(await velmo.userCreate(adminCookie, 'mira', password));
  browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_FLAGS, ...MEDIA_FLAGS], headless: true, timeout: WAIT });
  const pageOf = async (sid) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(WAIT);
    await context.addCookies([{ name: 'sessionid', value: sid, url: velmo.base }]);
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    return page;
  };
  const host = await pageOf(sessionId(adminCookie));
  await host.goto(`${velmo.base}/`);
  await host.getByLabel('Room name').fill('Full house');
  await host.getByRole('button', { name: 'Create room' }).click();
  await joinCall(host, 'Hana', { action: 'Create and join', timeout: WAIT });
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(host.url()).hash)?.[1];
  check(ref, `the address names the room, at ${host.url()}`);
  // The host's camera is a video producer before anyone joins.
  await host.waitForFunction(() => document.querySelector('[data-testid=tile-self] video')?.currentTime > 1);

  const late = await pageOf(member);
  await late.goto(`${velmo.base}/#ref=${ref}`);
  await late.getByTestId('linked-room').getByRole('button', { name: 'Join' }).click();
  const pre = late.getByTestId('prejoin');
  await pre.getByLabel('Your name').fill('Mira');
  await pre.getByRole('button', { name: 'Join now' }).click();
  await pre.getByText('The server has no memory left for more video in this room').waitFor();
  check((await late.locator('[data-testid=call][data-phase=live]').count()) === 0, 'the member is not in the call');
  await late.screenshot({ path: join(artifacts, 'memory-full.png') });
  check((await host.locator('[data-testid=call][data-phase=live]').count()) === 1, "the host's call goes on");
  check(velmo.log().includes('Refused a join: the media workers would need'), 'the log says why');
  noScriptErrors(host);
  noScriptErrors(late);
  ok = true;
  log('ok   a join past the workers\' memory is refused with its reason, the room goes on');
} catch (e) {
  log(`FAIL ${e.stack ?? e}`);
  for (const ctx of browser?.contexts() ?? [])
    for (const [i, p] of ctx.pages().entries()) await p.screenshot({ path: join(artifacts, `memory-fail-${i}.png`) }).catch(() => {});
  process.stdout.write(`---- velmo log\n${velmo.logTail(6000)}\n`);
} finally {
  await browser?.close().catch(() => {});
  await velmo.stop();
  velmo.cleanup();
}
console.log(`${ok ? 1 : 0} passed, ${ok ? 0 : 1} failed`);
process.exit(ok ? 0 : 1);
