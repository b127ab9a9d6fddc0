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

// An init script that keeps the page's peer connections in window.__pcs, for getStats.
export function keepPeerConnections() {
  window.__pcs = [];
  const Orig = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...a) {
    const pc = new Orig(...a);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Orig.prototype;
}

// From the getStats of a page's peer connections (see keepPeerConnections): the video streams
// it sends (rid, width, bytes; screen when their track's id is in window.__screens), those it receives (track id, width, bytes), the bytes of the
// audio it receives and of its transports; and its remote tiles (member, width on screen in
// device pixels, width of the video received, track id).
export function mediaStats(page) {
  return page.evaluate(async () => {
    const out = { t: performance.now(), sent: [], received: [], audioIn: 0, transportIn: 0, tiles: [] };
    for (const pc of window.__pcs ?? []) {
      if (pc.connectionState === 'closed') continue;
      const stats = await pc.getStats();
      for (const s of stats.values()) {
        if (s.type === 'outbound-rtp' && s.kind === 'video') {
          const track = stats.get(s.mediaSourceId)?.trackIdentifier ?? '';
          const screen = (window.__screens ?? []).includes(track);
          out.sent.push({ ssrc: s.ssrc, rid: s.rid ?? '', width: s.frameWidth ?? 0, bytes: s.bytesSent, limit: s.qualityLimitationReason ?? '', screen });
        }
        else if (s.type === 'inbound-rtp' && s.kind === 'video') out.received.push({ track: s.trackIdentifier, width: s.frameWidth ?? 0, bytes: s.bytesReceived });
        else if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audioIn += s.bytesReceived;
        else if (s.type === 'transport') out.transportIn += s.bytesReceived ?? 0;
      }
    }
    const dpr = window.devicePixelRatio || 1;
    for (const fig of document.querySelectorAll('[data-testid=tile-remote]')) {
      const v = fig.querySelector('video');
      out.tiles.push({
        member: fig.getAttribute('data-member') ?? '',
        name: fig.querySelector('.tile__name')?.firstChild?.textContent ?? '',
        screen: fig.classList.contains('tile--screen'),
        shown: Math.round(fig.getBoundingClientRect().width * dpr),
        received: v?.videoWidth ?? 0,
        track: v?.srcObject?.getVideoTracks?.()[0]?.id ?? '',
      });
    }
    return out;
  });
}
