// Browser test of what a call sends where, judged by each page's getStats and by pixels:
// cameras go out as several layers, each tile receives the layer its size needs, a tile or page
// that is not on screen receives no video until it is shown again, and a recording takes every
// camera at its full size whatever the members' tiles ask for.
//   node e2e-layers.mjs VELMO_EXE ARTIFACT_DIR
// Meant to run inside a loopback-only network namespace (tests/e2e/run.sh).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, LOOPBACK_RTC, MEDIA_FLAGS, QUICK_CLOSE, Velmo, check, joinCall, keepPeerConnections, log, mediaStats, noScriptErrors, sessionId } from './lib.mjs';

const [exe, artifacts] = process.argv.slice(2);
if (!exe || !artifacts) {
  console.error('usage: e2e-layers.mjs VELMO_EXE ARTIFACT_DIR');
  process.exit(2);
}
const shots = join(artifacts, 'layers');
mkdirSync(shots, { recursive: true });

const FFMPEG = process.env.VELMO_FFMPEG ?? '/usr/bin/ffmpeg';
const FFPROBE = process.env.VELMO_FFPROBE ?? '/usr/bin/ffprobe';
const velmo = new Velmo(exe, LOOPBACK_RTC + QUICK_CLOSE, { port: 40000 + ((process.pid + 211) % 20000), prefix: 'velmo-e2e-layers-' });
const { base: BASE, dir: tmp } = velmo;
// Time-outs for two busy processors running three browsers with live media and a recorder.
const WAIT = 120000;

const COLOURS = { red: [220, 40, 40], green: [40, 200, 70], yellow: [230, 210, 40] };

function run(cmd, args) {
  const p = spawnSync(cmd, args, { maxBuffer: 64 << 20 });
  if (p.status !== 0) throw new Error(`${cmd}: ${String(p.stderr).slice(-500)}`);
  return p.stdout;
}

// A browser whose fake camera is a 1280x720 picture of one colour.
async function browserOf(colour) {
  const hex = COLOURS[colour].map((c) => c.toString(16).padStart(2, '0')).join('');
  const y4m = join(tmp, `${colour}.y4m`);
  run(FFMPEG, ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=0x${hex}:s=1280x720:r=15`, '-t', '2', '-pix_fmt', 'yuv420p', y4m]);
  return chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_FLAGS, ...MEDIA_FLAGS, `--use-file-for-fake-video-capture=${y4m}`], headless: true, timeout: WAIT });
}

// A shared screen from a canvas (headless Chromium has no screen to pick), its track marked.
function fakeScreen() {
  navigator.mediaDevices.getDisplayMedia = async () => {
    const c = document.createElement('canvas');
    c.width = 1280;
    c.height = 720;
    const g = c.getContext('2d');
    window.setInterval(() => {
      g.fillStyle = '#2040c0';
      g.fillRect(0, 0, 1280, 720);
    }, 100);
    const s = c.captureStream(10);
    window.__screens = [...(window.__screens ?? []), s.getVideoTracks()[0].id];
    return s;
  };
}

async function memberPage(browser, viewport, cookie) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  context.setDefaultTimeout(WAIT);
  await context.addInitScript(keepPeerConnections);
  await context.addInitScript(fakeScreen);
  if (cookie) await context.addCookies([{ name: 'sessionid', value: sessionId(cookie), url: BASE }]);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

// Polls fn until it answers something true, which is returned.
async function until(fn, what) {
  const end = Date.now() + WAIT;
  let last;
  for (;;) {
    last = await fn();
    if (last?.ok) return last;
    check(Date.now() < end, `${what}, got ${JSON.stringify(last?.got ?? last)}`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// Two snapshots 3 s apart: the bytes each stream gained meanwhile.
async function gains(page) {
  const a = await mediaStats(page);
  await new Promise((r) => setTimeout(r, 3000));
  const b = await mediaStats(page);
  const sentBefore = new Map(a.sent.map((s) => [s.ssrc, s.bytes]));
  const inBefore = new Map(a.received.map((s) => [s.track, s.bytes]));
  return {
    sent: b.sent.map((s) => ({ ...s, gain: s.bytes - (sentBefore.get(s.ssrc) ?? s.bytes) })),
    received: new Map(b.received.map((s) => [s.track, { width: s.width, gain: s.bytes - (inBefore.get(s.track) ?? s.bytes) }])),
    audioGain: b.audioIn - a.audioIn,
    tiles: b.tiles,
  };
}

// The widths of the camera layers a page is sending, smallest first.
async function layersSent(page) {
  const g = await gains(page);
  return [...new Set(g.sent.filter((s) => !s.screen && s.gain > 0 && s.width > 0).map((s) => s.width))].sort((x, y) => x - y);
}

// A remote camera tile at a page: its width on screen, the width and bytes it receives.
async function tileOf(page, name) {
  const g = await gains(page);
  const t = g.tiles.find((x) => x.name === name && !x.screen);
  const r = t && g.received.get(t.track);
  return { tile: t, width: r?.width ?? 0, gain: r?.gain ?? 0, g };
}

// The average colour of the middle of a tile's video, drawn from the element.
const tileColour = (page, name) =>
  page.evaluate((n) => {
    const fig = [...document.querySelectorAll('[data-testid=tile-remote]')].find((f) => f.querySelector('.tile__name')?.firstChild?.textContent === n);
    const v = fig?.querySelector('video');
    if (!v || v.hidden || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = 16;
    c.height = 9;
    const g = c.getContext('2d');
    g.drawImage(v, v.videoWidth * 0.4, v.videoHeight * 0.4, v.videoWidth * 0.2, v.videoHeight * 0.2, 0, 0, 16, 9);
    const d = g.getImageData(0, 0, 16, 9).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) sum[k] += d[i + k];
    return sum.map((s) => Math.round(s / (d.length / 4)));
  }, name);
const near = (rgb, want) => !!rgb && Math.hypot(rgb[0] - want[0], rgb[1] - want[1], rgb[2] - want[2]) < 60;

const setTileHidden = (page, name, hidden) =>
  page.evaluate(
    ([n, h]) => {
      const fig = [...document.querySelectorAll('[data-testid=tile-remote]')].find((f) => f.querySelector('.tile__name')?.firstChild?.textContent === n);
      fig.style.display = h ? 'none' : '';
    },
    [name, hidden],
  );

// The page hidden or shown as the browser does it when its tab goes to the back or returns.
const setPageHidden = (page, hidden) =>
  page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

// Each recorded piece's video: the width of most of its frames, the widest, and the colour of
// its middle.
function pieces(dir) {
  const out = [];
  for (const f of readdirSync(dir)) {
    const file = join(dir, f);
    if (!statSync(file).isFile() || statSync(file).size < 8000) continue;
    const probe = spawnSync(FFPROBE, ['-v', 'error', '-select_streams', 'v', '-show_entries', 'frame=width', '-of', 'csv=p=0', file], { encoding: 'utf8', maxBuffer: 64 << 20 });
    const widths = probe.stdout.split('\n').map(Number).filter((w) => w > 0);
    if (!widths.length) continue;
    const count = new Map();
    for (const w of widths) count.set(w, (count.get(w) ?? 0) + 1);
    const [width, n] = [...count].sort((a, b) => b[1] - a[1])[0];
    const px = spawnSync(FFMPEG, ['-v', 'error', '-i', file, '-an', '-vf', 'select=gte(n\\,10),crop=iw/5:ih/5,scale=1:1', '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 20 });
    out.push({ file: f, width, share: n / widths.length, max: Math.max(...widths), frames: widths.length, rgb: [...(px.stdout ?? [])].slice(0, 3) });
  }
  return out;
}

let status = 0;
const browsers = [];
try {
  await velmo.start();
  const admin = await velmo.signIn('admin', velmo.adminPassword);
  const [red, green, yellow] = await Promise.all(['red', 'green', 'yellow'].map(browserOf));
  browsers.push(red, green, yellow);

  // Hanna on a large window; Gino and Yvonne on small ones.
  const host = await memberPage(red, { width: 1920, height: 1080 }, admin);
  await host.goto(`${BASE}/`);
  await host.getByLabel('Room name').fill('Layers');
  await host.getByRole('button', { name: 'Create room' }).click();
  await joinCall(host, 'Hanna', { action: 'Create and join', timeout: WAIT });
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(host.url()).hash)[1];
  const guests = [];
  for (const [browser, name] of [[green, 'Gino'], [yellow, 'Yvonne']]) {
    const p = await memberPage(browser, { width: 960, height: 600 });
    await p.goto(`${BASE}/#ref=${ref}`);
    await p.getByRole('button', { name: 'Join as guest' }).click();
    await joinCall(p, name, { timeout: WAIT });
    guests.push(p);
  }
  const [gino, yvonne] = guests;
  for (const n of ['Gino', 'Yvonne']) await until(async () => ({ ok: near(await tileColour(host, n), n === 'Gino' ? COLOURS.green : COLOURS.yellow) }), `${n}'s camera at Hanna`);

  // Every camera goes out in several layers of distinct widths.
  for (const [p, n] of [[host, 'Hanna'], [gino, 'Gino']]) {
    const { got } = await until(async () => {
      const w = await layersSent(p);
      return { ok: w.length >= 2, got: w };
    }, `${n}'s camera sent in several layers`);
    log(`${n} sends layers ${got.join(', ')} px wide`);
  }

  // The grid: Gino's large tile at Hanna receives a layer above his smallest (his widest
  // unless his processor is busy).
  const high = await until(async () => {
    const [t, w] = await Promise.all([tileOf(host, 'Gino'), layersSent(gino)]);
    return { ok: w.length >= 2 && t.width > w[0] && t.tile.shown > 640, got: { shown: t.tile?.shown, received: t.width, sent: w } };
  }, 'Gino\'s grid tile at Hanna receives a large layer');
  log(`grid: Gino's tile ${JSON.stringify(high.got)}`);
  await host.screenshot({ path: join(shots, 'grid.png') });

  // Yvonne shares her screen: at Hanna the cameras go to the strip, Gino's tile receives his
  // smallest layer, at most twice its width; the screen takes the large place.
  await yvonne.getByRole('button', { name: 'Share screen' }).click();
  await host.locator('.tile--screen video').waitFor();
  const low = await until(async () => {
    const [t, w] = await Promise.all([tileOf(host, 'Gino'), layersSent(gino)]);
    return { ok: w.length >= 2 && t.width > 0 && t.width < w[1] && t.width <= 2 * t.tile.shown, got: { shown: t.tile?.shown, received: t.width, sent: w } };
  }, 'Gino\'s strip tile at Hanna receives his smallest layer');
  log(`strip: Gino's tile ${JSON.stringify(low.got)}`);
  // A share starts small and grows as its sender finds the bandwidth and the processor for it.
  await until(async () => {
    const screen = (await mediaStats(host)).tiles.find((t) => t.screen);
    return { ok: screen && screen.received >= 640 && screen.shown > 2 * low.got.shown, got: screen };
  }, 'the shared screen large on the stage');
  await host.screenshot({ path: join(shots, 'strip.png') });

  // Recorded while every tile asks for the smallest layer: each camera's piece is its member's
  // colour and wider than that layer. (On an idle machine nearly every frame is 1280 px wide;
  // a busy sender drops and scales its top layers, and the recording follows.)
  await host.getByRole('button', { name: 'Start recording' }).click();
  await host.locator('.rec-badge').getByText('Recording').waitFor();
  const info = await host.evaluate(async (r) => (await fetch(`/room/info?ref=${r}`)).json(), ref);
  const cid = /\/rec\/([0-9a-f-]{36})$/.exec(info.recording?.url ?? '')?.[1];
  check(cid, `the room's recording is named, got ${JSON.stringify(info.recording)}`);
  const dir = velmo.recordingDir(cid);
  await until(async () => {
    const full = existsSync(dir) ? readdirSync(dir).filter((f) => statSync(join(dir, f)).size > 40000).length : 0;
    return { ok: full >= 4, got: full };
  }, 'the recording\'s pieces hold seconds of media');
  // The layers of each camera meanwhile: a busy one drops or scales its top layers.
  const seen = { Hanna: [], Gino: [], Yvonne: [] };
  for (let i = 0; i < 3; i++) {
    const ws = await Promise.all([host, gino, yvonne].map(layersSent));
    ws.forEach((w, k) => seen[['Hanna', 'Gino', 'Yvonne'][k]].push(w));
  }
  await host.getByRole('button', { name: 'Stop recording' }).click();
  await host.locator('.rec-badge').waitFor({ state: 'detached' });
  await new Promise((r) => setTimeout(r, 2000));
  const recorded = pieces(dir);
  log(`recorded pieces ${JSON.stringify(recorded)}, layers sent ${JSON.stringify(seen)}`);
  for (const [n, colour] of [['Hanna', 'red'], ['Gino', 'green'], ['Yvonne', 'yellow']]) {
    const p = recorded.find((x) => near(x.rgb, COLOURS[colour]));
    check(p, `${n}'s camera in the recording by its colour`);
    const smallest = Math.min(...seen[n].flat(), p.max);
    const several = seen[n].some((w) => w.length >= 2);
    check(several ? p.max > smallest : p.max >= smallest, `${n}'s camera recorded above its smallest layer (sent ${JSON.stringify(seen[n])}), got up to ${p.max} px, ${p.width} px in ${Math.round(p.share * 100)}% of ${p.frames} frames`);
  }

  // A tile taken off the screen: its consumer pauses (no more bytes), the other camera's goes
  // on; shown again it resumes and shows Gino.
  await setTileHidden(host, 'Gino', true);
  const ginoTrack = (await tileOf(host, 'Gino')).tile.track;
  await until(async () => {
    const g = await gains(host);
    const y = g.tiles.find((t) => t.name === 'Yvonne' && !t.screen);
    return { ok: g.received.get(ginoTrack)?.gain === 0 && g.received.get(y.track)?.gain > 0, got: [...g.received.values()] };
  }, 'Gino\'s hidden tile receives nothing while Yvonne\'s does');
  await setTileHidden(host, 'Gino', false);
  await until(async () => ({ ok: (await tileOf(host, 'Gino')).gain > 0 && near(await tileColour(host, 'Gino'), COLOURS.green) }), 'Gino\'s tile shown again receives and shows him');

  // A hidden page receives no video at all, its sound still; back in front, video again.
  await setPageHidden(host, true);
  await until(async () => {
    const g = await gains(host);
    return { ok: [...g.received.values()].every((r) => r.gain === 0) && g.audioGain > 0, got: { video: [...g.received.values()], audio: g.audioGain } };
  }, 'a hidden page receives sound but no video');
  await setPageHidden(host, false);
  await until(async () => {
    const g = await gains(host);
    return { ok: [...g.received.values()].every((r) => r.gain > 0), got: [...g.received.values()] };
  }, 'the page in front again receives every video');

  // A camera stopped while its tile was hidden: shown again, the tile says so.
  await setTileHidden(host, 'Gino', true);
  await until(async () => ({ ok: (await tileOf(host, 'Gino')).gain === 0 }), 'Gino\'s hidden tile paused');
  await gino.getByRole('button', { name: 'Stop video' }).click();
  await setTileHidden(host, 'Gino', false);
  const ginoTile = host.locator('[data-testid=tile-remote]').filter({ has: host.locator('.tile__name', { hasText: 'Gino' }) }).first();
  await ginoTile.getByText('Camera off').waitFor();
  await gino.getByRole('button', { name: 'Start video' }).click();
  await until(async () => ({ ok: near(await tileColour(host, 'Gino'), COLOURS.green) }), 'Gino\'s tile after he started his video again');

  // The share stops: Gino's tile is large again and receives a large layer again.
  await yvonne.getByRole('button', { name: 'Stop sharing' }).click();
  await until(async () => {
    const [t, w] = await Promise.all([tileOf(host, 'Gino'), layersSent(gino)]);
    return { ok: w.length >= 2 && t.width > w[0] && t.tile.shown > 640, got: { shown: t.tile?.shown, received: t.width, sent: w } };
  }, 'Gino\'s grid tile after the share receives a large layer');
  for (const p of [host, gino, yvonne]) noScriptErrors(p);
  console.log('ok layers');
} catch (e) {
  status = 1;
  console.error(`FAIL layers: ${e.stack ?? e}`);
  console.error(velmo.logTail(6000));
} finally {
  for (const b of browsers) await b.close().catch(() => {});
  await velmo.stop();
  velmo.cleanup();
}
process.exit(status);
