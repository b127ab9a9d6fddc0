// What the browser tests add to the end-to-end harness (tests/e2e/lib/velmo.mjs, whose server,
// log and checks they use through here): Chromium, its flags, a check of a page's script
// errors and the join from the prejoin screen.
import { fileURLToPath } from 'node:url';
import { check } from '../../tests/e2e/lib/velmo.mjs';

export { LOOPBACK_RTC, QUICK_CLOSE, Velmo, check, log, sessionId } from '../../tests/e2e/lib/velmo.mjs';

// Chromium through a wrapper that lowers its priority below the server's.
export const CHROMIUM = process.env.VELMO_CHROMIUM ?? fileURLToPath(new URL('./chromium-nice.sh', import.meta.url));
export const BROWSER_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Chromium still looks up its update service with the flags above; the tests' pages name
  // only addresses, so no name is looked up at all.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];
// Calls: a synthetic camera and microphone, no permission prompts, media over loopback.
export const MEDIA_FLAGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--allow-loopback-in-peer-connection',
  '--autoplay-policy=no-user-gesture-required',
];

// For pages that collect their script errors in page.errors.
export function noScriptErrors(page) {
  check(page.errors.length === 0, `no script errors, got ${page.errors.join('; ')}`);
}

// Joins from the prejoin screen (its button named action; microphone and camera on unless
// said) and waits until the call is live.
export async function joinCall(page, memberName, { action = 'Join now', mic = true, cam = true, timeout } = {}) {
  const pre = page.getByTestId('prejoin');
  await pre.waitFor();
  await pre.getByLabel('Your name').fill(memberName);
  if (!mic) await pre.getByLabel('Microphone', { exact: true }).uncheck();
  if (!cam) await pre.getByLabel('Camera', { exact: true }).uncheck();
  await pre.getByRole('button', { name: action }).click();
  await page.locator('[data-testid=call][data-phase=live]').waitFor(timeout ? { timeout } : undefined);
}
