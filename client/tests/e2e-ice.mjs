// The web client's media after a cut media path, in Debian's Chromium against the real server:
//   node e2e-ice.mjs VELMO_EXE ARTIFACT_DIR
// Two members see each other; then the media ports are cut (nft, in the loopback-only network
// namespace of run-e2e.sh) until the browsers' transports fail, while the signalling channel
// stays up. Once the path is back, media comes back on the same peer connections: the client
// restarts ICE with the credentials the server answers, without joining again.
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, MEDIA_FLAGS, Velmo, check, log } from './lib.mjs';

const [exe, artifacts] = process.argv.slice(2);
if (!exe || !artifacts) {
  console.error('usage: e2e-ice.mjs VELMO_EXE ARTIFACT_DIR');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });

// The media ports: a range of their own, so that the rule cuts them and not the web port.
const PORTS = [47000, 47999];
const velmo = new Velmo(exe, 20000 + (process.pid % 20000), 'velmo-e2e-ice-', `ports = ${PORTS[0]}..${PORTS[1]}\n`);

function nft(script) {
  const r = spawnSync('nft', ['-f', '-'], { input: script, encoding: 'utf8' });
  check(!r.error && r.status === 0, `nft: ${r.error?.message ?? r.stderr}`);
}
const range = `${PORTS[0]}-${PORTS[1]}`;
const cut = () =>
  nft(`table inet e2eice {
  chain out { type filter hook output priority 0; policy accept;
    udp dport ${range} drop; udp sport ${range} drop; tcp dport ${range} drop; tcp sport ${range} drop; }
}`);
const uncut = () => nft('delete table inet e2eice');

// Every peer connection of the page, for its states and inbound statistics; __failed counts
// the times one failed (the client may restart it at once).
function capturePeers() {
  const P = window.RTCPeerConnection;
  window.__pcs = [];
  window.__failed = 0;
  window.RTCPeerConnection = class extends P {
    constructor(...a) {
      super(...a);
      window.__pcs.push(this);
      this.addEventListener('connectionstatechange', () => {
        if (this.connectionState === 'failed') window.__failed++;
      });
    }
  };
}

async function callPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(20000);
  await context.addInitScript(capturePeers);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

async function signIn(page, name, password) {
  await page.goto(`${velmo.base}/login.html`);
  await page.getByLabel('User name').fill(name);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await Promise.all([page.waitForURL(`${velmo.base}/`), page.getByRole('button', { name: 'Sign in' }).click()]);
}

async function joinCall(page, memberName, action) {
  const pre = page.getByTestId('prejoin');
  await pre.waitFor();
  await pre.getByLabel('Your name').fill(memberName);
  await pre.getByRole('button', { name: action }).click();
  await page.locator('[data-testid=call][data-phase=live]').waitFor();
}

// Decoded video frames and audio bytes over the page's peer connections, and their states.
function inbound(page) {
  return page.evaluate(async () => {
    const out = { frames: 0, audioBytes: 0, pcs: window.__pcs.length, states: [] };
    for (const pc of window.__pcs) {
      out.states.push(pc.connectionState);
      if (pc.connectionState === 'closed') continue;
      for (const s of (await pc.getStats()).values()) {
        if (s.type !== 'inbound-rtp') continue;
        if (s.kind === 'video') out.frames += s.framesDecoded ?? 0;
        else out.audioBytes += s.bytesReceived ?? 0;
      }
    }
    return out;
  });
}

async function mediaFlows(page, who, ms) {
  const a = await inbound(page);
  const end = Date.now() + ms;
  for (;;) {
    await page.waitForTimeout(400);
    const b = await inbound(page);
    if (b.frames >= a.frames + 15 && b.audioBytes >= a.audioBytes + 2000) return b;
    check(Date.now() < end, `${who} receives video and audio, from ${JSON.stringify(a)} to ${JSON.stringify(b)}`);
  }
}

let failed = 0;
let browser = null;
let isCut = false;
try {
  await velmo.start();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_FLAGS, ...MEDIA_FLAGS] });
  const host = await callPage(browser);
  await signIn(host, 'admin', velmo.adminPassword);
  await host.getByLabel('Room name').fill('Cut path');
  await host.getByRole('button', { name: 'Create room' }).click();
  await joinCall(host, 'Alice', 'Create and join');
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(host.url()).hash)?.[1];
  check(ref, `the address names the room, at ${host.url()}`);
  const guest = await callPage(browser);
  await guest.goto(`${velmo.base}/#ref=${ref}`);
  await guest.getByRole('button', { name: 'Join as guest' }).click();
  await joinCall(guest, 'Gus', 'Join now');
  const before = await Promise.all([mediaFlows(host, 'the host', 20000), mediaFlows(guest, 'the guest', 20000)]);
  log('media before the cut', JSON.stringify(before));

  cut();
  isCut = true;
  // The browsers notice: their transports fail (ICE gives up after some tens of seconds).
  const end = Date.now() + 90000;
  for (;;) {
    const states = await Promise.all([host, guest].map((p) => p.evaluate(() => [window.__failed, ...window.__pcs.map((pc) => pc.connectionState)])));
    if (states.every((s) => s[0] >= 2)) break;  // each page's two transports
    check(Date.now() < end, `the transports fail while the path is cut, got ${JSON.stringify(states)}`);
    await host.waitForTimeout(500);
  }
  log('transports failed');
  uncut();
  isCut = false;
  const after = await Promise.all([mediaFlows(host, 'the host after the cut', 30000), mediaFlows(guest, 'the guest after the cut', 30000)]);
  log('media after the cut', JSON.stringify(after));
  for (const [i, p] of [host, guest].entries()) {
    check(after[i].pcs === before[i].pcs, `the same peer connections carry it (${before[i].pcs} then ${after[i].pcs})`);
    check((await p.locator('[data-testid=call][data-phase=live]').count()) === 1, 'the call stayed live');
    check(p.errors.length === 0, `no script errors, got ${p.errors.join('; ')}`);
  }
  log('ok   media comes back after a cut path without joining again');
} catch (e) {
  failed++;
  log(`FAIL media comes back after a cut path without joining again: ${e.stack ?? e}`);
  for (const [i, ctx] of (browser?.contexts() ?? []).entries())
    await ctx.pages()[0]?.screenshot({ path: join(artifacts, `ice-failed-${i}.png`) }).catch(() => {});
} finally {
  if (isCut) uncut();
  await browser?.close().catch(() => {});
  await velmo.stop();
  if (failed) process.stdout.write(`---- velmo log\n${velmo.logTail(8000)}\n`);
  velmo.cleanup();
}
console.log(`${failed ? 0 : 1} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
