// Bandwidth of a meeting of six in Chromium: a 1280x720 moving picture as every camera, the
// grid, then one member's screen shared (the other cameras in the strip). For each phase, from
// each page's getStats over a measured window: what the member sends and receives as video,
// each remote member's rate, each tile's received width against its width on screen, and the
// server's egress (the sum of what the members' transports received), beside the goals.
//   node meeting-bench.mjs VELMO_EXE [MEMBERS]   (inside tests/e2e/run.sh's loopback-only namespace)
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, LOOPBACK_RTC, MEDIA_FLAGS, Velmo, joinCall, keepPeerConnections, mediaStats } from './lib.mjs';

const [exe, nArg] = process.argv.slice(2);
if (!exe) {
  console.error('usage: meeting-bench.mjs VELMO_EXE [MEMBERS]');
  process.exit(2);
}
const N = Number(nArg ?? 6);
const SETTLE_MS = Number(process.env.VELMO_BENCH_SETTLE_MS ?? 20000);
const MEASURE_MS = Number(process.env.VELMO_BENCH_MEASURE_MS ?? 10000);
const FFMPEG = process.env.VELMO_FFMPEG ?? '/usr/bin/ffmpeg';
const WAIT = 120000;
// The goals, in kbit/s.
const CAMERA_CAP = 1500;
const PER_REMOTE = 1500;
const EGRESS_OF_SIX = 15000;

const velmo = new Velmo(exe, LOOPBACK_RTC, { port: 20000 + ((process.pid + 4099) % 20000), prefix: 'velmo-meeting-bench-' });

// A moving 1280x720 test picture at 30 frames a second, looped by the fake camera.
function fakeCamera() {
  const y4m = join(velmo.dir, 'camera.y4m');
  const p = spawnSync(FFMPEG, ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=1280x720:r=30', '-t', '3', '-pix_fmt', 'yuv420p', y4m], { encoding: 'utf8' });
  if (p.status !== 0) throw new Error(`ffmpeg: ${p.stderr}`);
  return y4m;
}

// A screen share from a moving canvas (headless Chromium has no screen to pick).
function fakeScreen() {
  navigator.mediaDevices.getDisplayMedia = async () => {
    const c = document.createElement('canvas');
    c.width = 1920;
    c.height = 1080;
    const g = c.getContext('2d');
    let i = 0;
    window.setInterval(() => {
      g.fillStyle = '#203040';
      g.fillRect(0, 0, 1920, 1080);
      g.fillStyle = '#e0e0e0';
      for (let y = 0; y < 40; y++) g.fillRect(100, 40 + y * 25, 600 + ((y * 97 + i) % 1100), 12);
      i += 7;
    }, 100);
    const s = c.captureStream(10);
    window.__screens = [...(window.__screens ?? []), s.getVideoTracks()[0].id];
    return s;
  };
}

const kbps = (bytes, ms) => Math.round((bytes * 8) / ms);

// Rates of each page between two snapshots.
function rates(a, b) {
  const ms = b.t - a.t;
  const before = new Map(a.sent.map((s) => [s.ssrc, s.bytes]));
  const sent = b.sent.map((s) => ({ ...s, kbps: kbps(s.bytes - (before.get(s.ssrc) ?? s.bytes), ms) }));
  const inBefore = new Map(a.received.map((s) => [s.track, s.bytes]));
  const byTrack = new Map(b.received.map((s) => [s.track, kbps(s.bytes - (inBefore.get(s.track) ?? s.bytes), ms)]));
  const tiles = b.tiles.map((t) => ({ ...t, kbps: byTrack.get(t.track) ?? 0 }));
  return {
    out: sent.reduce((x, s) => x + s.kbps, 0),
    layers: sent.filter((s) => s.kbps > 10 && !s.screen),
    screen: sent.filter((s) => s.screen).reduce((x, s) => x + s.kbps, 0),
    in: [...byTrack.values()].reduce((x, v) => x + v, 0),
    transportIn: kbps(b.transportIn - a.transportIn, ms),
    tiles,
  };
}

async function measure(pages, phase) {
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const a = await Promise.all(pages.map(mediaStats));
  await new Promise((r) => setTimeout(r, MEASURE_MS));
  const b = await Promise.all(pages.map(mediaStats));
  const rs = a.map((x, i) => rates(x, b[i]));
  console.log(`-- ${phase}: ${N} members, rates over ${MEASURE_MS / 1000} s after ${SETTLE_MS / 1000} s`);
  let egress = 0;
  let worstRemote = 0;
  let worstRatio = 0;
  let over = 0;
  let tilesSeen = 0;
  let multiLayer = 0;
  let maxLayer = 0;
  rs.forEach((r, i) => {
    egress += r.transportIn;
    const cams = r.tiles.filter((t) => !t.screen);
    const camRemote = Math.max(0, ...cams.map((t) => t.kbps));
    worstRemote = Math.max(worstRemote, camRemote);
    const layers = r.layers.map((l) => `${l.rid || 'one'} ${l.width}px ${l.kbps}k`).join(', ');
    if (r.layers.length > 1) multiLayer++;
    maxLayer = Math.max(maxLayer, ...r.layers.map((l) => l.kbps));
    const limits = [...new Set(r.layers.map((l) => l.limit).filter((x) => x && x !== 'none'))];
    const screen = r.screen ? `, screen ${r.screen} kbit/s` : '';
    console.log(`member ${i + 1}: out ${r.out} kbit/s [camera ${layers}${screen}]${limits.length ? ` limited by ${limits.join('/')}` : ''}; in ${r.in} kbit/s, up to ${camRemote} kbit/s per remote camera`);
    const cells = r.tiles.map((t) => {
      tilesSeen++;
      const ratio = t.shown ? t.received / t.shown : 0;
      worstRatio = Math.max(worstRatio, ratio);
      if (ratio > 2) over++;
      return `${t.screen ? 'screen ' : ''}${t.shown}/${t.received}px ${t.kbps}k`;
    });
    console.log(`  tiles shown/received: ${cells.join(' | ')}`);
  });
  const mark = (ok) => (ok ? 'ok' : 'MISSED');
  const capGoal = multiLayer === rs.length || maxLayer <= CAMERA_CAP;
  console.log(`${phase}: cameras sent as several layers by ${multiLayer} of ${rs.length}, top layer ${maxLayer} kbit/s   goal: several layers or <= ${CAMERA_CAP} kbit/s  ${mark(capGoal)}`);
  if (phase === 'grid') console.log(`${phase}: per remote member up to ${worstRemote} kbit/s   goal: <= ${PER_REMOTE} kbit/s  ${mark(worstRemote <= PER_REMOTE)}`);
  console.log(`${phase}: tiles receiving more than twice their width: ${over} of ${tilesSeen} (worst ${worstRatio.toFixed(2)}x)   goal: none  ${mark(over === 0)}`);
  const egressGoal = N === 6 ? `   goal: < ${EGRESS_OF_SIX} kbit/s  ${mark(egress < EGRESS_OF_SIX)}` : '';
  console.log(`${phase}: server egress ${egress} kbit/s${egressGoal}`);
}

let browser;
let status = 0;
try {
  await velmo.start();
  const camera = fakeCamera();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [...BROWSER_FLAGS, ...MEDIA_FLAGS, `--use-file-for-fake-video-capture=${camera}`],
    headless: true,
    timeout: WAIT,
  });
  const pages = [];
  for (let i = 0; i < N; i++) {
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 }, deviceScaleFactor: 1 });
    context.setDefaultTimeout(WAIT);
    await context.addInitScript(keepPeerConnections);
    await context.addInitScript(fakeScreen);
    if (i === 0) await context.addCookies([{ name: 'sessionid', value: (await velmo.signIn('admin', velmo.adminPassword)).slice('sessionid='.length), url: velmo.base }]);
    pages.push(await context.newPage());
  }
  const [host] = pages;
  await host.goto(`${velmo.base}/`);
  await host.getByLabel('Room name').fill('Bandwidth');
  await host.getByRole('button', { name: 'Create room' }).click();
  await joinCall(host, 'Member 1', { action: 'Create and join', timeout: WAIT });
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(host.url()).hash)[1];
  for (let i = 1; i < N; i++) {
    const p = pages[i];
    await p.goto(`${velmo.base}/#ref=${ref}`);
    await p.getByRole('button', { name: 'Join as guest' }).click();
    await joinCall(p, `Member ${i + 1}`, { timeout: WAIT });
  }
  // Everybody sees everybody's video.
  for (const p of pages)
    await p.waitForFunction((n) => [...document.querySelectorAll('[data-testid=tile-remote] video')].filter((v) => v.videoWidth > 0).length >= n, N - 1, { timeout: WAIT });
  await measure(pages, 'grid');
  await host.getByRole('button', { name: 'Share screen' }).click();
  for (const p of pages.slice(1)) await p.locator('.tile--screen video').waitFor({ timeout: WAIT });
  await measure(pages, 'screen share');
} catch (e) {
  status = 1;
  console.error(`meeting bench failed: ${e.stack ?? e}`);
  console.error(velmo.logTail(4000));
} finally {
  await browser?.close().catch(() => {});
  await velmo.stop();
  velmo.cleanup();
}
process.exit(status);
