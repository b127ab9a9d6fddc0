// End-to-end tests of the web client in Debian's Chromium against the real server:
//   node e2e.mjs VELMO_EXE ARTIFACT_DIR
// Starts velmo behind-proxy on 127.0.0.1 with a fresh data directory, then drives the
// sign-in page, the administration console and the app. Screenshots go to ARTIFACT_DIR.
// Meant to run inside a loopback-only network namespace (tests/e2e/run.sh).
import { spawnSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, LOOPBACK_RTC, MEDIA_FLAGS, QUICK_CLOSE, Velmo, check, joinCall, log, noScriptErrors } from './lib.mjs';
import { MEMBER_MEDIA, fakeCaptureFlags, near, tileColours, tonePresence } from './media-check.mjs';

const [exe, artifacts] = process.argv.slice(2);
if (!exe || !artifacts) {
  console.error('usage: e2e.mjs VELMO_EXE ARTIFACT_DIR');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });

const FFPROBE = process.env.VELMO_FFPROBE ?? '/usr/bin/ffprobe';
const FLAGS = [...BROWSER_FLAGS, ...MEDIA_FLAGS];
// Empty rooms close after a second, so a recorded room is composed soon after its call.
const velmo = new Velmo(exe, LOOPBACK_RTC + QUICK_CLOSE, { port: 20000 + (process.pid % 20000), prefix: 'velmo-e2e-' });
const { base: BASE, adminPassword: ADMIN_PW, dir: tmp } = velmo;
const startServer = () => velmo.start();
const stopServer = () => velmo.stop();
// Time-outs for two busy processors, where a page load or a join can take tens of seconds; a
// time-out only ends a hung case.
const WAIT = 120000;
let browser = null;
let passed = 0;
let failed = 0;

// A page that fails the test on script errors (failed loads of absent routes are fine).
async function newPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

async function signIn(page, name, password) {
  await page.goto(`${BASE}/login.html`);
  await page.getByLabel('User name').fill(name);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await Promise.all([page.waitForURL(`${BASE}/`), page.getByRole('button', { name: 'Sign in' }).click()]);
  await page.getByTestId('user-name').getByText(name, { exact: true }).waitFor();
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

test('the sign-in page renders and a wrong password shows the failure', async ({ context }) => {
  const page = await newPage(context);
  // A protected path sends a stranger to the sign-in page.
  await page.goto(`${BASE}/`);
  check(new URL(page.url()).pathname === '/login.html', `redirected to the sign-in page, at ${page.url()}`);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  // The fonts and the background come from the public table.
  await page.evaluate(() => document.fonts.ready);
  check(await page.evaluate(() => document.fonts.check('16px Inter')), 'the Inter web font loaded');
  await page.screenshot({ path: join(artifacts, 'login.png') });

  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill('not the password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('alert').getByText('Wrong user name or password.').waitFor();
  check((await page.getByLabel('User name').inputValue()) === 'admin', 'the typed name stays');
  check(await page.getByLabel('Password', { exact: true }).evaluate((e) => e === document.activeElement), 'the password field has the focus');

  // A plain form post (no script in between) gets the server's failed marker, shown the same way.
  await page.getByLabel('Password', { exact: true }).fill('still wrong');
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    page.evaluate(() => setTimeout(() => HTMLFormElement.prototype.submit.call(document.querySelector('form.signin')), 0)),
  ]);
  check((await page.evaluate(() => document.documentElement.dataset.status)) === 'failed', 'the server marked the page failed');
  await page.getByRole('alert').getByText('Wrong user name or password.').waitFor();

  // A phone-sized view of the same page.
  const phone = await newPage(await context.browser().newContext({ viewport: { width: 390, height: 780 }, deviceScaleFactor: 2 }));
  await phone.goto(`${BASE}/login.html`);
  await phone.getByRole('heading', { name: 'Sign in' }).waitFor();
  await phone.evaluate(() => document.fonts.ready);
  await phone.screenshot({ path: join(artifacts, 'login-phone.png') });
  noScriptErrors(phone);
  await phone.context().close();
  noScriptErrors(page);
});

test('a room link keeps its reference through the sign-in page', async ({ context }) => {
  const page = await newPage(context);
  const ref = randomUUID();
  await page.goto(`${BASE}/#ref=${ref}`);
  check(new URL(page.url()).pathname === '/login.html' && page.url().endsWith(`#ref=${ref}`), `the reference survives the redirect, at ${page.url()}`);
  // No such room: the page says so and offers no guest entry.
  await page.getByTestId('room-state').getByText('The room is not open yet.').waitFor();
  check(await page.getByRole('button', { name: 'Join as guest' }).isDisabled(), 'no guest entry into a closed room');
  // A visitor is not told a room's name, so the page does not call the room unnamed.
  const title = await page.getByTestId('room-name').innerText();
  check(title === 'A room', `the room called "A room", got "${title}"`);
  noScriptErrors(page);
});

test('the app holds its signalling channel and comes back after a drop', async ({ context }) => {
  const page = await newPage(context);
  // The channel goes through a relay of the test's own, which can cut it like a network would.
  const relays = [];
  await page.routeWebSocket(/\/ws\/channel$/, (ws) => relays.push({ ws, server: ws.connectToServer() }));
  let tickets = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/ws/ticket') tickets++;
  });
  await signIn(page, 'admin', ADMIN_PW);
  await page.locator('.badge--open').getByText('Live').waitFor();
  check(tickets === 1 && relays.length === 1, `one ticket and one connection, got ${tickets} and ${relays.length}`);
  await relays[0].ws.close();
  await relays[0].server.close();
  await page.locator('.badge--reconnecting, .badge--connecting').waitFor();
  await page.locator('.badge--open').getByText('Live').waitFor();
  check(tickets === 2 && relays.length === 2, `a new ticket for the new connection, got ${tickets} and ${relays.length}`);
  noScriptErrors(page);
});

let created = null;

test('the administrator signs in and creates a user in the console', async ({ context }) => {
  const page = await newPage(context);
  await signIn(page, 'admin', ADMIN_PW);
  await page.getByTestId('new-room').getByRole('heading', { name: 'Start a room' }).waitFor();
  await page.goto(`${BASE}/admin`);
  await page.getByRole('heading', { name: 'Users' }).waitFor();
  await page.getByTestId('user-table').getByRole('rowheader').getByText('admin', { exact: true }).waitFor();
  // The gauges draw a chart, or say plainly that there is nothing to draw.
  await page.getByTestId('gauge-chart').or(page.getByTestId('gauges-empty')).first().waitFor();
  // The update panel says why nothing can be started on a server without an update key.
  await page.getByRole('heading', { name: 'Update' }).waitFor();
  await page.getByText('Updates are off: set [main] update_public_key').waitFor();

  const name = `alice${randomBytes(3).toString('hex')}`;
  const password = randomBytes(12).toString('base64url');
  await page.getByRole('button', { name: 'New user' }).click();
  const form = page.getByTestId('user-form');
  await form.getByLabel('Name').fill(name);
  await form.getByLabel('E-mail').fill(`${name}@example.org`);
  await form.getByLabel('Password').fill(password);
  await form.getByRole('button', { name: 'Create user' }).click();
  await page.getByRole('status').getByText(`User ${name} created.`).waitFor();
  await page.getByTestId('user-table').getByRole('rowheader').getByText(name).waitFor();

  // The same name again: the server's refusal header becomes a message in the dialog.
  await page.getByRole('button', { name: 'New user' }).click();
  await form.getByLabel('Name').fill(name);
  await form.getByLabel('Password').fill(password);
  await form.getByRole('button', { name: 'Create user' }).click();
  await form.getByRole('alert').getByText('Another account already has this name.').waitFor();
  await form.getByRole('button', { name: 'Cancel' }).click();

  // Search narrows the list to the new user.
  await page.getByLabel('Search users').fill(name.slice(0, 7).toUpperCase());
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=user-table] tbody tr').length === 1);
  await page.getByLabel('Search users').fill('');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=user-table] tbody tr').length === 2);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(artifacts, 'console.png'), fullPage: true });
  noScriptErrors(page);
  created = { name, password };
});

test('the new user signs in', async ({ browser }) => {
  check(created, 'a user from the previous case');
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await newPage(context);
  await signIn(page, created.name, created.password);
  await page.getByTestId('room-area').waitFor();
  check((await page.locator('a[href="/admin"]').count()) === 0, 'no console link for a user');
  await page.screenshot({ path: join(artifacts, 'app.png') });
  // A user is no administrator: the console sends them back to the app, which says so, and
  // they stay signed in.
  await page.goto(`${BASE}/admin`);
  check(new URL(page.url()).pathname === '/', `the console refused a user, at ${page.url()}`);
  await page.getByTestId('not-allowed').getByText('You are not allowed to open the administration console', { exact: false }).waitFor();
  await page.reload();
  await page.getByTestId('user-name').getByText(created.name, { exact: true }).waitFor();
  noScriptErrors(page);
  await context.close();
});

// Every peer connection of the page, so the tests can read its inbound RTP statistics.
function capturePeers() {
  const P = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = class extends P {
    constructor(...a) {
      super(...a);
      window.__pcs.push(this);
    }
  };
}

async function callPage(browser, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(WAIT);
  await context.addInitScript(capturePeers);
  return newPage(context);
}

// Inbound media so far: decoded video frames and audio bytes over all peer connections, and
// the frames the remote tiles have shown.
function inbound(page) {
  return page.evaluate(async () => {
    const out = { frames: 0, videoBytes: 0, audioBytes: 0, shown: 0 };
    for (const pc of window.__pcs) {
      if (pc.connectionState === 'closed') continue;
      for (const s of (await pc.getStats()).values()) {
        if (s.type !== 'inbound-rtp') continue;
        if (s.kind === 'video') {
          out.frames += s.framesDecoded ?? 0;
          out.videoBytes += s.bytesReceived ?? 0;
        } else out.audioBytes += s.bytesReceived ?? 0;
      }
    }
    for (const v of document.querySelectorAll('[data-testid=tile-remote] video')) out.shown += v.getVideoPlaybackQuality().totalVideoFrames;
    return out;
  });
}

// Waits until video frames and audio keep arriving and remote tiles keep showing frames.
async function mediaFlows(page, who) {
  const a = await inbound(page);
  const end = Date.now() + WAIT;
  for (;;) {
    await page.waitForTimeout(400);
    const b = await inbound(page);
    if (b.frames >= a.frames + 15 && b.shown >= a.shown + 15 && b.audioBytes >= a.audioBytes + 2000) return b;
    check(Date.now() < end, `${who} receives video and audio, from ${JSON.stringify(a)} to ${JSON.stringify(b)}`);
  }
}

function chatLines(page) {
  return page.getByTestId('chat').getByTestId('chat-line');
}

async function openChat(page) {
  const side = page.getByRole('complementary', { name: 'Chat and people' });
  if (!(await side.isVisible())) await page.getByRole('toolbar').getByRole('button', { name: /^Chat/ }).click();
  await page.getByRole('tab', { name: 'Chat' }).click();
}

async function sendChat(page, text, to = 'Everybody') {
  await openChat(page);
  await page.getByLabel('Send to').selectOption({ label: to });
  await page.getByLabel('Message', { exact: true }).fill(text);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
}

test('a user and a guest from the room link see and hear each other, chat privately, and come back after a cut channel', async ({ browser }) => {
  check(created, 'a user from an earlier case');
  const host = await callPage(browser);
  const relays = [];
  await host.routeWebSocket(/\/ws\/channel$/, (ws) => relays.push({ ws, server: ws.connectToServer() }));
  await signIn(host, created.name, created.password);
  await host.getByLabel('Room name').fill('Design <b>review</b>');
  await host.getByRole('button', { name: 'Create room' }).click();
  await joinCall(host, 'Alice', { action: 'Create and join' });
  // Names and titles are text, never markup.
  await host.getByTestId('room-title').getByText('Design <b>review</b>', { exact: true }).waitFor();
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(host.url()).hash)?.[1];
  check(ref, `the address names the room, at ${host.url()}`);

  const guest = await callPage(browser, { width: 390, height: 780 });
  await guest.goto(`${BASE}/#ref=${ref}`);
  await guest.getByRole('button', { name: 'Join as guest' }).click();
  await joinCall(guest, 'Gus');
  const [hs, gs] = await Promise.all([mediaFlows(host, 'the user'), mediaFlows(guest, 'the guest')]);
  log('media', JSON.stringify({ host: hs, guest: gs }));
  await host.getByTestId('tile-remote').and(host.locator('[data-member]')).first().waitFor();
  check((await host.getByTestId('remote-audio').count()) === 1 && (await guest.getByTestId('remote-audio').count()) === 1, 'each plays the other one\'s sound');
  // The server names an active speaker (the fake tones are too quiet for the level reports):
  // its tile gets the ring.
  await host.locator('.tile--speaker').first().waitFor();
  await host.evaluate(() => document.fonts.ready);
  await host.screenshot({ path: join(artifacts, 'call.png') });
  await guest.screenshot({ path: join(artifacts, 'call-phone.png') });

  // A third member, without camera or microphone, sees the public message but not the private one.
  const third = await callPage(browser);
  await signIn(third, 'admin', ADMIN_PW);
  await third.goto(`${BASE}/#ref=${ref}`);
  await third.getByTestId('linked-room').getByRole('button', { name: 'Join' }).click();
  await joinCall(third, 'Tess', { mic: false, cam: false });
  await sendChat(host, 'hello all, see https://example.org/notes <img src=x onerror=alert(1)>');
  for (const p of [guest, third]) {
    await openChat(p);
    const line = chatLines(p).filter({ hasText: 'hello all' });
    await line.waitFor();
    check((await line.locator('a[href="https://example.org/notes"][rel~=noopener]').count()) === 1, 'the address became a link');
    check((await line.locator('img').count()) === 0 && (await line.innerText()).includes('<img src=x'), 'markup in the text stays text');
  }
  await sendChat(guest, 'just for you, Alice', 'Alice (private)');
  await chatLines(host).filter({ hasText: 'just for you' }).getByText('privately to you').waitFor();
  await chatLines(guest).filter({ hasText: 'just for you' }).getByText('privately to Alice').waitFor();
  await host.waitForTimeout(500);
  check((await chatLines(third).filter({ hasText: 'just for you' }).count()) === 0, 'the private message reached nobody else');
  // The whiteboard opens in a tab of its own; the others are told.
  const [board] = await Promise.all([host.context().waitForEvent('page'), host.getByRole('button', { name: 'Open whiteboard' }).click()]);
  // A new tab may still show about:blank when it is announced.
  await board.waitForURL(/\/whiteboard\/#/, { waitUntil: 'commit' });
  check(/\/whiteboard\/#[0-9a-f-]{36}$/.test(board.url()), `the whiteboard of the room, at ${board.url()}`);
  await board.close();
  await third.getByTestId('call-notice').getByText('Alice opened the whiteboard.').waitFor();
  await third.getByRole('toolbar').getByRole('button', { name: 'People' }).click();
  for (const name of ['Alice', 'Gus']) await third.getByTestId('member-list').getByText(name, { exact: true }).waitFor();
  await third.getByRole('button', { name: 'Leave' }).click();
  await third.getByTestId('new-room').waitFor();
  noScriptErrors(third);
  await third.context().close();

  // The user's channel is cut: a new ticket, the room joined again, media both ways again.
  check(relays.length === 1, `one channel so far, got ${relays.length}`);
  await relays[0].ws.close();
  await relays[0].server.close();
  await host.locator('[data-testid=call][data-phase=rejoining]').waitFor();
  await host.locator('[data-testid=call][data-phase=live]').waitFor();
  check(relays.length === 2, `a second channel, got ${relays.length}`);
  await Promise.all([mediaFlows(host, 'the user after the cut'), mediaFlows(guest, 'the guest after the cut')]);
  check((await chatLines(host).filter({ hasText: 'hello all' }).count()) === 1, 'the chat survives the rejoin');

  // Muting pauses the producer: the other side's tile says so.
  await host.getByRole('button', { name: 'Mute' }).click();
  await guest.locator('[data-testid=tile-remote] .tile__mic-off').waitFor();
  await host.getByRole('button', { name: 'Unmute' }).click();
  await guest.locator('[data-testid=tile-remote] .tile__mic-off').waitFor({ state: 'detached' });
  noScriptErrors(host);
  noScriptErrors(guest);
  await guest.context().close();
  await host.context().close();
});

// A guest who was in one room opens the link of another open room: it comes in as that room's
// guest (its session for the first one replaced) and joins, instead of a dead end.
test('a guest of one room joins another room by its link', async ({ browser }) => {
  check(created, 'a user from an earlier case');
  // Two open rooms, each with its owner in it (one user holds one channel at a time).
  const hosts = [];
  const refs = [];
  for (const [owner, password, name] of [['admin', ADMIN_PW, 'First room'], [created.name, created.password, 'Second room']]) {
    const host = await callPage(browser);
    hosts.push(host);
    await signIn(host, owner, password);
    await host.getByLabel('Room name').fill(name);
    await host.getByRole('button', { name: 'Create room' }).click();
    await joinCall(host, owner, { action: 'Create and join', mic: false, cam: false });
    refs.push(/ref=([0-9a-f-]{36})/.exec(new URL(host.url()).hash)?.[1]);
  }
  check(refs.every(Boolean) && refs[0] !== refs[1], `two rooms, got ${refs}`);
  const guest = await callPage(browser);
  await guest.goto(`${BASE}/#ref=${refs[0]}`);
  await guest.getByRole('button', { name: 'Join as guest' }).click();
  await joinCall(guest, 'Gus', { mic: false, cam: false });
  await guest.getByTestId('room-title').getByText('First room', { exact: true }).waitFor();
  await guest.close();
  // Later, the other room's link in the same browser.
  const later = await newPage(guest.context());
  await later.goto(`${BASE}/#ref=${refs[1]}`);
  await joinCall(later, 'Gus', { mic: false, cam: false });
  await later.getByTestId('room-title').getByText('Second room', { exact: true }).waitFor();
  check(!(await later.getByText('only its owner can start it again', { exact: false }).isVisible()), 'no dead end');
  noScriptErrors(later);
  await later.context().close();
  for (const h of hosts) await h.context().close();
});

// Each member in a browser of its own, whose camera shows the member's colour and whose
// microphone plays its tone: the composed file must show both colours in their tiles and
// carry both tones.
test('the owner records a call; after the room closed the lobby offers the recording, which downloads as VP9 and Opus', async () => {
  check(created, 'a user from an earlier case');
  const browsers = [];
  try {
    for (const m of MEMBER_MEDIA) {
      browsers.push(await chromium.launch({ executablePath: CHROMIUM, args: [...FLAGS, ...fakeCaptureFlags(tmp, m)], headless: true, timeout: WAIT }));
    }
    await recordedCall(browsers[0], browsers[1]);
  } finally {
    for (const b of browsers) await b.close().catch(() => {});
  }
});

// Waits until n of the recorders' pieces (<start>-<user>-<a|v>.webm, one per member and kind)
// hold media.
async function writingPieces(n) {
  const root = join(tmp, 'data', 'recordings');
  const held = () => {
    const kinds = new Set();
    const walk = (d) => {
      for (const e of readdirSync(d, { withFileTypes: true })) {
        const p = join(d, e.name);
        if (e.isDirectory()) walk(p);
        else if (/^[0-9]+-[0-9]+-[av]\.webm$/.test(e.name) && statSync(p).size > 4096) kinds.add(e.name.replace(/^[0-9]+-/, ''));
      }
    };
    try {
      walk(root);
    } catch {
      // not made yet, or a piece renamed meanwhile
    }
    return kinds.size;
  };
  const end = Date.now() + WAIT;
  while (held() < n) {
    check(Date.now() < end, `${n} recorded pieces with media within ${WAIT} ms, got ${held()}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function recordedCall(ownerBrowser, otherBrowser) {
  const owner = await callPage(ownerBrowser);
  await signIn(owner, created.name, created.password);
  const title = 'Recorded <i>demo</i>';
  await owner.getByLabel('Room name').fill(title);
  await owner.getByRole('button', { name: 'Create room' }).click();
  await joinCall(owner, 'Alice', { action: 'Create and join' });
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(owner.url()).hash)?.[1];
  check(ref, `the address names the room, at ${owner.url()}`);
  const other = await callPage(otherBrowser);
  await signIn(other, 'admin', ADMIN_PW);
  await other.goto(`${BASE}/#ref=${ref}`);
  await other.getByTestId('linked-room').getByRole('button', { name: 'Join' }).click();
  await joinCall(other, 'Otto');
  await Promise.all([mediaFlows(owner, 'the owner'), mediaFlows(other, 'the other member')]);
  check((await other.getByRole('button', { name: 'Start recording' }).count()) === 0, 'only the owner may record');

  await owner.getByRole('button', { name: 'Start recording' }).click();
  // Both at once: the notice goes by itself after a few seconds.
  await Promise.all(
    [owner, other].map(async (p) => {
      await p.locator('.rec-badge').getByText('Recording').waitFor();
      await p.getByTestId('call-notice').getByText('Recording has started.').waitFor();
    }),
  );
  // The recorders of the sanitizer build can take seconds to start on two busy processors, and
  // a video piece starts at its first key frame: the 7 s count from when every member's sound
  // and picture are being written.
  await writingPieces(4);
  await owner.waitForTimeout(7000);
  await owner.getByRole('button', { name: 'Stop recording' }).click();
  await other.locator('.rec-badge').waitFor({ state: 'detached' });
  for (const p of [other, owner]) {
    await p.getByRole('button', { name: 'Leave' }).click();
    await p.getByTestId('new-room').waitFor();
  }

  // The room closes, its recorders finish and the pieces are composed: the lobby says so.
  const ready = owner.getByTestId('recording-ready');
  await ready.waitFor({ timeout: 90000 });
  log('recording ready');
  check((await ready.innerText()).includes(`The recording of ${title} is ready.`) && (await ready.locator('i').count()) === 0, 'the room\'s name shown as text');
  await other.getByTestId('recording-ready').getByText(title, { exact: false }).waitFor();
  const link = ready.getByRole('link', { name: 'Download the recording' });
  const href = await link.getAttribute('href');
  check(/^\/rec\/[0-9a-f-]{36}$/.test(href ?? ''), `a link to the recording, got ${href}`);
  await owner.evaluate(() => document.fonts.ready);
  await owner.screenshot({ path: join(artifacts, 'recording-ready.png') });

  // The page's own session downloads it.
  const got = await owner.evaluate(async (h) => {
    const r = await fetch(h);
    const blob = await r.blob();
    const url = await new Promise((res) => {
      const fr = new FileReader();
      fr.onload = () => res(fr.result);
      fr.readAsDataURL(blob);
    });
    return { status: r.status, type: r.headers.get('content-type'), data: String(url).split(',')[1] ?? '' };
  }, href);
  check(got.status === 200 && got.type === 'video/webm', `the file, got ${got.status} ${got.type}`);
  // Kept with the screenshots, so that a failed check can be looked at and listened to.
  const file = join(artifacts, 'recording.webm');
  writeFileSync(file, Buffer.from(got.data, 'base64'));
  const probe = spawnSync(FFPROBE, ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,codec_name,width,height', '-of', 'json', file], { encoding: 'utf8' });
  check(probe.status === 0, `ffprobe reads the download: ${probe.stderr}`);
  const info = JSON.parse(probe.stdout);
  const video = info.streams.find((x) => x.codec_type === 'video');
  const audio = info.streams.find((x) => x.codec_type === 'audio');
  const duration = Number(info.format.duration);
  log(`recording: ${Buffer.byteLength(got.data, 'base64')} bytes, ${duration} s`);
  check(video?.codec_name === 'vp9' && video.width === 1280 && video.height === 960, `VP9 1280x960, got ${JSON.stringify(video)}`);
  check(audio?.codec_name === 'opus', `Opus sound, got ${JSON.stringify(audio)}`);
  check(duration > 2, `more than 2 s recorded, got ${duration}`);

  // By content: two tiles side by side, each its member's colour for most of the recording
  // (which member is on the left follows the pieces' order), and both tones in the mix.
  const frames = tileColours(file, [{ x: 0, y: 0, w: 640, h: 960 }, { x: 640, y: 0, w: 640, h: 960 }]);
  const [a, b] = MEMBER_MEDIA.map((m) => m.rgb);
  const shows = (f, l, r) => near(f[0], l) && near(f[1], r);
  const ab = frames.filter((f) => shows(f, a, b)).length;
  const ba = frames.filter((f) => shows(f, b, a)).length;
  const fmtRgb = (c) => c.map((v) => Math.round(v)).join(',');
  log(`tiles: ${frames.length} frames, ${Math.max(ab, ba)} show both members' colours; middle frame ${frames[frames.length >> 1]?.map(fmtRgb).join(' | ')}`);
  check(frames.length >= 8 && Math.max(ab, ba) >= frames.length * 0.7,
    `each tile shows its member's colour in most frames, got ${Math.max(ab, ba)} of ${frames.length}; frames ${frames.filter((_, i) => i % 4 === 0).map((f) => f.map(fmtRgb).join(' | ')).join('; ')}`);
  const tones = tonePresence(file, MEMBER_MEDIA.map((m) => m.tone));
  log(`tones: ${tones.sounding} sounding blocks, shares ${tones.shares.map((x) => x.toFixed(2)).join(' ')}`);
  check(tones.sounding >= 6, `sound in the recording, got ${tones.sounding} sounding half-seconds`);
  MEMBER_MEDIA.forEach((m, k) => check(tones.shares[k] >= 0.5, `${m.name}'s ${m.tone} Hz tone in most of the mix, got ${tones.shares[k].toFixed(2)}`));
  noScriptErrors(owner);
  noScriptErrors(other);
  await other.context().close();
  await owner.context().close();
}

test('a refused camera and microphone are explained, and the call goes on without them', async ({ context }) => {
  await context.addInitScript(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
  });
  const page = await newPage(context);
  await signIn(page, created.name, created.password);
  await page.getByLabel('Room name').fill('Quiet room');
  await page.getByRole('button', { name: 'Create room' }).click();
  await page.getByTestId('media-problem').getByText('Velmo may not use your camera and microphone: access was refused.', { exact: false }).waitFor();
  await joinCall(page, 'Ann', { action: 'Create and join' });
  await page.getByRole('button', { name: 'Unmute' }).click();
  await page.getByRole('status').getByText('Velmo may not use your microphone: access was refused.', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Leave' }).click();
  await page.getByTestId('new-room').waitFor();
  noScriptErrors(page);
});

try {
  await startServer();
  log(`velmo listening on ${BASE}`);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS, headless: true, timeout: WAIT });
  log(`chromium ${browser.version()}`);
  for (const c of cases) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(WAIT);
    const t0 = Date.now();
    try {
      await c.fn({ context, browser });
      passed++;
      log(`ok   ${c.name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      log(`FAIL ${c.name}: ${e.stack ?? e}`);
      const page = context.pages()[0];
      if (page) await page.screenshot({ path: join(artifacts, `failed-${cases.indexOf(c)}.png`) }).catch(() => {});
      // The recorders' pieces too, so that a recording can be told from its composition.
      const pieces = join(tmp, 'data', 'recordings');
      if (existsSync(pieces)) cpSync(pieces, join(artifacts, 'recordings'), { recursive: true });
    }
    await context.close();
  }
} catch (e) {
  failed++;
  log(`FAIL setup: ${e.stack ?? e}`);
} finally {
  await browser?.close().catch(() => {});
  await stopServer();
  if (failed) {
    try {
      process.stdout.write(`---- velmo log\n${readFileSync(join(tmp, 'velmo.log'), 'utf8').slice(-8000)}\n`);
    } catch {
      // no log
    }
  }
  rmSync(tmp, { recursive: true, force: true });
}
log(`screenshots in ${artifacts}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
