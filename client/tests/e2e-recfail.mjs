// A recording whose composition fails, as its host meets it, without reloading the page: the
// host records, stops and leaves; the lobby first says when the recording will be ready, then,
// once the composition failed for good, says so and why in the server's own words (not
// FFmpeg's). On a phone the failed entry of Recent rooms keeps its date and Remove on screen.
// The server's FFmpeg is a wrapper that records as FFmpeg does and fails every composition.
//   node e2e-recfail.mjs VELMO_EXE ARTIFACT_DIR
// Meant to run inside a loopback-only network namespace (tests/e2e/run.sh).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, LOOPBACK_RTC, MEDIA_FLAGS, Velmo, check, log, noScriptErrors, sessionId } from './lib.mjs';

const [exe, artifacts] = process.argv.slice(2);
if (!exe || !artifacts) {
  console.error('usage: e2e-recfail.mjs VELMO_EXE ARTIFACT_DIR');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });
const FFMPEG = process.env.VELMO_FFMPEG ?? '/usr/bin/ffmpeg';
const WAIT = 120000;

const velmo = new Velmo(exe, LOOPBACK_RTC, { port: 40000 + ((process.pid + 7919) % 20000), prefix: 'velmo-e2e-recfail-' });
const wrapper = join(velmo.dir, 'ffmpeg-failing-compositions');
writeFileSync(
  wrapper,
  `#!/bin/sh\ncase " $* " in *" -filter_complex_script "*) cat > /dev/null; for a; do out=$a; done; echo "$out: Simulated failure of the composer" >&2; exit 1;; esac\nexec ${FFMPEG} "$@"\n`,
  { mode: 0o755 },
);
velmo.config = `[room]\nidle_timeout_sec = 1\n[recording]\nffmpeg = ${wrapper}\n`;

function fakeMedia() {
  const y4m = join(velmo.dir, 'cam.y4m');
  const wav = join(velmo.dir, 'mic.wav');
  for (const args of [
    ['-f', 'lavfi', '-i', 'color=c=0x2860d0:s=640x360:r=15', '-t', '2', '-pix_fmt', 'yuv420p', y4m],
    ['-f', 'lavfi', '-i', 'sine=frequency=500:sample_rate=48000', '-t', '4', wav],
  ]) {
    const p = spawnSync(FFMPEG, ['-v', 'error', '-y', ...args], { encoding: 'utf8' });
    if (p.status !== 0) throw new Error(`ffmpeg: ${p.stderr}`);
  }
  return [`--use-file-for-fake-video-capture=${y4m}`, `--use-file-for-fake-audio-capture=${wav}`];
}

let browser = null;
let ok = false;
try {
  await velmo.start();
  log(`velmo listening on ${velmo.base}`);
  const sid = sessionId(await velmo.signIn('admin', velmo.adminPassword));
  browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_FLAGS, ...MEDIA_FLAGS, ...fakeMedia()], headless: true, timeout: WAIT });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(WAIT);
  await context.addCookies([{ name: 'sessionid', value: sid, url: velmo.base }]);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));

  await page.goto(`${velmo.base}/`);
  await page.getByLabel('Room name').fill('Doomed review');
  await page.getByRole('button', { name: 'Create room' }).click();
  const pre = page.getByTestId('prejoin');
  await pre.getByLabel('Your name').fill('Hana');
  await pre.getByRole('button', { name: 'Create and join' }).click();
  await page.locator('[data-testid=call][data-phase=live]').waitFor();
  await page.getByRole('button', { name: 'Start recording' }).click();
  await page.locator('.rec-badge').getByText('Recording').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid=tile-self] video')?.currentTime > 3);
  await page.waitForTimeout(3000);
  await page.getByRole('button', { name: 'Stop recording' }).click();
  await page.locator('.rec-badge').waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Leave' }).click();
  await page.getByTestId('recording-later').waitFor();
  log('left; the lobby says the recording will be ready later');

  // The same page, not reloaded: the failure and its reason, in place of the promise.
  const failed = page.getByTestId('recording-failed');
  await failed.waitFor({ timeout: WAIT });
  const text = await failed.innerText();
  log(`shown: ${text}`);
  check(text.includes('The recording of Doomed review could not be put together'), `the room named, got ${text}`);
  check(text.includes('The composer could not put the recording together'), `the reason shown, got ${text}`);
  check(!/Simulated|output\.webm|\//.test(text), `neither FFmpeg's words nor a path, got ${text}`);
  check((await page.getByTestId('recording-later').count()) === 0, 'the promise of a recording is gone');
  check((await page.getByTestId('recording-ready').count()) === 0, 'no recording offered');
  await page.screenshot({ path: join(artifacts, 'recording-failed.png') });
  noScriptErrors(page);

  // Recent rooms on a phone: the failed entry wraps; the page is no wider than the screen and
  // the date and Remove stay on it.
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 1 });
  phone.setDefaultTimeout(WAIT);
  await phone.addCookies([{ name: 'sessionid', value: sid, url: velmo.base }]);
  const p2 = await phone.newPage();
  p2.errors = [];
  p2.on('pageerror', (e) => p2.errors.push(String(e)));
  await p2.goto(`${velmo.base}/`);
  const entry = p2.getByTestId('history').locator('li', { hasText: 'Doomed review' });
  await entry.getByTestId('history-recording').getByText('The recording failed').waitFor();
  const shown = await entry.getByTestId('history-recording').innerText();
  check(shown.includes('The composer could not put the recording together') && !shown.includes('Simulated'), `Recent rooms tells it in the server's words, got ${shown}`);
  const width = await p2.evaluate(() => document.documentElement.scrollWidth);
  check(width <= 390, `the page fits the phone, ${width} px wide`);
  for (const [what, loc] of [['date', entry.locator('.history__end > .muted').last()], ['Remove', entry.getByRole('button', { name: /Remove/ })]]) {
    const box = await loc.boundingBox();
    check(box && box.x >= 0 && box.x + box.width <= 390, `${what} on screen, got ${JSON.stringify(box)}`);
  }
  await p2.screenshot({ path: join(artifacts, 'recent-rooms-390.png'), fullPage: true });
  noScriptErrors(p2);
  ok = true;
  log('ok   a failed composition is shown to its host at once, with its reason');
} catch (e) {
  log(`FAIL ${e.stack ?? e}`);
  for (const ctx of browser?.contexts() ?? [])
    for (const p of ctx.pages()) await p.screenshot({ path: join(artifacts, 'recording-failed-fail.png') }).catch(() => {});
  process.stdout.write(`---- velmo log\n${velmo.logTail(6000)}\n`);
} finally {
  await browser?.close().catch(() => {});
  await velmo.stop();
  velmo.cleanup();
}
console.log(`${ok ? 1 : 0} passed, ${ok ? 0 : 1} failed`);
process.exit(ok ? 0 : 1);
