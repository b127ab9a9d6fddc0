// What the browser tests add to the end-to-end harness (tests/e2e/lib/velmo.mjs, whose server,
// log and checks they use through here): Chromium, its flags and a check of a page's script
// errors.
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
