// Members acting at the same moment: the members of one room send transports_init, then
// transport_connect, then transport_produce, each step from every member's own channel in the
// same instant, while an onlooker outside the room pings over its channel and fetches a page.
// Shared by the liveness test (burst.mjs) and the benchmark (bench/rooms_burst_bench.mjs).
import { randomBytes } from 'node:crypto';
import { memberCapabilities, routerCodecs } from './rtc.mjs';

// n signed-in users (cookies), created one after another.
export async function usersCreate(server, adminCookie, n, tag) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(await server.userCreate(adminCookie, `${tag}${i}`, `pw-${tag}-${i}-${Date.now()}`));
  return out;
}

const fingerprint = () => [...randomBytes(32)].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join(':');

export function produceParams(kind, codec, ssrc) {
  const c = kind === 2
    ? { mimeType: 'audio/opus', payloadType: codec.preferredPayloadType, clockRate: 48000, channels: 2, parameters: {}, rtcpFeedback: [] }
    : { mimeType: 'video/VP8', payloadType: codec.preferredPayloadType, clockRate: 90000, parameters: {},
      rtcpFeedback: [{ type: 'nack', parameter: '' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }] };
  return { mid: kind === 2 ? '0' : '1', codecs: [c], headerExtensions: [], encodings: [{ ssrc }],
    rtcp: { cname: `burst-${ssrc}`, reducedSize: true, mux: true } };
}

// Sends every request of the step at once (one synchronous loop: no await between the sends)
// and collects each reply's latency; an error answer or a missing reply goes to errors.
async function step(name, sends, replyMs, out) {
  const t0 = Date.now();
  const pending = sends.map((send) => send());
  const results = await Promise.allSettled(pending);
  const replies = [];
  for (const r of results) {
    if (r.status === 'rejected') {
      out.errors.push(`${name}: ${r.reason?.message ?? r.reason}`);
      replies.push(null);
      continue;
    }
    out.replies.push(r.value.at - t0);
    if (r.value.error) out.errors.push(`${name}: ${r.value.error}`);
    replies.push(r.value);
  }
  out.steps.push({ name, ms: Date.now() - t0 });
  return replies;
}

// Pings and page fetches every 20 ms until stop() is called; their latencies go to out.
function onlooker(server, ch, out) {
  let running = true;
  const loop = async (fn, into) => {
    while (running) {
      const t0 = Date.now();
      try {
        await fn();
        into.push(Date.now() - t0);
      } catch (e) {
        out.errors.push(`onlooker: ${e.message ?? e}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const ping = loop(async () => {
    const r = await ch.request('ping', {}, 35000);
    if (r.error) throw new Error(`ping: ${r.error}`);
  }, out.pings);
  const page = loop(async () => {
    const res = await fetch(`${server.base}/robots.txt`, { signal: AbortSignal.timeout(35000) });
    await res.text();
    if (res.status !== 200) throw new Error(`GET /robots.txt: ${res.status}`);
  }, out.pages);
  return async () => {
    running = false;
    await Promise.all([ping, page]);
  };
}

// One round: the first cookie's member creates a room, the others join it, then the three
// steps run in bursts while the onlooker (its own cookie) watches.
// Returns { replies, pings, pages: latencies in ms; errors: texts; steps }.
export async function burstRound(server, cookies, onlookerCookie, replyMs = 35000) {
  const out = { replies: [], pings: [], pages: [], errors: [], steps: [] };
  const chans = await Promise.all(cookies.map((c) => server.channel(c)));
  const watcher = await server.channel(onlookerCookie);
  try {
    const room = await chans[0].request('room_create', { room: { name: 'burst', type: 'meeting' }, member: { name: 'M0' } });
    if (room.error) throw new Error(`room_create: ${room.error}`);
    const joins = await Promise.all(chans.slice(1).map((ch, i) =>
      ch.request('room_create', { room: { uuid: room.room }, member: { name: `M${i + 1}` } }, replyMs)));
    for (const j of joins) if (j.error) throw new Error(`join: ${j.error}`);
    const caps = room.rtpCapabilities;
    const { opus, vp8 } = routerCodecs(caps);
    const stop = onlooker(server, watcher, out);
    const rtpCapabilities = memberCapabilities(caps);
    const inits = await step('transports_init', chans.map((ch) => () =>
      ch.request('transports_init', { direction: 0, rtpCapabilities }, replyMs)), replyMs, out);
    const connects = [];
    const produces = [];
    inits.forEach((t, i) => {
      if (!t?.sendTransport || !t?.recvTransport) return;
      const dtlsParameters = { role: 'client', fingerprints: [{ algorithm: 'sha-256', value: fingerprint() }] };
      for (const tr of [t.sendTransport, t.recvTransport])
        connects.push(() => chans[i].request('transport_connect', { uuid: tr.id, dtlsParameters }, replyMs));
      for (const [kind, codec] of [[2, opus], [1, vp8]]) {
        const rtpParameters = produceParams(kind, codec, 10000 + i * 10 + kind);
        produces.push(() => chans[i].request('transport_produce', { kind, uuid: t.sendTransport.id, rtpParameters }, replyMs));
      }
    });
    await step('transport_connect', connects, replyMs, out);
    const made = await step('transport_produce', produces, replyMs, out);
    for (const p of made) if (p && !p.error && !p.id) out.errors.push('transport_produce: no producer id');
    await stop();
  } finally {
    for (const ch of chans) ch.close();
    watcher.close();
  }
  return out;
}

export const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
