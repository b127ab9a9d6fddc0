// Join latency benchmark: tests/e2e/run.sh bench/rooms_join_bench.mjs VELMO_EXE [JOINS]
// One member publishes Opus and VP8; then, JOINS times, a second member fetches a ticket,
// opens the channel, joins, sets up its receive transport and consumers, and the time from
// the ticket request to the first RTP packet it receives is taken. Then 50 members join at
// once and the delivery of their join events is timed. Prints p50 and p95.
import { Velmo } from '../tests/e2e/lib/velmo.mjs';
import { memberCapabilities, RecvPeer, SendPeer } from '../tests/e2e/lib/rtc.mjs';

const [exe, joinsArg] = process.argv.slice(2);
if (!exe) {
  console.error('usage: rooms_join_bench.mjs VELMO_EXE [JOINS]');
  process.exit(2);
}
const JOINS = Number(joinsArg ?? 20);
const BURST = 50;
const server = new Velmo(exe, '[rtc]\nlisten_announced_ips = 127.0.0.1\n');
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

let code = 0;
try {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const viewer = await server.userCreate(admin, 'viewer', `viewer-${Date.now()}`);
  const a = await server.channel(admin);
  const room = await a.request('room_create', { room: { name: 'bench', type: 'meeting' }, member: { name: 'Publisher' } });
  const caps = room.rtpCapabilities;
  const ta = await a.request('transports_init', { direction: 1, rtpCapabilities: memberCapabilities(caps) });
  const sender = new SendPeer(a, caps, ta.sendTransport);
  await sender.publish();

  const times = [];
  for (let i = 0; i < JOINS; i++) {
    const t0 = Date.now();
    const b = await server.channel(viewer);
    const j = await b.request('room_create', { room: { uuid: room.room }, member: { name: `Viewer ${i}` } });
    if (j.error) throw new Error(`join: ${j.error}`);
    const tb = await b.request('transports_init', { direction: 2, rtpCapabilities: memberCapabilities(caps) });
    const receiver = new RecvPeer(b, caps, tb.recvTransport);
    await b.request('acquire_room_streams');
    const end = Date.now() + 10000;
    while (b.events.filter((e) => e.cmd === 'consumer').length < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 5));
    await receiver.consume(b.events.filter((e) => e.cmd === 'consumer'));
    while (!receiver.firstPacketAt && Date.now() < end) await new Promise((r) => setTimeout(r, 2));
    if (!receiver.firstPacketAt) throw new Error(`join ${i}: no RTP within 10 s`);
    times.push(receiver.firstPacketAt - t0);
    await b.request('room_leave');
    receiver.close();
    b.close();
  }
  times.sort((x, y) => x - y);
  console.log(`join to first remote RTP over ${JOINS} joins: p50 ${pct(times, 50).toFixed(0)} ms, p95 ${pct(times, 95).toFixed(0)} ms ` +
    '(goal: p50 <= 1000 ms, p95 <= 2000 ms)');
  sender.close();

  // A burst of joins: BURST members join at once; the time from each join request to the
  // ROOM_MEMBER_JOIN the publisher receives for it.
  const chans = [];
  for (let i = 0; i < BURST; i++) chans.push(await server.channel(await server.userCreate(admin, `burst${i}`, `burst-${i}-${Date.now()}`)));
  const sentAt = new Map();
  const lat = [];
  const results = await Promise.all(chans.map((ch, i) => {
    const t = Date.now();
    return ch.request('room_create', { room: { uuid: room.room }, member: { name: `Burst ${i}` } }).then((r) => {
      sentAt.set(r.member, t);
      return r;
    });
  }));
  if (results.some((r) => r.error)) throw new Error('a burst join failed');
  const end = Date.now() + 20000;
  for (const r of results) {
    const ev = await a.event((e) => e.event === 'ROOM_MEMBER_JOIN' && e.member === r.member, Math.max(1, end - Date.now()));
    lat.push(ev.at - sentAt.get(r.member));
  }
  lat.sort((x, y) => x - y);
  console.log(`burst of ${BURST} joins, join request to ROOM_MEMBER_JOIN at a member: p50 ${pct(lat, 50).toFixed(0)} ms, ` +
    `p95 ${pct(lat, 95).toFixed(0)} ms, max ${lat[lat.length - 1].toFixed(0)} ms`);
  for (const ch of chans) ch.close();
  a.close();
} catch (e) {
  console.error(`bench failed: ${e.stack ?? e}\n${server.log().slice(-5000)}`);
  code = 1;
}
await server.stop();
server.cleanup();
process.exit(code);
