// The web client's media after failed transports, in Debian's Chromium against the real server:
//   node e2e-ice.mjs VELMO_EXE ARTIFACT_DIR
// Two members see each other; then the media ports are cut (nft, in the loopback-only network
// namespace of tests/e2e/run.sh) until the browsers' transports fail, while the signalling channel
// stays up. Once the path is back, media comes back on the same peer connections: the client
// restarts ICE with the credentials the server answers, without joining again.
// Then a member joins while the DTLS handshakes on the media ports are dropped (STUN passes,
// so ICE connects): the worker's handshakes time out, and the member, shown as reconnecting,
// gets new transports and is back with media, still without joining again.
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, LOOPBACK_RTC, MEDIA_FLAGS, Velmo, check, joinCall, log } from './lib.mjs';

const [exe, artifacts] = process.argv.slice(2);
if (!exe || !artifacts) {
  console.error('usage: e2e-ice.mjs VELMO_EXE ARTIFACT_DIR');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });

// The media ports: a range of their own, so that the rule cuts them and not the web port.
const PORTS = [47000, 47999];
const velmo = new Velmo(exe, `${LOOPBACK_RTC}ports = ${PORTS[0]}..${PORTS[1]}\n`, { port: 20000 + (process.pid % 20000), prefix: 'velmo-e2e-ice-' });

function nft(script) {
  const r = spawnSync('nft', ['-f', '-'], { input: script, encoding: 'utf8' });
  check(!r.error && r.status === 0, `nft: ${r.error?.message ?? r.stderr}`);
}
const range = `${PORTS[0]}-${PORTS[1]}`;
// TCP to and from the media ports, but not the pages' own connections: a browser's ephemeral
// port can fall in the range, and cutting it would cut the page and its channel.
const tcpCut = `tcp dport ${range} tcp sport != ${velmo.port} drop; tcp sport ${range} tcp dport != ${velmo.port} drop;`;
const cut = () =>
  nft(`table inet e2eice {
  chain out { type filter hook output priority 0; policy accept;
    udp dport ${range} drop; udp sport ${range} drop; ${tcpCut} }
}`);
const uncut = () => nft('delete table inet e2eice');
// Every DTLS handshake record but a ClientHello, and every change of cipher spec; TCP too, so
// that ICE cannot pick a path the rule does not see.
const handshakeCut = () =>
  nft(`table inet e2edtls {
  chain out { type filter hook output priority 0; policy accept;
    ${tcpCut}
    udp dport ${range} @th,64,8 20 drop; udp sport ${range} @th,64,8 20 drop;
    udp dport ${range} @th,64,8 22 @th,168,8 != 1 drop; udp sport ${range} @th,64,8 22 @th,168,8 != 1 drop; }
}`);
const handshakeUncut = () => nft('delete table inet e2edtls');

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
  // The notices the call has shown: a transport's reconnecting, a lost channel's rejoin.
  window.__shown = [];
  new MutationObserver(() => {
    for (const id of ['call-media-reconnecting', 'call-reconnecting'])
      if (!window.__shown.includes(id) && document.querySelector(`[data-testid=${id}]`)) window.__shown.push(id);
  }).observe(document, { subtree: true, childList: true });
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
let isHandshakeCut = false;
try {
  await velmo.start();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: [...BROWSER_FLAGS, ...MEDIA_FLAGS] });
  const host = await callPage(browser);
  await signIn(host, 'admin', velmo.adminPassword);
  await host.getByLabel('Room name').fill('Cut path');
  await host.getByRole('button', { name: 'Create room' }).click();
  await joinCall(host, 'Alice', { action: 'Create and join' });
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(host.url()).hash)?.[1];
  check(ref, `the address names the room, at ${host.url()}`);
  const guest = await callPage(browser);
  await guest.goto(`${velmo.base}/#ref=${ref}`);
  await guest.getByRole('button', { name: 'Join as guest' }).click();
  await joinCall(guest, 'Gus', { action: 'Join now' });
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
}

const DTLS_CASE = 'a member whose DTLS handshakes failed is back with media without joining again';
try {
  check(browser, 'the browser runs');
  for (const ctx of browser.contexts()) await ctx.close();
  const host = await callPage(browser);
  await signIn(host, 'admin', velmo.adminPassword);
  await host.getByLabel('Room name').fill('Stuck handshake');
  await host.getByRole('button', { name: 'Create room' }).click();
  await joinCall(host, 'Hana', { action: 'Create and join' });
  const ref = /ref=([0-9a-f-]{36})/.exec(new URL(host.url()).hash)?.[1];
  check(ref, `the address names the room, at ${host.url()}`);
  // The host's send transport is up before the handshakes are cut.
  await host.waitForFunction(() => window.__pcs.some((pc) => pc.connectionState === 'connected'), null, { timeout: 30000 });
  handshakeCut();
  isHandshakeCut = true;
  const guest = await callPage(browser);
  await guest.goto(`${velmo.base}/#ref=${ref}`);
  await guest.getByRole('button', { name: 'Join as guest' }).click();
  await joinCall(guest, 'Gil', { action: 'Join now' });
  // The worker gives a handshake up after some 30 s; the guest's page says it reconnects.
  await guest.waitForFunction(() => window.__shown.includes('call-media-reconnecting'), null, { timeout: 120000 });
  log('the guest reconnects its media');
  await guest.screenshot({ path: join(artifacts, 'dtls-reconnecting.png') });
  handshakeUncut();
  isHandshakeCut = false;
  const after = await Promise.all([mediaFlows(host, 'the host after the handshakes', 60000), mediaFlows(guest, 'the guest after the handshakes', 60000)]);
  log('media after the handshakes', JSON.stringify(after));
  await guest.locator('[data-testid=call-media-reconnecting]').waitFor({ state: 'detached', timeout: 30000 });
  for (const p of [host, guest]) {
    check((await p.locator('[data-testid=call][data-phase=live]').count()) === 1, 'the call stayed live');
    const shown = await p.evaluate(() => window.__shown);
    check(!shown.includes('call-reconnecting'), `nobody joined again, the pages showed ${JSON.stringify(shown)}`);
    check(p.errors.length === 0, `no script errors, got ${p.errors.join('; ')}`);
  }
  await guest.screenshot({ path: join(artifacts, 'dtls-back.png') });
  log(`ok   ${DTLS_CASE}`);
} catch (e) {
  failed++;
  log(`FAIL ${DTLS_CASE}: ${e.stack ?? e}`);
  for (const [i, ctx] of (browser?.contexts() ?? []).entries())
    await ctx.pages()[0]?.screenshot({ path: join(artifacts, `dtls-failed-${i}.png`) }).catch(() => {});
} finally {
  if (isHandshakeCut) handshakeUncut();
  if (isCut) uncut();
  await browser?.close().catch(() => {});
  await velmo.stop();
  if (failed) process.stdout.write(`---- velmo log\n${velmo.logTail(8000)}\n`);
  velmo.cleanup();
}
console.log(`${2 - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
