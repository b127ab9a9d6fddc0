// Browser tests of the call as a person meets it, judged by what is on screen: the pixels of
// tiles (fake cameras of distinct colours), the texts shown, the tiles and sound elements one
// can count, and screenshots of the stage at several sizes.
//   node e2e-call.mjs VELMO_EXE ARTIFACT_DIR
// Meant to run inside a loopback-only network namespace (tests/e2e/run.sh).
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, LOOPBACK_RTC, MEDIA_FLAGS, QUICK_CLOSE, Velmo, check, joinCall, log, noScriptErrors, sessionId } from './lib.mjs';

const [exe, artifacts] = process.argv.slice(2);
if (!exe || !artifacts) {
  console.error('usage: e2e-call.mjs VELMO_EXE ARTIFACT_DIR');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });
const shots = join(artifacts, 'call');
mkdirSync(shots, { recursive: true });

const FFMPEG = process.env.VELMO_FFMPEG ?? '/usr/bin/ffmpeg';
// Empty rooms close a second after the last member left.
const velmo = new Velmo(exe, LOOPBACK_RTC + QUICK_CLOSE, { port: 40000 + (process.pid % 20000), prefix: 'velmo-e2e-call-' });
const { base: BASE, dir: tmp } = velmo;
// Time-outs for two busy processors running up to seven browsers: there a step can take tens
// of seconds (a browser stalled, a media worker starting), and a time-out only ends a hung case.
const WAIT = 120000;

// ---- fake cameras of distinct colours, each with its own tone ----

const COLOURS = { red: [220, 40, 40], green: [40, 200, 70], yellow: [230, 210, 40] };
const TONES = { red: 440, green: 660, yellow: 880 };

function fakeMedia(name, fps) {
  const [r, g, b] = COLOURS[name];
  const hex = ((r << 16) | (g << 8) | b).toString(16).padStart(6, '0');
  const y4m = join(tmp, `${name}-${fps}.y4m`);
  const wav = join(tmp, `${name}.wav`);
  const run = (args) => {
    const p = spawnSync(FFMPEG, ['-v', 'error', '-y', ...args], { encoding: 'utf8' });
    if (p.status !== 0) throw new Error(`ffmpeg: ${p.stderr}`);
  };
  run(['-f', 'lavfi', '-i', `color=c=0x${hex}:s=640x360:r=${fps}`, '-t', '2', '-pix_fmt', 'yuv420p', y4m]);
  run(['-f', 'lavfi', '-i', `sine=frequency=${TONES[name]}:sample_rate=48000`, '-t', '4', wav]);
  return [`--use-file-for-fake-video-capture=${y4m}`, `--use-file-for-fake-audio-capture=${wav}`];
}

const browsers = {};
async function browserOf(colour, fps) {
  browsers[`${colour}@${fps}`] ??= await chromium.launch({
    executablePath: CHROMIUM,
    args: [...BROWSER_FLAGS, ...MEDIA_FLAGS, ...fakeMedia(colour, fps)],
    headless: true,
    timeout: WAIT,
  });
  return browsers[`${colour}@${fps}`];
}

// ---- pixels of what is on screen ----

// The element's screenshot as a grid of w x h RGB cells (each the average of its area).
async function cells(locator, w = 16, h = 9) {
  const png = await locator.screenshot({ animations: 'disabled' });
  const p = spawnSync(FFMPEG, ['-v', 'error', '-i', 'pipe:0', '-vf', `scale=${w}:${h}:flags=area`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'], { input: png });
  if (p.status !== 0) throw new Error(`ffmpeg: ${p.stderr}`);
  const out = [];
  for (let i = 0; i + 2 < p.stdout.length; i += 3) out.push([p.stdout[i], p.stdout[i + 1], p.stdout[i + 2]]);
  return out;
}

const near = (a, b, tol = 60) => Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]) <= tol * 1.5;

// The share of the tile's cells showing a colour.
async function share(locator, colour) {
  const c = await cells(locator);
  return c.filter((x) => near(x, COLOURS[colour])).length / c.length;
}

// Waits until the tile shows mostly the colour (or, with want false, hardly any of it).
async function waitColour(locator, colour, want = true, what = '', min = 0.6) {
  const end = Date.now() + WAIT;
  for (;;) {
    const s = await share(locator, colour).catch(() => -1);
    if (want ? s >= min : s >= 0 && s <= 0.05) return s;
    check(Date.now() < end, `${what || 'the tile'} ${want ? 'shows' : 'no longer shows'} ${colour}, share ${s}`);
    await locator.page().waitForTimeout(250);
  }
}

// What a person sees at the middle of an element: the topmost element there.
function topAtCentre(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top ? `${top.tagName.toLowerCase()}.${[...top.classList].join('.')}` : '';
  });
}

// ---- pages, members, calls ----

const users = {};
let adminCookie = '';

// A new session id of the user name, who is made on first use.
async function user(name) {
  if (!users[name]) {
    const password = randomBytes(12).toString('base64url');
    const cookie = await velmo.userCreate(adminCookie, name, password);
    users[name] = password;
    return sessionId(cookie);
  }
  return sessionId(await velmo.signIn(name, users[name]));
}

// Every camera and microphone track the page opened, so a test can see whether it was let go.
function captureTracks() {
  window.__tracks = [];
  const md = navigator.mediaDevices;
  const gum = md.getUserMedia.bind(md);
  md.getUserMedia = async (c) => {
    const s = await gum(c);
    window.__tracks.push(...s.getTracks());
    return s;
  };
  // A shared screen: a yellow-and-blue canvas (headless Chromium has no screen to pick).
  md.getDisplayMedia = async () => {
    const c = document.createElement('canvas');
    c.width = 1280;
    c.height = 720;
    const g = c.getContext('2d');
    const draw = () => {
      g.fillStyle = '#2040c0';
      g.fillRect(0, 0, 1280, 720);
      g.fillStyle = '#e6d228';
      g.fillRect(80, 80, 1120, 560);
    };
    draw();
    const t = window.setInterval(draw, 100);
    const s = c.captureStream(10);
    s.getVideoTracks()[0].addEventListener('ended', () => window.clearInterval(t));
    return s;
  };
}

// A signed-in page of a browser with the given camera colour; user null signs in nobody.
async function memberPage(colour, userName, viewport = { width: 1280, height: 800 }, fps = 15) {
  const browser = await browserOf(colour, fps);
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  context.setDefaultTimeout(WAIT);
  await context.addInitScript(captureTracks);
  if (userName) await context.addCookies([{ name: 'sessionid', value: await user(userName), url: BASE }]);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // The page's warnings, shown when its case fails.
  page.warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warning' || m.type() === 'error') page.warnings.push(`${new Date().toISOString().slice(11, 23)} ${m.text().slice(0, 300)}`);
  });
  return page;
}

const live = (page) => page.locator('[data-testid=call][data-phase=live]').waitFor({ timeout: WAIT });

async function createRoom(page, roomName, memberName, type = 'meeting') {
  await page.goto(`${BASE}/`);
  await page.getByLabel('Room name').fill(roomName);
  if (type === 'webinar') await page.getByLabel(/^Webinar/).check();
  await page.getByRole('button', { name: 'Create room' }).click();
  await joinCall(page, memberName, { action: 'Create and join', timeout: WAIT });
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(page.url()).hash)?.[1];
  check(ref, `the address names the room, at ${page.url()}`);
  return ref;
}

async function joinByLink(page, ref, memberName, opts) {
  await page.goto(`${BASE}/#ref=${ref}`);
  const guest = page.getByRole('button', { name: 'Join as guest' });
  const join = page.getByTestId('linked-room').getByRole('button', { name: 'Join' });
  await guest.or(join).first().waitFor();
  if (await guest.isVisible()) await guest.click();
  else await join.click();
  await joinCall(page, memberName, { timeout: WAIT, ...opts });
}

const remoteTile = (page, name) => page.locator('[data-testid=tile-remote]').filter({ has: page.locator('.tile__name', { hasText: name }) });

// Waits until n pieces of the room's recording hold media: on a busy machine a recorder takes
// seconds to start, and a recording stopped before has nothing to compose.
async function recordedPieces(page, ref, n) {
  const info = await page.evaluate(async (r) => (await fetch(`/room/info?ref=${r}`)).json(), ref);
  const cid = /\/rec\/([0-9a-f-]{36})$/.exec(info.recording?.url ?? '')?.[1];
  check(cid, `the room's recording is named, got ${JSON.stringify(info.recording)}`);
  const dir = velmo.recordingDir(cid);
  const end = Date.now() + WAIT;
  for (;;) {
    const full = existsSync(dir) ? readdirSync(dir).filter((f) => statSync(join(dir, f)).size > 8000).length : 0;
    if (full >= n) return;
    check(Date.now() < end, `${n} pieces of the recording hold media, got ${full}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function roomOpen(ref) {
  const r = await fetch(`${BASE}/status?ref=${ref}`);
  return (await r.json()).active === true;
}

async function waitRoomClosed(ref) {
  const end = Date.now() + WAIT;
  while (await roomOpen(ref)) {
    check(Date.now() < end, 'the room closed after everybody left');
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Visible tiles and sound elements of a page.
const counts = (page) =>
  page.evaluate(() => ({
    tiles: [...document.querySelectorAll('[data-testid=tile-remote]')].map((t) => t.getAttribute('aria-label')),
    audio: document.querySelectorAll('[data-testid=remote-audio]').length,
  }));

async function closeAll(...pages) {
  for (const p of pages) await p.context().close().catch(() => {});
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

// ---- the cases ----

test('a stopped camera and a member without one show the initial, the name and "Camera off", not a frozen frame', async () => {
  const host = await memberPage('red', 'hanna');
  const ref = await createRoom(host, 'Placeholders', 'Hanna');
  const other = await memberPage('green', 'gino');
  await joinByLink(other, ref, 'Gino');
  const gino = remoteTile(host, 'Gino');
  await waitColour(gino, 'green', true, 'Gino\'s tile at the host');
  await waitColour(remoteTile(other, 'Hanna'), 'red', true, 'Hanna\'s tile at Gino');

  // Gino stops his video: his tile at the host says so instead of keeping his last frame.
  await other.getByRole('button', { name: 'Stop video' }).click();
  await waitColour(gino, 'green', false, 'Gino\'s tile after he stopped his video');
  await gino.getByText('Camera off').waitFor();
  check((await topAtCentre(gino.locator('.tile__placeholder'))).startsWith('span.tile__initial'), `the initial at the middle of the tile, got ${await topAtCentre(gino)}`);
  check((await gino.locator('.tile__initial').innerText()) === 'G', 'Gino\'s initial');
  // His own tile too.
  const self = other.getByTestId('tile-self');
  await self.getByText('Camera off').waitFor();
  await waitColour(self, 'green', false, 'Gino\'s own tile after he stopped his video');
  await host.screenshot({ path: join(shots, 'camera-off.png') });
  await other.getByRole('button', { name: 'Start video' }).click();
  await waitColour(gino, 'green', true, 'Gino\'s tile after he started his video again');

  // A member who joins without a camera: the initial, not a black box.
  const third = await memberPage('yellow', 'tess');
  await third.goto(`${BASE}/#ref=${ref}`);
  await third.getByTestId('linked-room').getByRole('button', { name: 'Join' }).click();
  await third.getByTestId('prejoin').getByLabel('Camera', { exact: true }).uncheck();
  // The preview before joining shows the initial of the name typed.
  await third.getByTestId('prejoin').getByLabel('Your name').fill('Tess');
  const preview = third.locator('.prejoin__preview');
  await preview.getByText('Camera off').waitFor();
  check((await topAtCentre(preview)).includes('tile__initial') || (await preview.locator('.tile__initial').isVisible()), 'the preview shows the initial');
  await third.getByTestId('prejoin').getByRole('button', { name: 'Join now' }).click();
  await live(third);
  const tess = remoteTile(host, 'Tess');
  await tess.getByText('Camera off').waitFor();
  check((await topAtCentre(tess.locator('.tile__placeholder'))).startsWith('span.tile__initial'), `Tess's initial is what one sees, got ${await topAtCentre(tess)}`);
  await waitColour(tess, 'yellow', false, 'Tess\'s tile');
  for (const p of [host, other, third]) noScriptErrors(p);
  await closeAll(host, other, third);
});

test('the owner reopens a closed room from the recent rooms and from its link', async () => {
  const owner = await memberPage('red', 'olga');
  const ref = await createRoom(owner, 'Weekly <b>standup</b>', 'Olga');
  await owner.getByRole('button', { name: 'Leave' }).click();
  await owner.getByTestId('new-room').waitFor();
  await waitRoomClosed(ref);

  // From the list of recent rooms, after a reload that fetched the list afresh.
  await owner.reload();
  await owner.getByTestId('history').getByRole('link', { name: 'Weekly <b>standup</b>' }).click();
  await joinCall(owner, 'Olga', { timeout: WAIT });
  await owner.getByTestId('room-title').getByText('Weekly <b>standup</b>', { exact: true }).waitFor();
  await owner.getByRole('button', { name: 'Leave' }).click();
  await owner.getByTestId('new-room').waitFor();
  await waitRoomClosed(ref);

  // From the room link, in a fresh tab.
  const again = await memberPage('red', 'olga');
  await again.goto(`${BASE}/#ref=${ref}`);
  await again.getByTestId('linked-room').getByText('Weekly <b>standup</b>').waitFor();
  await again.getByTestId('linked-room').getByRole('button', { name: 'Join' }).click();
  await joinCall(again, 'Olga', { timeout: WAIT });
  await again.getByTestId('room-title').getByText('Weekly <b>standup</b>', { exact: true }).waitFor();
  // Open again: another member joins it and sees the owner.
  const other = await memberPage('green', 'gino');
  await joinByLink(other, ref, 'Gino');
  await waitColour(remoteTile(other, 'Olga'), 'red', true, 'the owner at the other member');
  for (const p of [owner, again, other]) noScriptErrors(p);
  await closeAll(owner, again, other);
});

test('the same user joining from a second window: the first says so and lets its camera go', async () => {
  const first = await memberPage('red', 'dora');
  const ref = await createRoom(first, 'Two windows', 'Dora');
  const other = await memberPage('green', 'gino');
  await joinByLink(other, ref, 'Gino');
  await waitColour(remoteTile(other, 'Dora'), 'red', true, 'Dora at Gino');
  const second = await memberPage('yellow', 'dora');
  await joinByLink(second, ref, 'Dora');
  await first.getByTestId('call-over').getByRole('heading', { name: 'You joined from another window' }).waitFor();
  const tracks = await first.evaluate(() => window.__tracks.map((t) => t.readyState));
  check(tracks.length > 0 && tracks.every((s) => s === 'ended'), `the first window let its camera and microphone go, got ${tracks}`);
  await first.screenshot({ path: join(shots, 'displaced.png') });
  // The second window is the one in the call: Gino sees its camera, once.
  await waitColour(remoteTile(other, 'Dora'), 'yellow', true, 'Dora\'s second window at Gino');
  const n = await counts(other);
  check(n.tiles.length === 1 && n.audio === 1, `Dora once at Gino, got ${JSON.stringify(n)}`);
  for (const p of [first, second, other]) noScriptErrors(p);
  await closeAll(first, second, other);
});

// The channel of a page goes through a relay that the test can cut and hold down.
async function relayed(page) {
  // drop: a test of the server's messages that the relay leaves out (late or lost ones).
  const r = { hold: false, list: [], drop: null, dropped: 0 };
  await page.routeWebSocket(/\/ws\/channel$/, (ws) => {
    if (r.hold) {
      void ws.close();
      return;
    }
    const server = ws.connectToServer();
    server.onMessage((m) => {
      if (r.drop && typeof m === 'string' && r.drop(m)) r.dropped++;
      else ws.send(m);
    });
    r.list.push({ ws, server });
  });
  r.cut = async () => {
    const last = r.list[r.list.length - 1];
    await last.ws.close();
    await last.server.close();
  };
  return r;
}

test('a member back before the owner waits for the host, then joins by itself once the owner reopened the room', async () => {
  const owner = await memberPage('red', 'olga');
  const ownerRelay = await relayed(owner);
  const ref = await createRoom(owner, 'Outage', 'Olga');
  const member = await memberPage('green', 'gino');
  const memberRelay = await relayed(member);
  await joinByLink(member, ref, 'Gino');
  await waitColour(remoteTile(member, 'Olga'), 'red', true, 'Olga at Gino');

  // Both lose their connection; the room closes while nobody is in it.
  ownerRelay.hold = memberRelay.hold = true;
  await Promise.all([ownerRelay.cut(), memberRelay.cut()]);
  await waitRoomClosed(ref);
  // The member comes back first: it says it waits, and keeps waiting.
  memberRelay.hold = false;
  await member.getByTestId('call-waiting').getByText('Waiting for the host', { exact: false }).waitFor();
  await member.screenshot({ path: join(shots, 'waiting-for-host.png') });
  check(!(await member.getByText('only its owner can start it again', { exact: false }).isVisible()), 'no dead end');
  // The owner comes back: the room opens and the member is in it again, seeing the owner.
  ownerRelay.hold = false;
  await live(owner);
  await live(member);
  await waitColour(remoteTile(member, 'Olga'), 'red', true, 'Olga at Gino after the outage');
  await waitColour(remoteTile(owner, 'Gino'), 'green', true, 'Gino at Olga after the outage');
  for (const p of [owner, member]) noScriptErrors(p);
  await closeAll(owner, member);
});

const relayRef = {};
test('after repeated reconnects every member is shown once and heard once', async () => {
  const host = await memberPage('red', 'hanna');
  relayRef.host = await relayed(host);
  const ref = await createRoom(host, 'Reconnects', 'Hanna');
  const member = await memberPage('green', 'gino');
  const relay = await relayed(member);
  await joinByLink(member, ref, 'Gino');
  await waitColour(remoteTile(host, 'Gino'), 'green', true, 'Gino at the host');
  const once = async (what) => {
    // Stable over a few looks: a late duplicate would show up meanwhile.
    for (let i = 0; i < 6; i++) {
      const [h, m] = [await counts(host), await counts(member)];
      check(h.tiles.length === 1 && h.audio === 1, `${what}: Gino once at the host, got ${JSON.stringify(h)}`);
      check(m.tiles.length === 1 && m.audio === 1, `${what}: the host once at Gino, got ${JSON.stringify(m)}`);
      await host.waitForTimeout(300);
    }
  };
  await once('before any cut');
  const hostRelay = relayRef.host;
  for (let round = 1; round <= 4; round++) {
    // Rounds 1 and 2 cut the member while the host never hears that the member's old
    // consumers closed (the reconnect itself must drop them); round 3 the member alone; round
    // 4 both at once, so that each joins while the other publishes again.
    const both = round === 4;
    hostRelay.drop = round <= 2 ? (m) => m.includes('"RESOURCE_CLOSED"') : null;
    await Promise.all([relay.cut(), both ? hostRelay.cut() : null]);
    await member.locator('[data-testid=call][data-phase=rejoining]').waitFor();
    await Promise.all([live(member), live(host)]);
    log(`cut ${round}: live again`);
    await waitColour(remoteTile(host, 'Gino'), 'green', true, `Gino at the host after cut ${round}`);
    await waitColour(remoteTile(member, 'Hanna'), 'red', true, `the host at Gino after cut ${round}`);
    await once(`after cut ${round}`);
    log(`cut ${round}: both shown once`);
    hostRelay.drop = null;
  }
  log(`closings held back from the host: ${hostRelay.dropped}`);
  check(hostRelay.dropped > 0, 'the relay held some closings back');
  for (const p of [host, member]) noScriptErrors(p);
  await closeAll(host, member);
});

test('while a member rejoins, the others\' tiles say so instead of camera-off and muted', async () => {
  const host = await memberPage('red', 'hanna');
  const ref = await createRoom(host, 'Rejoin', 'Hanna');
  const member = await memberPage('green', 'gino');
  const relay = await relayed(member);
  await joinByLink(member, ref, 'Gino');
  const hanna = remoteTile(member, 'Hanna');
  await waitColour(hanna, 'red', true, 'Hanna at Gino');
  // Held back: the member stays rejoining while the tile is looked at.
  relay.hold = true;
  await relay.cut();
  await member.locator('[data-testid=call][data-phase=rejoining]').waitFor();
  await hanna.getByText('Reconnecting…').waitFor();
  await member.screenshot({ path: join(shots, 'rejoining.png'), animations: 'disabled' });
  check(!(await hanna.getByText('Camera off').isVisible()) && (await hanna.locator('.tile__mic-off').count()) === 0,
    `Hanna is neither camera-off nor muted while Gino rejoins, got ${JSON.stringify(await hanna.innerText())}`);
  relay.hold = false;
  await live(member);
  await waitColour(hanna, 'red', true, 'Hanna at Gino after the rejoin');
  await hanna.locator('.tile__level-bar').waitFor();
  for (const p of [host, member]) noScriptErrors(p);
  await closeAll(host, member);
});

// The stage's box on the page, rounded.
async function stageBox(page) {
  const b = await page.getByTestId('stage').boundingBox();
  return b && { y: Math.round(b.y), h: Math.round(b.height) };
}

test('the whiteboard and recording notices lie over the stage, not above it, and go by themselves', async () => {
  const host = await memberPage('red', 'hanna');
  const ref = await createRoom(host, 'Notices', 'Hanna');
  const phone = await memberPage('green', 'gino', PHONE);
  await joinByLink(phone, ref, 'Gino');
  await waitColour(remoteTile(phone, 'Hanna'), 'red', true, 'Hanna on the phone');
  const before = { host: await stageBox(host), phone: await stageBox(phone) };
  const [board] = await Promise.all([host.context().waitForEvent('page'), host.getByRole('button', { name: 'Open whiteboard' }).click()]);
  await board.close();
  await host.getByRole('button', { name: 'Start recording' }).click();
  await phone.getByTestId('call-notice').getByText('Hanna opened the whiteboard.').waitFor();
  // Looked at while the notices are up (they stay for seconds): each page at once.
  const during = {};
  await Promise.all(
    Object.entries({ host, phone }).map(async ([who, p]) => {
      const started = p.getByTestId('call-notice').getByText('Recording has started.');
      await started.waitFor();
      during[who] = await stageBox(p);
      await p.screenshot({ path: join(shots, who === 'host' ? 'notices.png' : 'notices-phone.png') });
      check(await started.isVisible(), `the ${who}'s notice still up after it was looked at`);
    }),
  );
  check(JSON.stringify(during.host) === JSON.stringify(before.host) && JSON.stringify(during.phone) === JSON.stringify(before.phone),
    `the stage stays where it was under the notices, from ${JSON.stringify(before)} to ${JSON.stringify(during)}`);
  // They go by themselves after a few seconds; the recording badge stays.
  for (const p of [host, phone]) await p.getByTestId('call-notice').first().waitFor({ state: 'detached', timeout: 30000 });
  check((await phone.locator('.rec-badge').count()) === 1, 'the recording badge stays');
  await host.getByRole('button', { name: 'Stop recording' }).click();
  await phone.locator('.rec-badge').waitFor({ state: 'detached' });
  for (const p of [host, phone]) noScriptErrors(p);
  await closeAll(host, phone);
});

// ---- the stage at several sizes ----

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

// How the stage fits: tiles inside it, none covered by the controls, aspect kept, and the
// share of the stage the tiles fill.
function stageFit(page) {
  return page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const stage = box(document.querySelector('[data-testid=stage]'));
    const controls = box(document.querySelector('.controls'));
    const tiles = [...document.querySelectorAll('[data-testid=stage] .tile')].map(box);
    const area = tiles.reduce((a, t) => a + t.width * t.height, 0);
    return {
      n: tiles.length,
      fill: area / (stage.width * stage.height),
      inside: tiles.every((t) => t.top >= stage.top - 1 && t.bottom <= stage.bottom + 1 && t.left >= stage.left - 1 && t.right <= stage.right + 1),
      uncovered: tiles.every((t) => t.bottom <= controls.top + 1),
      aspect: tiles.map((t) => t.width / t.height),
      widths: tiles.map((t) => Math.round(t.width)),
      controlsInView: controls.bottom <= window.innerHeight + 1,
      viewport: [window.innerWidth, window.innerHeight],
    };
  });
}

// Each stage tile as the waits above look at it, for the message of a wait that ran out.
const tileStates = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-testid=stage] .tile')].map((t) => {
      const v = t.querySelector('video');
      const track = v?.srcObject?.getVideoTracks?.()[0];
      return {
        tile: t.getAttribute('aria-label'),
        hidden: v ? v.hidden : null,
        size: v ? `${v.videoWidth}x${v.videoHeight}` : null,
        time: v ? Number(v.currentTime.toFixed(2)) : null,
        ready: v?.readyState,
        paused: v?.paused,
        track: track ? `${track.readyState}${track.muted ? ' muted' : ''}` : null,
      };
    }),
  );

async function looksFit(page, what, minFill) {
  // Wait for the layout to settle on the final tile count and size.
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=stage] video:not([hidden])').length >= 1);
  // A resize reaches the tiles one render after the stage's observer sees it: measure
  // once the stage and its tiles have kept their boxes for a few frames.
  await page.evaluate(async () => {
    const boxes = () =>
      JSON.stringify([...document.querySelectorAll('[data-testid=stage], [data-testid=stage] .tile')].map((el) => {
        const r = el.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height];
      }));
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const end = Date.now() + 5000;
    let last = boxes();
    for (let same = 0; same < 3 && Date.now() < end; ) {
      await frame();
      const now = boxes();
      same = now === last ? same + 1 : 0;
      last = now;
    }
  });
  const f = await stageFit(page);
  log(what, JSON.stringify(f));
  check(f.inside && f.uncovered && f.controlsInView, `${what}: tiles inside the stage and above the controls, got ${JSON.stringify(f)}`);
  check(f.aspect.every((a) => Math.abs(a - 16 / 9) < 0.05), `${what}: tiles keep their aspect, got ${f.aspect}`);
  check(f.fill >= minFill, `${what}: the tiles fill at least ${minFill} of the stage, got ${f.fill.toFixed(2)}`);
}

test('the stage fits 1, 2, 3 and 6 members and a shared screen on a desktop and a phone', async () => {
  const colours = ['red', 'green', 'yellow'];
  // Seven browsers encode and decode at once here: cameras at a few frames a second, and the
  // guests without microphones, keep the case about the layout, not about what two
  // processors can carry. The guests' tiles also show that a camera sent without a
  // microphone (video before audio on the connection) reaches the others.
  const fps = 5;
  const host = await memberPage('red', 'hanna', DESKTOP, fps);
  const ref = await createRoom(host, 'Quarterly planning with the whole product and design group, Berlin and Lisbon offices', 'Hanna');
  const phone = await memberPage('green', null, PHONE, fps);
  await joinByLink(phone, ref, 'Phil');
  const others = [];
  const settle = async (n) => {
    for (const p of [host, phone]) {
      try {
        await p.waitForFunction((k) => document.querySelectorAll('[data-testid=stage] .tile').length === k, n);
        // Every camera tile shows its video.
        await p.waitForFunction(
          (k) => [...document.querySelectorAll('[data-testid=stage] video:not([hidden])')].filter((v) => v.videoWidth > 0 && v.currentTime > 0).length === k,
          n,
        );
      } catch (e) {
        throw new Error(`${n} tiles showing video at ${p === host ? 'the host' : 'the phone'}, got ${JSON.stringify(await tileStates(p).catch(() => null))}`, { cause: e });
      }
      await p.evaluate(() => document.fonts.ready);
    }
  };
  // The long room name leaves "Copy room link" on one line.
  const copy = host.getByRole('button', { name: 'Copy room link' });
  const cb = await copy.boundingBox();
  check(cb && cb.height < 40, `"Copy room link" on one line, got ${JSON.stringify(cb)}`);
  const pcb = await phone.getByRole('button', { name: 'Copy room link' }).boundingBox();
  check(pcb && pcb.height < 40, `"Copy room link" on one line on the phone, got ${JSON.stringify(pcb)}`);

  const alone = await memberPage('yellow', 'ada', DESKTOP, fps);
  const aloneRef = await createRoom(alone, 'Alone', 'Ada');
  await alone.waitForFunction(() => document.querySelector('[data-testid=stage] video:not([hidden])')?.videoWidth > 0);
  await looksFit(alone, 'one member, desktop', 0.5);
  await alone.screenshot({ path: join(shots, 'stage-1-desktop.png') });
  await alone.setViewportSize(PHONE);
  await looksFit(alone, 'one member, phone', 0.5);
  await alone.screenshot({ path: join(shots, 'stage-1-phone.png') });
  await closeAll(alone);
  void aloneRef;

  await settle(2);
  await looksFit(host, 'two members, desktop', 0.4);
  await looksFit(phone, 'two members, phone', 0.4);
  await host.screenshot({ path: join(shots, 'stage-2-desktop.png') });
  await phone.screenshot({ path: join(shots, 'stage-2-phone.png') });
  for (let i = 0; i < 4; i++) {
    const p = await memberPage(colours[(i + 2) % 3], null, DESKTOP, fps);
    await joinByLink(p, ref, `Guest ${i + 1}`, { mic: false });
    others.push(p);
    if (i === 0) {
      await settle(3);
      await looksFit(host, 'three members, desktop', 0.4);
      await looksFit(phone, 'three members, phone', 0.35);
      await host.screenshot({ path: join(shots, 'stage-3-desktop.png') });
      await phone.screenshot({ path: join(shots, 'stage-3-phone.png') });
    }
  }
  await settle(6);
  await looksFit(host, 'six members, desktop', 0.4);
  await looksFit(phone, 'six members, phone', 0.3);
  await host.screenshot({ path: join(shots, 'stage-6-desktop.png') });
  await phone.screenshot({ path: join(shots, 'stage-6-phone.png') });

  // A shared screen takes the large place, with the cameras beside it.
  await host.getByRole('button', { name: 'Share screen' }).click();
  for (const p of [host, phone]) {
    await p.locator('.stage__main .tile--screen video:not([hidden])').waitFor();
    await p.waitForFunction(() => document.querySelector('.stage__main video')?.videoWidth > 0);
    const r = await p.evaluate(() => {
      const a = (el) => el.getBoundingClientRect().width * el.getBoundingClientRect().height;
      const main = a(document.querySelector('.stage__main .tile'));
      const cams = [...document.querySelectorAll('.stage__strip .tile')].map(a);
      return { main, biggestCam: Math.max(...cams), cams: cams.length };
    });
    check(r.main >= 3 * r.biggestCam && r.cams === 6, `the screen is large beside six cameras, got ${JSON.stringify(r)}`);
  }
  // The shared picture is a yellow field framed in blue, shown whole (letterboxed): yellow at
  // the middle of the large tile.
  for (const p of [phone, host]) {
    const c = await cells(p.locator('.stage__main .tile'), 9, 9);
    check(near(c[40], COLOURS.yellow), `the shared screen at the middle of the large tile, got ${c[40]}`);
  }
  await host.screenshot({ path: join(shots, 'stage-share-desktop.png') });
  await phone.screenshot({ path: join(shots, 'stage-share-phone.png') });
  for (const p of [host, phone, ...others]) noScriptErrors(p);
  await closeAll(host, phone, ...others);
});

test('a webinar host gets tiles only for members who send; a guest who leaves it recorded is told whom to ask for the link', async () => {
  const host = await memberPage('red', 'hanna');
  const ref = await createRoom(host, 'Town hall', 'Hanna', 'webinar');
  const viewer = await memberPage('green', null);
  await joinByLink(viewer, ref, 'Vera');
  await waitColour(remoteTile(viewer, 'Hanna'), 'red', true, 'the host at the attendee');
  await host.getByRole('button', { name: 'People' }).click();
  await host.getByTestId('member-list').getByText('Vera', { exact: true }).waitFor();
  const n = await counts(host);
  check(n.tiles.length === 0, `no tile for an attendee, got ${JSON.stringify(n)}`);
  // A guest who leaves the recorded webinar is not sent its link: it is told whom to ask.
  await host.getByRole('button', { name: 'Start recording' }).click();
  await viewer.locator('.rec-badge').getByText('Recording').waitFor();
  await viewer.getByRole('button', { name: 'Leave' }).click();
  await viewer.getByTestId('recording-later').getByText("Ask the room's owner for its link", { exact: false }).waitFor();
  await viewer.screenshot({ path: join(shots, 'recording-later-attendee.png') });
  await closeAll(host, viewer);
});

test('a name that begins with an emoji shows the whole emoji as its initial', async () => {
  const host = await memberPage('red', 'hanna');
  const ref = await createRoom(host, 'Emoji', 'Hanna');
  const fox = await memberPage('green', null);
  await joinByLink(fox, ref, '🦊 Fox', { cam: false });
  const tile = remoteTile(host, '🦊 Fox');
  await tile.locator('.tile__initial').waitFor();
  const initial = await tile.locator('.tile__initial').innerText();
  check(initial === '🦊', `the fox as the initial, got ${JSON.stringify(initial)} (${[...initial].map((c) => c.codePointAt(0).toString(16))})`);
  await closeAll(host, fox);
});

test('on a phone the header keeps "Sign out" whole and "Back to rooms" on one line', async () => {
  const home = await memberPage('red', 'maximiliane', PHONE);
  await home.goto(`${BASE}/`);
  await home.getByTestId('new-room').waitFor();
  const out = await home.getByRole('link', { name: 'Sign out' }).boundingBox();
  check(out && out.x >= 0 && out.x + out.width <= PHONE.width && out.height < 48, `"Sign out" whole on the phone, got ${JSON.stringify(out)}`);
  await home.screenshot({ path: join(shots, 'home-phone.png') });
  const admin = await memberPage('red', null, PHONE);
  await admin.context().addCookies([{ name: 'sessionid', value: sessionId(adminCookie), url: BASE }]);
  await admin.goto(`${BASE}/admin`);
  const back = admin.getByRole('link', { name: 'Back to rooms' });
  await back.waitFor();
  const bb = await back.boundingBox();
  const line = await back.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight) || 20);
  check(bb && bb.height < line * 2 + 14 && bb.x + bb.width <= PHONE.width, `"Back to rooms" on one line, got ${JSON.stringify(bb)} with lines of ${line}`);
  const signOut = await admin.getByRole('link', { name: 'Sign out' }).boundingBox();
  check(signOut && signOut.x + signOut.width <= PHONE.width, `"Sign out" whole in the console, got ${JSON.stringify(signOut)}`);
  await admin.screenshot({ path: join(shots, 'console-phone.png') });
  await closeAll(home, admin);
});

test('the header\'s avatar shows its creature even in the lightest colour the server draws', async () => {
  const page = await memberPage('red', 'hanna');
  // The server's fill is drawn anew for every answer, each channel from 55 to 255: white here.
  const rects = ['2,1', '9,1', '2,2', '3,2', '8,2', '9,2', '2,3', '3,3', '4,3', '5,3', '6,3', '7,3', '8,3', '9,3', '1,4', '2,4', '4,4', '7,4', '9,4', '10,4',
    '1,5', '2,5', '3,5', '4,5', '5,5', '6,5', '7,5', '8,5', '9,5', '10,5', '2,6', '3,6', '8,6', '9,6', '2,7', '9,7', '1,8', '10,8'];
  const svg = `<svg version='1.1' xmlns='http://www.w3.org/2000/svg' viewBox='0 0 12 12' style='fill:#ffffff;'>${rects
    .map((r) => r.split(','))
    .map(([x, y]) => `<rect x='${x}' y='${y}' width='1.1' height='1.1' />`)
    .join('')}</svg>`;
  await page.route('**/monster/**', (r) => r.fulfill({ status: 200, contentType: 'image/svg+xml', body: svg }));
  await page.goto(`${BASE}/`);
  const avatar = page.getByTestId('user-name').locator('.user__avatar');
  await avatar.waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('.user__avatar img')].every((i) => i.complete && i.naturalWidth > 0));
  await page.getByTestId('user-name').screenshot({ path: join(shots, 'avatar-light.png') });
  // Cells of the avatar that stand out from its circle: the creature's outline.
  const px = await cells(avatar, 28, 28);
  const bg = [240, 242, 247];
  const marked = px.filter((c) => Math.abs(c[0] - bg[0]) + Math.abs(c[1] - bg[1]) + Math.abs(c[2] - bg[2]) > 90).length;
  check(marked >= 20, `the white creature stands out of its circle, ${marked} of ${px.length} pixels`);
  noScriptErrors(page);
  await closeAll(page);
});

test('on a phone the whiteboard keeps its bar: the room\'s name and the connection state', async () => {
  const host = await memberPage('red', 'hanna', PHONE);
  await createRoom(host, 'Sketches', 'Hanna');
  const [board] = await Promise.all([host.context().waitForEvent('page'), host.getByRole('button', { name: 'Open whiteboard' }).click()]);
  await board.setViewportSize(PHONE);
  const status = board.getByTestId('wb-status');
  await status.waitFor();
  await board.locator('.wb-badge--open, .wb-dot.wb-badge--open').first().waitFor();
  const title = board.getByTestId('wb-title');
  await title.waitFor();
  const tb = await title.boundingBox();
  check(tb && tb.width > 20 && tb.x >= 0 && tb.x + tb.width <= PHONE.width && tb.y >= 0, `the room's name on screen, got ${JSON.stringify(tb)}`);
  check((await title.innerText()).includes('Sketches'), 'the room\'s name');
  await board.screenshot({ path: join(shots, 'whiteboard-phone.png') });
  await closeAll(host);
});

test('a malformed or unknown room link says what is wrong', async () => {
  const page = await memberPage('red', 'hanna');
  await page.goto(`${BASE}/#ref=12345-not-a-room`);
  await page.getByTestId('bad-link').getByText('This room link is not complete or was mistyped', { exact: false }).waitFor();
  await page.goto(`${BASE}/#ref=0b8e9d36-5f0c-4c39-9a55-2f7d0d8b1c2a`);
  await page.reload();
  await page.getByTestId('unknown-room').getByText('No room has this link', { exact: false }).waitFor();
  await page.screenshot({ path: join(shots, 'unknown-room.png') });
  // A visitor who is not signed in, at the sign-in page.
  const visitor = await memberPage('red', null);
  await visitor.goto(`${BASE}/#ref=0b8e9d36-5f0c`);
  await visitor.getByTestId('bad-link').getByText('This room link is not complete or was mistyped', { exact: false }).waitFor();
  for (const p of [page, visitor]) noScriptErrors(p);
  await closeAll(page, visitor);
});

test('a reload in the middle of a call offers to rejoin at once', async () => {
  const host = await memberPage('red', 'hanna');
  const ref = await createRoom(host, 'Reload', 'Hanna');
  const member = await memberPage('green', 'gino');
  await joinByLink(member, ref, 'Gino');
  await waitColour(remoteTile(host, 'Gino'), 'green', true, 'Gino at the host');
  await member.reload();
  const offer = member.getByTestId('rejoin-offer');
  await offer.getByText('You were in a call').waitFor();
  await offer.getByRole('button', { name: 'Rejoin now' }).click();
  await live(member);
  await waitColour(remoteTile(host, 'Gino'), 'green', true, 'Gino at the host after his reload');
  await waitColour(remoteTile(member, 'Hanna'), 'red', true, 'the host at Gino after his reload');
  // Left for good: no offer after the next reload.
  await member.getByRole('button', { name: 'Leave' }).click();
  await member.getByTestId('new-room').waitFor();
  await member.reload();
  await member.getByTestId('new-room').waitFor();
  check(!(await member.getByTestId('rejoin-offer').isVisible()), 'no offer after leaving');
  for (const p of [host, member]) noScriptErrors(p);
  await closeAll(host, member);
});

test('leaving a recorded room says when the recording is ready; the recent rooms show it afterwards', async () => {
  const owner = await memberPage('red', 'rita');
  const ref = await createRoom(owner, 'Recorded review', 'Rita');
  // A guest, who has no recent rooms, is told to keep the page open instead.
  const guest = await memberPage('green', null);
  await joinByLink(guest, ref, 'Gwen');
  await owner.getByRole('button', { name: 'Start recording' }).click();
  await owner.locator('.rec-badge').getByText('Recording').waitFor();
  await owner.waitForFunction(() => document.querySelector('[data-testid=tile-self] video')?.currentTime > 3);
  await recordedPieces(owner, ref, 2);
  await guest.getByRole('button', { name: 'Leave' }).click();
  const told = guest.getByTestId('recording-later');
  await told.getByText('Keep this page open: its link appears here.', { exact: false }).waitFor();
  check(!(await told.textContent()).includes('Recent rooms'), `a guest is not sent to the recent rooms: ${await told.textContent()}`);
  await guest.screenshot({ path: join(shots, 'recording-later-guest.png') });
  await owner.getByRole('button', { name: 'Stop recording' }).click();
  await owner.locator('.rec-badge').waitFor({ state: 'detached' });
  await owner.getByRole('button', { name: 'Leave' }).click();
  await owner.getByTestId('recording-later').getByText('will be ready a few minutes after the room closes', { exact: false }).waitFor();
  // The room just left heads the recent rooms at once, without a reload.
  await owner.getByTestId('history').getByRole('listitem').first().getByRole('link', { name: 'Recorded review' }).waitFor({ timeout: 15000 });
  await owner.getByTestId('recording-later').getByText('under Recent rooms', { exact: false }).waitFor();
  await owner.screenshot({ path: join(shots, 'recording-later.png') });
  // The guest's open page gets the link as it said.
  await guest.getByTestId('recording-ready').getByRole('link', { name: 'Download the recording' }).waitFor({ timeout: 120000 });
  // Once composed, a fresh page (whose live notice is gone) lists it under the room.
  await owner.getByTestId('recording-ready').waitFor({ timeout: 120000 });
  await owner.reload();
  const entry = owner.getByTestId('history').getByRole('listitem').filter({ hasText: 'Recorded review' }).first();
  const link = entry.getByRole('link', { name: 'Download the recording' });
  await link.waitFor();
  check(/^\/rec\/[0-9a-f-]{36}$/.test((await link.getAttribute('href')) ?? ''), 'a link to the recording');
  await owner.screenshot({ path: join(shots, 'history-recording.png') });
  // On a phone each entry keeps its texts whole: the name on its line, the date, the recording
  // and Remove wrapped whole below it, all on screen.
  const phone = await memberPage('red', 'rita', PHONE);
  await phone.goto(`${BASE}/`);
  const list = phone.getByTestId('history');
  await list.getByRole('link', { name: 'Download the recording' }).waitFor();
  await phone.evaluate(() => document.fonts.ready);
  await list.screenshot({ path: join(shots, 'history-phone.png') });
  const layout = await list.evaluate((root) => {
    const broken = [];
    const off = [];
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (!n.textContent.trim()) continue;
      const r = document.createRange();
      r.selectNodeContents(n);
      const rects = [...r.getClientRects()];
      if (new Set(rects.map((x) => Math.round(x.top))).size > 1) broken.push(n.textContent.trim());
      if (rects.some((x) => x.left < 0 || x.right > window.innerWidth)) off.push(n.textContent.trim());
    }
    return { broken, off };
  });
  check(!layout.broken.length && !layout.off.length, `the recent rooms' texts whole and on screen on a phone, got ${JSON.stringify(layout)}`);
  for (const p of [owner, guest]) noScriptErrors(p);
  await closeAll(owner, guest, phone);
});

// ---- driver ----

try {
  await velmo.start();
  log(`velmo listening on ${BASE}`);
  adminCookie = await velmo.signIn('admin', velmo.adminPassword);
  const only = process.env.VELMO_CASE;
  for (const c of cases) {
    if (only && !c.name.includes(only)) continue;
    const t0 = Date.now();
    try {
      await c.fn();
      log(`ok   ${c.name} (${Date.now() - t0} ms)`);
      c.ok = true;
    } catch (e) {
      log(`FAIL ${c.name}: ${e.stack ?? e}`);
      c.ok = false;
      for (const b of Object.values(browsers))
        for (const [i, ctx] of b.contexts().entries())
          for (const [j, p] of ctx.pages().entries()) {
            await p.screenshot({ path: join(artifacts, `call-failed-${cases.indexOf(c)}-${i}-${j}.png`) }).catch(() => {});
            for (const w of p.warnings ?? []) log(`  page ${i}-${j}: ${w}`);
          }
      for (const b of Object.values(browsers)) for (const ctx of b.contexts()) await ctx.close().catch(() => {});
    }
  }
} catch (e) {
  log(`FAIL setup: ${e.stack ?? e}`);
  cases.push({ name: 'setup', ok: false });
} finally {
  for (const b of Object.values(browsers)) await b.close().catch(() => {});
  await velmo.stop();
}
const failed = cases.filter((c) => c.ok === false).length;
const passed = cases.filter((c) => c.ok === true).length;
if (failed) {
  try {
    process.stdout.write(`---- velmo log\n${readFileSync(join(tmp, 'velmo.log'), 'utf8').slice(-8000)}\n`);
  } catch {
    // no log
  }
}
velmo.cleanup();
log(`screenshots in ${shots}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
