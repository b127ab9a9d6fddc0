// End-to-end tests of rooms and media without a browser: node rooms.mjs VELMO_EXE
// Starts velmo on 127.0.0.1 with a fresh data directory, signs users in over HTTP, speaks the
// signalling channel and real WebRTC (werift) to the server's media worker. Meant to run
// inside a loopback-only network namespace (run.sh), so nothing can leave 127.0.0.1.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { Velmo, sleep } from './lib/velmo.mjs';
import { memberCapabilities, RecvPeer, routerCodecs, SendPeer, stunCheck } from './lib/rtc.mjs';

const [exe] = process.argv.slice(2);
if (!exe) {
  console.error('usage: rooms.mjs VELMO_EXE');
  process.exit(2);
}

const CONFIG = `[rtc]
listen_announced_ips = 127.0.0.1
[room]
idle_timeout_sec = 2
`;
const started = Date.now();
const log = (...a) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s]`, ...a);
function check(cond, what) {
  if (!cond) throw new Error(`expected: ${what}`);
}

const server = new Velmo(exe, CONFIG);
const closers = [];
const later = (fn) => closers.push(fn);

// A signed-in member's channel; the first user is the administrator.
let users = 0;
let adminCookie = null;
async function memberChannel() {
  users++;
  const cookie = users === 1 ? adminCookie : await server.userCreate(adminCookie, `user${users}`, `pw-${users}-${Date.now()}`);
  const ch = await server.channel(cookie);
  later(() => ch.close());
  return ch;
}

async function roomCreate(ch, type, name) {
  const r = await ch.request('room_create', { room: { name: `room ${type}`, type }, member: { name } });
  check(!r.error && r.room && r.member, `room_create answers the room and member, got ${JSON.stringify(r).slice(0, 200)}`);
  return r;
}

async function roomJoin(ch, room, name) {
  const r = await ch.request('room_create', { room: { uuid: room }, member: { name } });
  check(!r.error && r.room === room && r.member, `joining ${room}, got ${JSON.stringify(r).slice(0, 200)}`);
  return r;
}

async function transportsInit(ch, caps, direction) {
  const r = await ch.request('transports_init', { direction, rtpCapabilities: memberCapabilities(caps) });
  check(!r.error, `transports_init answers, got ${r.error}`);
  return r;
}

function consumerEvents(ch, n, ms = 15000) {
  const got = () => ch.events.filter((e) => e.cmd === 'consumer');
  return (async () => {
    const end = Date.now() + ms;
    while (got().length < n) {
      check(Date.now() < end, `${n} consumer announcements, got ${got().length}`);
      await sleep(20);
    }
    return got();
  })();
}

const cases = [];
// VELMO_E2E_ONLY=text runs only the cases whose name holds it.
const test = (name, fn) => (!process.env.VELMO_E2E_ONLY || name.includes(process.env.VELMO_E2E_ONLY)) && cases.push({ name, fn });

test('a member publishes Opus and VP8, another receives both, both hear its level and speaker, until it leaves', async () => {
  const a = await memberChannel();
  const b = await memberChannel();
  const room = await roomCreate(a, 'meeting', 'Alice');
  const caps = room.rtpCapabilities;
  const ta = await transportsInit(a, caps, 0);
  check(ta.sendTransport && ta.recvTransport, 'a meeting member gets a send and a receive transport');
  check(ta.sendTransport.iceCandidates.every((c) => c.ip === '127.0.0.1'), 'every candidate is on 127.0.0.1');
  // "-l 127.0.0.1" and listen_announced_ips name the same address: one candidate per protocol.
  for (const t of [ta.sendTransport, ta.recvTransport]) {
    const seen = t.iceCandidates.map((c) => `${c.ip}/${c.protocol}`).sort();
    check(seen.join() === '127.0.0.1/tcp,127.0.0.1/udp', `each address and protocol once, got ${seen.join()}`);
  }

  const sender = new SendPeer(a, caps, ta.sendTransport);
  later(() => sender.close());
  await sender.publish();
  log('published', JSON.stringify(sender.producers));

  const joined = await roomJoin(b, room.room, 'Bob');
  check(joined.members.some((m) => m[0] === room.member), 'the joiner sees the publisher in "members"');
  const tb = await transportsInit(b, caps, 2);
  check(tb.recvTransport && !tb.sendTransport, 'direction 2 gives only a receive transport');
  const acq = await b.request('acquire_room_streams');
  check(!acq.error, `acquire_room_streams answers, got ${acq.error}`);
  const ann = await consumerEvents(b, 2);
  check(ann.every((e) => e.memberId === room.member && e.producerPaused === false), 'announcements name the publisher');
  check(ann.every((e) => e.transportId === tb.recvTransport.id), 'announcements name the receive transport they are on');
  check(new Set(ann.map((e) => e.producerId)).size === 2 &&
    ann.every((e) => Object.values(sender.producers).includes(e.producerId)), 'one consumer per producer');
  check(ann.map((e) => e.kind).sort().join() === '1,2', 'one video and one audio consumer');

  const receiver = new RecvPeer(b, caps, tb.recvTransport);
  later(() => receiver.close());
  await receiver.consume(ann);
  // Several seconds of media: at least 3 s, longer on a loaded machine until 2 s of Opus
  // (20 ms packets) and 20 VP8 frames have come, 15 s at most.
  const s = receiver.stats;
  const t0 = Date.now();
  const enough = () => s.audio.packets >= 100 && s.video.frames >= 20;
  while (Date.now() - t0 < 3000 || (!enough() && Date.now() - t0 < 15000)) await sleep(100);
  log('received', JSON.stringify(s), `in ${Date.now() - t0} ms`);
  check(s.audio.packets >= 100 && s.audio.bytes > 2000, `Opus arrives (${s.audio.packets} packets)`);
  check(s.video.frames >= 20 && s.video.bytes > 20000, `VP8 frames arrive (${s.video.frames} frames)`);
  // The audio producer went to the room's observers: both members hear of its level.
  for (const ch of [a, b]) {
    const v = await ch.event((e) => e.event === 'VOLUMES' && e.data?.some((x) => x[0] === room.member), 8000, 'VOLUMES naming the publisher');
    const level = v.data.find((x) => x[0] === room.member)[1];
    check(level <= -10 && level >= -35, `the publisher's level is what it sends, got ${JSON.stringify(v.data)}`);
  }
  // The only talker becomes the active speaker once; the publisher was in the room throughout.
  await a.event((e) => e.event === 'ACTIVE_SPEAKER' && e.member === room.member, 8000, 'ACTIVE_SPEAKER naming the publisher');

  // The publisher leaves: the receiver is told, and its consumers close.
  const left = await a.request('room_leave');
  check(!left.error, 'room_leave answers');
  await b.event((e) => e.event === 'ROOM_MEMBER_LEFT' && e.member === room.member, 10000, 'ROOM_MEMBER_LEFT');
  for (const c of ann)
    await b.event((e) => e.event === 'RESOURCE_CLOSED' && e.id === c.id && e.type === 128, 10000, `RESOURCE_CLOSED of ${c.id}`);
  const before = s.audio.packets + s.video.packets;
  await sleep(500);
  check(s.audio.packets + s.video.packets - before < 10, 'no RTP after the consumers closed');
});

// Members on the same media path, one publishing and one receiving: sender, receiver, their
// channels and the receiver's consumers once media arrives.
async function mediaPair(nameA, nameB) {
  const a = await memberChannel();
  const b = await memberChannel();
  const room = await roomCreate(a, 'meeting', nameA);
  const caps = room.rtpCapabilities;
  const ta = await transportsInit(a, caps, 0);
  const sender = new SendPeer(a, caps, ta.sendTransport);
  later(() => sender.close());
  await sender.publish();
  await roomJoin(b, room.room, nameB);
  const tb = await transportsInit(b, caps, 2);
  check(!(await b.request('acquire_room_streams')).error, 'acquire_room_streams answers');
  const ann = await consumerEvents(b, 2);
  const receiver = new RecvPeer(b, caps, tb.recvTransport);
  later(() => receiver.close());
  await receiver.consume(ann);
  return { a, b, room, ta, tb, sender, receiver, ann };
}

// Resolves once the receiver got n more packets than now; fails after ms.
async function morePackets(receiver, n, ms, what) {
  const count = () => receiver.stats.audio.packets + receiver.stats.video.packets;
  const from = count();
  const end = Date.now() + ms;
  while (count() - from < n) {
    check(Date.now() < end, `${what}: ${count() - from} of ${n} packets in ${ms} ms`);
    await sleep(50);
  }
}

// Rules of the namespace's firewall (nft; the tests run as root in a loopback-only network).
function nft(script) {
  const r = spawnSync('nft', ['-f', '-'], { input: script, encoding: 'utf8' });
  check(!r.error && r.status === 0, `nft: ${r.error?.message ?? r.stderr}`);
}

test('a receiver whose media path is cut restarts ICE with new parameters and gets media again without joining anew', async () => {
  const { b, tb, receiver } = await mediaPair('Pia', 'Rex');
  await morePackets(receiver, 100, 15000, 'media before the cut');
  const port = tb.recvTransport.iceCandidates.find((c) => c.protocol === 'udp').port;
  nft(`table inet e2ecut {
  chain out { type filter hook output priority 0; policy accept; udp dport ${port} drop; udp sport ${port} drop; }
}`);
  let cut = true;
  later(() => cut && nft('delete table inet e2ecut'));
  // The path is down: nothing comes in a whole second.
  const stalled = Date.now() + 15000;
  for (;;) {
    const before = receiver.stats.audio.packets + receiver.stats.video.packets;
    await sleep(1000);
    if (receiver.stats.audio.packets + receiver.stats.video.packets === before) break;
    check(Date.now() < stalled, 'the cut stops the media');
  }
  const restart = await b.request('transport_restart_ice', { id: tb.recvTransport.id });
  check(!restart.error && restart.iceParameters, `transport_restart_ice answers ICE parameters, got ${JSON.stringify(restart)}`);
  check(restart.iceParameters.usernameFragment !== tb.recvTransport.iceParameters.usernameFragment, 'a new username fragment');
  await receiver.restartIce(restart.iceParameters);
  nft('delete table inet e2ecut');
  cut = false;
  await morePackets(receiver, 100, 20000, 'media after the ICE restart');
  // The new credentials are the ones in force: checks under them succeed, and once they did
  // the first ones are refused.
  const check1 = await stunCheck(port, restart.iceParameters);
  check(check1 === 'success', `a check under the new credentials succeeds, got ${check1}`);
  const check2 = await stunCheck(port, tb.recvTransport.iceParameters);
  check(check2 === 'error 401', `a check under the first credentials is refused, got ${check2}`);
  check(!b.events.some((e) => e.cmd === 'consumer' && e.at > receiver.firstPacketAt), 'the same consumers carry it: none was announced anew');
});

test('members who leave as the web client does (leave, then close their peers) close each transport once', async () => {
  // The leave button waits for the reply before closing the peers; a closing tab does both at once.
  const leave = async (ch, peer, awaited) => {
    const reply = ch.request('room_leave');
    if (awaited) await reply;
    await peer.closeAsBrowser();
    check(!(await reply).error, 'room_leave answers');
  };
  for (let round = 0; round < 4; round++) {
    const { a, b, sender, receiver, ann } = await mediaPair(`Lea${round}`, `Max${round}`);
    await morePackets(receiver, 20, 15000, 'media before leaving');
    await leave(a, sender, round % 2 === 0);
    for (const c of ann)
      await b.event((e) => e.event === 'RESOURCE_CLOSED' && e.id === c.id, 10000, `RESOURCE_CLOSED of ${c.id}`);
    await leave(b, receiver, round % 2 === 0);
  }
});

test('in a webinar only the owner sends; an attendee gets no send transport and cannot produce', async () => {
  const owner = await memberChannel();
  const att = await memberChannel();
  const room = await roomCreate(owner, 'webinar', 'Host');
  const caps = room.rtpCapabilities;
  await roomJoin(att, room.room, 'Attendee');
  const ta = await transportsInit(att, caps, 0);
  check(ta.recvTransport && !ta.sendTransport, 'the attendee gets only a receive transport');
  const again = await att.request('transports_init', { direction: 1 });
  check(!again.error && !again.sendTransport && !again.recvTransport, 'asking only for a send transport gives nothing');
  const to = await transportsInit(owner, caps, 0);
  check(to.sendTransport && to.recvTransport, 'the owner gets both transports');

  const opus = memberCapabilities(caps).codecs[0];
  const audioParams = (ssrc) => ({
    mid: '0',
    codecs: [{ mimeType: 'audio/opus', payloadType: opus.preferredPayloadType, clockRate: 48000, channels: 2, parameters: {}, rtcpFeedback: [] }],
    headerExtensions: [],
    encodings: [{ ssrc }],
    rtcp: { cname: 'e2e', reducedSize: true },
  });
  // The attendee's receive transport refuses a producer.
  const refused = await att.request('transport_produce', { kind: 2, uuid: ta.recvTransport.id, rtpParameters: audioParams(1111) });
  check(refused.error === 'error.unspecified', `produce on a receive transport is refused, got ${JSON.stringify(refused)}`);
  // The owner's producer is announced to the attendee at once.
  const p = await owner.request('transport_produce', { kind: 2, paused: true, uuid: to.sendTransport.id, rtpParameters: audioParams(2222) });
  check(p.id, `the owner produces, got ${JSON.stringify(p)}`);
  const [ann] = await consumerEvents(att, 1);
  check(ann.producerId === p.id && ann.kind === 2 && ann.producerPaused === true, 'the attendee is announced a consumer of the paused producer');
  // Another member's producer is not the attendee's to pause or close.
  const pause = await att.request('producer_pause', { id: p.id });
  check(pause.error === 'error.unspecified', 'pausing another member\'s producer is refused');
  const close = await att.request('producer_close', { id: p.id });
  check(!close.error, 'closing a producer one does not own answers empty');
  const prio = await att.request('consumer_set_priority', { id: ann.id, priority: 2 });
  check(!prio.error, `the attendee sets its consumer's priority, got ${prio.error}`);
  // A producer that is gone answers pause, resume and close alike.
  const closed = await owner.request('producer_close', { id: p.id });
  check(!closed.error, `the owner closes its producer, got ${JSON.stringify(closed)}`);
  for (const cmd of ['producer_pause', 'producer_resume', 'producer_close']) {
    const r = await owner.request(cmd, { id: p.id });
    check(!r.error, `${cmd} of a closed producer answers empty, got ${JSON.stringify(r)}`);
  }
});

test('browser input that is malformed or oversized is refused before the worker sees it', async () => {
  const a = await memberChannel();
  const room = await roomCreate(a, 'meeting', 'Checker');
  const caps = room.rtpCapabilities;
  const none = await a.request('transports_init', { direction: 0 });
  check(none.error === 'error.unspecified', 'the first transports_init needs capabilities');
  const many = { codecs: Array.from({ length: 200 }, () => memberCapabilities(caps).codecs[0]), headerExtensions: [] };
  const big = await a.request('transports_init', { rtpCapabilities: many });
  check(big.error === 'error.unspecified', 'oversized capabilities are refused');
  const t0 = await transportsInit(a, caps, 0);
  // A second call replaces the send transport only and keeps the first capabilities.
  const t = await a.request('transports_init', { direction: 1 });
  check(!t.error && t.sendTransport && !t.recvTransport, 'direction 1 gives only a send transport');
  check(t.sendTransport.id !== t0.sendTransport.id, 'the send transport is a new one');
  await a.event((e) => e.event === 'RESOURCE_CLOSED' && e.id === t0.sendTransport.id, 10000, 'RESOURCE_CLOSED of the old send transport');
  check(!a.events.some((e) => e.event === 'RESOURCE_CLOSED' && e.id === t0.recvTransport.id), 'the receive transport stays');
  const codec = { mimeType: 'audio/opus', payloadType: 100, clockRate: 48000, channels: 2, parameters: {}, rtcpFeedback: [] };
  const params = (over) => ({ codecs: [codec], headerExtensions: [], encodings: [{ ssrc: 5 }], rtcp: { cname: 'x' }, ...over });
  const cases = [
    ['transport_produce', { kind: 3, uuid: t.sendTransport.id, rtpParameters: params({}) }, 'error.unspecified'],
    ['transport_produce', { kind: '2', uuid: t.sendTransport.id, rtpParameters: params({}) }, 'error.unspecified'],
    ['transport_produce', { kind: 2, paused: 'no', uuid: t.sendTransport.id, rtpParameters: params({}) }, 'error.unspecified'],
    ['transport_produce', { kind: 2, uuid: `${t.sendTransport.id}x`, rtpParameters: params({}) }, 'error.unspecified'],
    ['transport_produce', { kind: 2, uuid: t.sendTransport.id, rtpParameters: params({ codecs: Array(200).fill(codec) }) }, 'error.unspecified'],
    ['transport_produce', { kind: 2, uuid: t.sendTransport.id, rtpParameters: params({ mid: 'm'.repeat(300) }) }, 'error.unspecified'],
    ['transport_produce', { kind: 2, uuid: t.sendTransport.id, rtpParameters: 'codecs' }, 'error.unspecified'],
    ['transport_connect', { uuid: t.sendTransport.id, dtlsParameters: { role: 'client', fingerprints: 'x' } }, 'error.unspecified'],
    ['transport_connect', { uuid: 7, dtlsParameters: { role: 'client', fingerprints: [] } }, 'error.unspecified'],
    ['consumer_set_priority', { id: t.sendTransport.id, priority: 'high' }, 'error.unspecified'],
    ['consumer_set_preferred_layers', { id: t.sendTransport.id, spartial: 1e9, temporal: 0 }, 'error.unspecified'],
    ['consumer_resume', { id: '00000000-0000-4000-8000-000000000000' }, 'error.unspecified'],
    ['producer_close', { id: '00000000-0000-4000-8000-000000000000' }, undefined],
    ['producer_pause', { id: '00000000-0000-4000-8000-000000000000' }, undefined],
    ['transport_restart_ice', { id: 'not-a-uuid' }, 'error.unspecified'],
  ];
  for (const [cmd, fields, error] of cases) {
    const r = await a.request(cmd, fields);
    check(r.error === error, `${cmd} ${JSON.stringify(fields).slice(0, 80)} answers ${error ?? 'empty'}, got ${JSON.stringify(r)}`);
  }
  // A refusal says why beside its word, with the code's text and nothing of the server's own.
  const av1 = { mimeType: 'video/AV1', payloadType: 96, clockRate: 90000, parameters: {}, rtcpFeedback: [] };
  const unsupported = await a.request('transport_produce', { kind: 1, uuid: t.sendTransport.id, rtpParameters: params({ codecs: [av1] }) });
  check(unsupported.error === 'error.unspecified' && unsupported.reason === 'unsupported codec',
    `a codec the router lacks is refused with its reason, got ${JSON.stringify(unsupported)}`);
  const ok = await a.request('transport_produce', { kind: 2, uuid: t.sendTransport.id, rtpParameters: params({}) });
  check(ok.id, 'the channel still works and a sound producer is made');
  const restart = await a.request('transport_restart_ice', { id: t.sendTransport.id });
  const [was, now] = [t.sendTransport.iceParameters, restart.iceParameters];
  check(!restart.error && now?.usernameFragment && now.password, `an ICE restart answers new ICE parameters, got ${JSON.stringify(restart)}`);
  check(now.usernameFragment !== was.usernameFragment && now.password !== was.password, 'the ICE credentials are new');
});

test('chat reaches the room and a private message only its recipient; the idle room closes and only its owner reopens it', async () => {
  const cookies = [];
  const chans = [];
  for (let i = 0; i < 3; i++) {
    users++;
    const cookie = users === 1 ? adminCookie : await server.userCreate(adminCookie, `user${users}`, `pw-${users}-${Date.now()}`);
    cookies.push(cookie);
    const ch = await server.channel(cookie);
    later(() => ch.close());
    chans.push(ch);
  }
  const [a, b, c] = chans;
  const room = await roomCreate(a, 'meeting', 'Ann');
  const jb = await roomJoin(b, room.room, 'Ben');
  const jc = await roomJoin(c, room.room, 'Cat');

  const sent = await a.request('room_message', { message: ['hi ', { t: 'B', c: ['all'] }, { t: 'SCRIPT', c: ['x'] }] });
  check(sent.cmd === 'message' && sent.message[4] === 'hi <B>all</B>', `the sender gets its sanitised message, got ${JSON.stringify(sent)}`);
  for (const ch of [b, c])
    await ch.event((e) => e.cmd === 'message' && e.message[1] === room.member && e.message[4] === 'hi <B>all</B>', 5000, 'the public message');
  const priv = await b.request('room_message', { message: ['only you'], recipient: jc.member });
  check(!priv.error && priv.message[3] === jc.member, 'a private message names its recipient');
  await c.event((e) => e.cmd === 'message' && e.message[4] === 'only you', 5000, 'the private message');
  await sleep(300);
  check(!a.events.some((e) => e.cmd === 'message' && e.message[4] === 'only you'), 'nobody else gets the private message');
  const bad = await a.request('room_message', { message: 'not markup' });
  check(bad.error === 'error.invalid.input', `a message that is not markup, got ${JSON.stringify(bad)}`);

  // The room's information is for its members only.
  const info = await fetch(`${server.base}/room/info?ref=${room.room}`, { headers: { cookie: cookies[1] } });
  check(info.status === 200, `a member reads the room information, got ${info.status}`);
  const body = await info.json();
  check(body.name === 'room meeting' && body.chat.length >= 1, `it shows the session and its chat, got ${JSON.stringify(body).slice(0, 300)}`);
  const outsider = await server.userCreate(adminCookie, `outsider${Date.now()}`, `pw-${Date.now()}`);
  const denied = await fetch(`${server.base}/room/info?ref=${room.room}`, { headers: { cookie: outsider } });
  check(denied.status === 403, `a non-member is refused, got ${denied.status}`);

  for (const ch of chans) check(!(await ch.request('room_leave')).error, 'room_leave answers');
  const end = Date.now() + 15000;
  for (;;) {
    const st = await (await fetch(`${server.base}/status?ref=${room.room}`)).json();
    if (st.active === false) break;
    check(Date.now() < end, 'the empty room closes after its idle time');
    await sleep(200);
  }
  const steal = await b.request('room_create', { room: { uuid: room.room, name: 'mine', type: 'meeting' }, member: { name: 'Ben' } });
  check(steal.error === 'error.room_waits_for_owner', `a member cannot reopen it: it waits for its owner, got ${JSON.stringify(steal).slice(0, 200)}`);
  const again = await a.request('room_create', { room: { uuid: room.room, name: 'room meeting', type: 'meeting' }, member: { name: 'Ann' } });
  check(!again.error && again.room === room.room && again.cid !== room.cid, 'its owner reopens it as a new session');
  check(jb.member !== jc.member, 'members have their own uuids');
});

// Resident anonymous memory of a process in KiB (file pages left out: the binary's and the
// store's are not what a member leaves behind).
function rssAnon(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('RssAnon:'));
  return Number(line.split(/\s+/)[1]);
}

test('a member has two producers of each kind at most, refused past them with the reason, and rounds of it leave no memory behind', async () => {
  // A server of its own whose freed memory ASan's quarantine does not hold back, so that its
  // resident memory shows what it keeps.
  const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':');
  const own = new Velmo(exe, CONFIG, { env: { ASAN_OPTIONS: asan } });
  later(() => own.cleanup());
  later(() => own.stop());
  await own.start();
  const admin = await own.signIn('admin', own.adminPassword);
  const host = await own.channel(admin);
  later(() => host.close());
  const sender = await own.channel(await own.userCreate(admin, 'sender', `pw-${Date.now()}`));
  later(() => sender.close());
  const ATTEMPTS = 600, BURST = 50;
  const rss = [];
  // A first round warms the server up (its threads' caches); three more follow it.
  for (let round = 0; round < 4; round++) {
    const room = await roomCreate(host, 'meeting', 'Host');
    await roomJoin(sender, room.room, 'Sender');
    const { opus, vp8 } = routerCodecs(room.rtpCapabilities);
    const t = await transportsInit(sender, room.rtpCapabilities, 1);
    const kindOf = (n) => (n % 2 ? 2 : 1);
    const produce = (n) => sender.request('transport_produce', {
      kind: kindOf(n), uuid: t.sendTransport.id, rtpParameters: {
        mid: String(n),
        codecs: [kindOf(n) === 2
          ? { mimeType: 'audio/opus', payloadType: opus.preferredPayloadType, clockRate: 48000, channels: 2, parameters: {}, rtcpFeedback: [] }
          : { mimeType: 'video/VP8', payloadType: vp8.preferredPayloadType, clockRate: 90000, parameters: {}, rtcpFeedback: [] }],
        headerExtensions: [],
        encodings: [{ ssrc: 1000 + n }],
        rtcp: { cname: 'e2e', reducedSize: true },
      },
    });
    // Asked in bursts, as many at the same moment as a hostile client likes.
    const made = [], other = [];
    for (let n = 0; n < ATTEMPTS; n += BURST) {
      const got = await Promise.all(Array.from({ length: BURST }, (_, k) => produce(n + k)));
      got.forEach((r, k) => (r.id ? made.push({ id: r.id, n: n + k }) : r.error !== 'error.too_many_producers' && other.push(r)));
    }
    check(other.length === 0, `past the bound every refusal says why, got ${JSON.stringify(other.slice(0, 3))}`);
    check(made.length === 4 && made.filter((m) => kindOf(m.n) === 1).length === 2,
      `two producers of each kind are made, got ${made.length}`);
    // A closed producer makes room for another of its kind.
    check(!(await sender.request('producer_close', { id: made[0].id })).error, 'producer_close answers');
    const again = await produce(ATTEMPTS + (made[0].n % 2));  // a new mid of the same kind
    check(again.id, `after a close a producer of that kind is made, got ${JSON.stringify(again)}`);
    for (const ch of [sender, host]) check(!(await ch.request('room_leave')).error, 'room_leave answers');
    const end = Date.now() + 15000;
    while ((await (await fetch(`${own.base}/status?ref=${room.room}`)).json()).active !== false) {
      check(Date.now() < end, 'the empty room closes');
      await sleep(200);
    }
    await sleep(300);
    rss.push(rssAnon(own.proc.pid));
  }
  log(`resident memory after each round: ${rss.map((k) => `${(k / 1024).toFixed(1)} MiB`).join(', ')}`);
  // Under ASan the rounds' own noise (threads warming up) is a few MiB.
  check(rss[3] - rss[1] < 12 * 1024, `the server's memory stays within 12 MiB of the first measured round's, got ${rss} KiB`);
});

test('a member outside any room gets "error.not_a_room_member"', async () => {
  const a = await memberChannel();
  for (const cmd of ['rtp_capabilities', 'transports_init']) {
    const r = await a.request(cmd);
    check(r.error === 'error.not_a_room_member', `${cmd} outside a room, got ${JSON.stringify(r)}`);
  }
});

let failed = 0;
try {
  await server.start();
  adminCookie = await server.signIn('admin', server.adminPassword);
  for (const c of cases) {
    const t0 = Date.now();
    try {
      await c.fn();
      log(`ok   ${c.name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      log(`FAIL ${c.name}: ${e.stack ?? e}`);
    }
    while (closers.length) {
      try {
        await closers.pop()();
      } catch {}
    }
  }
} catch (e) {
  failed++;
  log(`FAIL setting up: ${e.stack ?? e}`);
}
const status = await server.stop();
// Every transport was closed once: the worker never heard of one it had closed already.
if (/Transport not found/.test(server.log())) {
  failed++;
  log('FAIL the worker was asked to close a transport it had closed already');
}
if (failed || status !== 0 || process.env.VELMO_E2E_LOG) {
  console.log(`--- velmo log (exit ${status}) ---\n${server.log().slice(-20000)}`);
}
server.cleanup();
console.log(failed ? `${failed} of ${cases.length} failed` : `all ${cases.length} passed`);
process.exit(failed || status !== 0 ? 1 : 0);
