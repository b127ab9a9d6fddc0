// Browser tests of the whiteboard page in Debian's Chromium against the real server:
//   node e2e-whiteboard.mjs VELMO_EXE ARTIFACT_DIR
// Starts velmo on 127.0.0.1 with a fresh data directory; members open rooms over the
// signalling channel from a page of their own (as the app does) and then the room's
// whiteboard link. Screenshots go to ARTIFACT_DIR. Meant to run inside a loopback-only
// network namespace (tests/e2e/run.sh).
import { randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, LOOPBACK_RTC, Velmo, check, log, noScriptErrors, sessionId } from './lib.mjs';

const [exe, artifacts] = process.argv.slice(2);
if (!exe || !artifacts) {
  console.error('usage: e2e-whiteboard.mjs VELMO_EXE ARTIFACT_DIR');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });

const velmo = new Velmo(exe, LOOPBACK_RTC, { port: 20000 + ((process.pid + 7919) % 20000), prefix: 'velmo-e2e-wb-' });
const BASE = velmo.base;
let browser = null;
let passed = 0;
let failed = 0;

let adminCookie = null;
let users = 0;
const contexts = [];
// A browser context signed in as a new user (the first one as the administrator).
async function member(label) {
  let cookie;
  if (!adminCookie) {
    cookie = adminCookie = await velmo.signIn('admin', velmo.adminPassword);
  } else {
    const name = `${label.toLowerCase()}${++users}${randomBytes(2).toString('hex')}`;
    const password = randomBytes(12).toString('base64url');
    cookie = await velmo.userCreate(adminCookie, name, password);
  }
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(15000);
  await context.addCookies([{ name: 'sessionid', value: sessionId(cookie), url: BASE }]);
  contexts.push(context);
  return { label, context };
}

// The member's signalling channel in a page of its own, as the app holds it; joins or
// creates a room and answers the room_create reply.
async function openRoom(m, room) {
  const page = await m.context.newPage();
  await page.goto(`${BASE}/robots.txt`);
  const reply = await page.evaluate(async ({ room, name }) => {
    const ticket = (await (await fetch('/ws/ticket')).text()).trim();
    const ws = new WebSocket(`ws://${location.host}/ws/channel`);
    await new Promise((resolve, reject) => {
      ws.onerror = () => reject(new Error('channel failed'));
      ws.onopen = () => ws.send(ticket);
      ws.onmessage = (e) => (e.data === '{}' ? resolve() : reject(new Error(`ticket answer ${e.data}`)));
    });
    window.channel = ws;
    return new Promise((resolve) => {
      ws.onmessage = (e) => {
        const d = JSON.parse(e.data);
        if (d.hook === 'create') resolve(d);
      };
      ws.send(JSON.stringify({ cmd: 'room_create', hook: 'create', room, member: { name } }));
    });
  }, { room, name: m.label });
  check(!reply.error && typeof reply.whiteboard === 'string', `room_create answers a whiteboard link, got ${JSON.stringify(reply).slice(0, 200)}`);
  await page.evaluate(() => window.channel.send(JSON.stringify({ cmd: 'whiteboard_open' })));
  return reply;
}

// The whiteboard page of a member, with the element frames it sent and received.
async function openBoard(m, link, { relay = false } = {}) {
  const page = await m.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.sent = [];
  page.received = [];
  page.responses = [];
  page.on('response', (r) => page.responses.push({ url: r.url(), status: r.status() }));
  page.relays = [];
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/whiteboard/ws/')) return;
    ws.on('framesent', (f) => page.sent.push(String(f.payload)));
    ws.on('framereceived', (f) => page.received.push(String(f.payload)));
  });
  if (relay) {
    // Through a relay of the test's own, which can cut the connection as a network would.
    await page.routeWebSocket(/\/whiteboard\/ws\//, (ws) => page.relays.push({ ws, server: ws.connectToServer() }));
  }
  await page.goto(`${BASE}${link}`);
  return page;
}

const status = (page) => page.getByTestId('wb-status');

async function waitLive(page) {
  await status(page).getByText('Live').waitFor();
}

// Dark pixels on the board's drawing canvas: strokes of the default colour.
function inkOf(page) {
  return page.evaluate(() => {
    const c = document.querySelector('canvas.excalidraw__canvas.static') ?? document.querySelector('canvas.excalidraw__canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i] < 90 && d[i + 1] < 90 && d[i + 2] < 90) n++;
    return n;
  });
}

async function waitInk(page, more, what) {
  const end = Date.now() + 10000;
  for (;;) {
    const ink = await inkOf(page);
    if (ink > more) return ink;
    if (Date.now() > end) throw new Error(`expected: ${what} (ink ${ink}, wanted over ${more})`);
    await page.waitForTimeout(100);
  }
}

async function drawRectangle(page, x, y, w, h) {
  await page.locator('label:has([data-testid=toolbar-rectangle])').click();
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + w / 2, y + h / 2, { steps: 4 });
  await page.mouse.move(x + w, y + h, { steps: 4 });
  await page.mouse.up();
}

const elementsIn = (frames, type) =>
  frames.flatMap((f) => {
    try {
      return Object.values(JSON.parse(f).e ?? {}).filter((e) => e && e.type === type);
    } catch {
      return [];
    }
  });

const cases = [];
const test = (name, fn) => cases.push({ name, fn });
// Signed in once for every case: the administrator and two users.
let ann = null;
let ben = null;
let cy = null;
let meeting = null;

test('two members of a meeting draw on one board, and a cut connection comes back with its drawing', async () => {
  const title = `<b>Plan</b> & "notes"`;
  const room = await openRoom(ann, { name: title, type: 'meeting' });
  await openRoom(ben, { uuid: room.room });
  meeting = room;
  const [a, b] = await Promise.all([openBoard(ann, room.whiteboard), openBoard(ben, room.whiteboard, { relay: true })]);
  await Promise.all([waitLive(a), waitLive(b)]);

  // The title is the room's name, as text.
  check((await a.getByTestId('wb-title').textContent()) === title, 'the room name as the title');
  check((await a.getByTestId('wb-bar').locator('b').count()) === 0, 'no markup from the room name');
  check((await a.title()) === `${title} · Whiteboard`, `the page title, got ${await a.title()}`);
  // Each sees the other as a collaborator.
  await status(a).getByText('1 other').waitFor();
  await status(b).getByText('1 other').waitFor();
  check((await a.getByTestId('wb-readonly').count()) === 0, 'a meeting member may draw');
  // The page and the drawing library's run-time files all come from the server's memory.
  const bad = a.responses.filter((r) => r.status >= 400);
  check(bad.length === 0, `every file of the page found, missing ${bad.map((r) => r.url).join(' ')}`);
  const vendor = a.responses.find((r) => /\/whiteboard\/excalidraw-assets\/vendor-[0-9a-f]+\.js$/.test(r.url));
  check(vendor, 'the library loads its hashed vendor module from the board folder');
  for (const [path, type, cache, encoding] of [
    [new URL(vendor.url).pathname, 'application/javascript;charset=UTF-8', 'max-age=300', 'gzip'],
    ['/whiteboard/excalidraw-assets/Virgil.woff2', 'font/woff2', 'max-age=604800, immutable', null],
    ['/whiteboard/excalidraw-assets/Cascadia.woff2', 'font/woff2', 'max-age=604800, immutable', null],
  ]) {
    const r = await fetch(`${BASE}${path}`, { headers: { 'accept-encoding': 'gzip' } });
    const got = [r.status, r.headers.get('content-type'), r.headers.get('cache-control'), r.headers.get('content-encoding')];
    check(JSON.stringify(got) === JSON.stringify([200, type, cache, encoding]), `${path}: ${JSON.stringify(got)}`);
  }

  const before = await inkOf(b);
  await drawRectangle(a, 420, 260, 220, 140);
  await waitInk(b, before + 200, 'the rectangle drawn in one browser shows in the other');
  const sent = elementsIn(a.sent, 'rectangle');
  check(sent.length >= 1 && Number.isInteger(sent.at(-1).version), 'the page sent the rectangle with its version');
  check(elementsIn(b.received, 'rectangle').length >= 1, 'the other page received it');
  // A pointer moving over one board is relayed to the other.
  await a.mouse.move(700, 500, { steps: 3 });
  const pointerRelayed = () => b.received.some((f) => f.includes('"pointer"'));
  for (let i = 0; i < 50 && !pointerRelayed(); i++) await b.waitForTimeout(100);
  check(pointerRelayed(), 'the pointer is relayed');

  // Ben's connection drops; what he draws meanwhile reaches Ann once he is back.
  await b.relays[0].ws.close();
  await b.relays[0].server.close();
  await status(b).getByText('Reconnecting…').waitFor();
  const inkA = await inkOf(a);
  await status(b).getByText('Live').waitFor();
  await drawRectangle(b, 760, 420, 160, 120);
  check(b.relays.length === 2, `a new connection after the drop, got ${b.relays.length}`);
  await waitInk(a, inkA + 150, 'the rectangle drawn after the reconnect shows on the other side');
  await a.mouse.move(10, 700);
  await a.screenshot({ path: join(artifacts, 'whiteboard.png') });
  noScriptErrors(a);
  noScriptErrors(b);
});

test('in a webinar only the owner draws; the others watch in view mode', async () => {
  const room = await openRoom(ann, { name: 'Webinar board', type: 'webinar' });
  await openRoom(ben, { uuid: room.room });
  const [h, v] = await Promise.all([openBoard(ann, room.whiteboard), openBoard(ben, room.whiteboard)]);
  await Promise.all([waitLive(h), waitLive(v)]);
  await v.getByTestId('wb-readonly').getByText('View only').waitFor();
  check((await h.getByTestId('wb-readonly').count()) === 0, 'the owner may draw');
  check((await v.getByTestId('toolbar-rectangle').count()) === 0, 'no drawing tools in view mode');
  // A viewer is no collaborator of the others.
  await status(v).getByText('1 other').waitFor();
  check(!(await status(h).textContent()).includes('other'), 'the owner sees no writable collaborator');

  const before = await inkOf(v);
  await drawRectangle(h, 400, 300, 200, 150);
  await waitInk(v, before + 200, "the owner's drawing shows to the viewer");
  await v.mouse.move(300, 300);
  await v.mouse.down();
  await v.mouse.move(500, 500, { steps: 4 });
  await v.mouse.up();
  await v.waitForTimeout(300);
  check(!v.sent.some((f) => f.includes('"e"') || f.includes('"s"')), `a viewer sends no elements or state, sent ${v.sent.join(' ').slice(0, 200)}`);
  await v.screenshot({ path: join(artifacts, 'whiteboard-readonly.png') });
  noScriptErrors(h);
  noScriptErrors(v);
});

test('a user who is not a member of the room is told the board cannot be opened', async () => {
  check(meeting, 'the meeting of the first case');
  const stranger = cy;
  const s = await openBoard(stranger, meeting.whiteboard);
  await s.getByRole('alert').getByText('This whiteboard cannot be opened.', { exact: false }).waitFor();
  check(!s.received.some((f) => f.includes('"title"')), 'no title for a stranger');
  noScriptErrors(s);
});

try {
  await velmo.start();
  log(`velmo listening on ${BASE}`);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: BROWSER_FLAGS, headless: true, timeout: 30000 });
  log(`chromium ${browser.version()}`);
  ann = await member('Ann');
  [ben, cy] = await Promise.all([member('Ben'), member('Cy')]);
  for (const c of cases) {
    const t0 = Date.now();
    try {
      await c.fn();
      passed++;
      log(`ok   ${c.name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      log(`FAIL ${c.name}: ${e.stack ?? e}`);
      const pages = contexts.flatMap((ctx) => ctx.pages());
      for (const [i, p] of pages.entries()) await p.screenshot({ path: join(artifacts, `failed-wb-${cases.indexOf(c)}-${i}.png`) }).catch(() => {});
    }
    // The boards close; the members stay in their rooms.
    for (const ctx of contexts) for (const p of ctx.pages()) if (p.url().includes('/whiteboard/')) await p.close().catch(() => {});
  }
} catch (e) {
  failed++;
  log(`FAIL setup: ${e.stack ?? e}`);
} finally {
  await browser?.close().catch(() => {});
  await velmo.stop();
  if (failed) process.stdout.write(`---- velmo log\n${velmo.logTail(8000)}\n`);
  velmo.cleanup();
}
log(`screenshots in ${artifacts}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
