// Room load benchmark: tests/e2e/run.sh bench/rooms_load_bench.mjs VELMO_EXE [MEMBERS]
// MEMBERS members (10) in one meeting each send Opus and VP8 (one shared ffmpeg source) and
// receive everybody else's. Over a measuring window: the CPU of the server process and of its
// media workers. Then the loud speaker moves from member to member every two seconds; at
// every other member the time from the move to the first VOLUMES naming the new speaker as
// the loudest and to its ACTIVE_SPEAKER is taken. Prints p50 and p95.
import { readdirSync, readFileSync } from 'node:fs';
import { Velmo, sleep } from '../tests/e2e/lib/velmo.mjs';
import { MediaSource, memberCapabilities, RecvPeer, SendPeer, talkingLevel } from '../tests/e2e/lib/rtc.mjs';

const [exe, membersArg] = process.argv.slice(2);
if (!exe) {
  console.error('usage: rooms_load_bench.mjs VELMO_EXE [MEMBERS]');
  process.exit(2);
}
const N = Number(membersArg ?? 10);
const WINDOW_MS = 10000;
const MOVES = 6;
const QUIET = Buffer.from([127]);  // -127 dBov, no voice
const pct = (v, p) => {
  const s = [...v].sort((x, y) => x - y);
  return s.length ? s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)] : NaN;
};

// utime + stime in clock ticks of a process, 0 when it is gone.
function cpuTicks(pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
}
function children(pid) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (Number(readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1].split(' ')[1]) === pid) out.push(Number(d));
    } catch {}
  }
  return out;
}
const TICK = 100;  // USER_HZ on Linux

const server = new Velmo(exe, '[rtc]\nlisten_announced_ips = 127.0.0.1\n');
let code = 0;
const closers = [];
try {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const source = await MediaSource.start({ size: '160x120', rate: 10, bitrate: '100k' });
  closers.push(() => source.close());
  const members = [];
  let room = null;
  for (let i = 0; i < N; i++) {
    const cookie = i === 0 ? admin : await server.userCreate(admin, `load${i}`, `load-${i}-${Date.now()}`);
    const ch = await server.channel(cookie);
    closers.push(() => ch.close());
    const r = room
      ? await ch.request('room_create', { room: { uuid: room.room }, member: { name: `M${i}` } })
      : (room = await ch.request('room_create', { room: { name: 'load', type: 'meeting' }, member: { name: 'M0' } }));
    if (r.error) throw new Error(`join ${i}: ${r.error}`);
    const t = await ch.request('transports_init', { direction: 0, rtpCapabilities: memberCapabilities(room.rtpCapabilities) });
    members.push({ ch, uuid: r.member, t, loud: false });
  }
  for (const m of members) {
    m.send = new SendPeer(m.ch, room.rtpCapabilities, m.t.sendTransport);
    closers.push(() => m.send.close());
    await m.send.publish(false);
    source.add({ ...m.send.tracks, level: () => (m.loud ? talkingLevel() : QUIET) });
  }
  for (const m of members) {
    const want = 2 * (N - 1);
    const end = Date.now() + 20000;
    while (m.ch.events.filter((e) => e.cmd === 'consumer').length < want && Date.now() < end) await sleep(20);
    m.recv = new RecvPeer(m.ch, room.rtpCapabilities, m.t.recvTransport);
    closers.push(() => m.recv.close());
    await m.recv.consume(m.ch.events.filter((e) => e.cmd === 'consumer'));
  }
  await sleep(2000);

  const pid = server.proc.pid;
  const workers = children(pid);
  const c0 = cpuTicks(pid);
  const w0 = workers.map(cpuTicks);
  const t0 = Date.now();
  await sleep(WINDOW_MS);
  const secs = (Date.now() - t0) / 1000;
  const serverCpu = ((cpuTicks(pid) - c0) / TICK / secs) * 100;
  const workerCpu = (workers.map(cpuTicks).reduce((a, b) => a + b, 0) - w0.reduce((a, b) => a + b, 0)) / TICK / secs * 100;
  const rx = members.reduce((a, m) => a + m.recv.stats.audio.packets + m.recv.stats.video.packets, 0);
  console.log(`${N} members sending Opus and VP8: server CPU ${serverCpu.toFixed(1)}%, ` +
    `worker CPU ${workerCpu.toFixed(1)}% (${workers.length} workers), ${rx} RTP packets received by the members`);

  const vol = [];
  const spk = [];
  for (let k = 0; k < MOVES; k++) {
    const loud = members[(k + 1) % N];
    for (const m of members) m.loud = m === loud;
    const moved = Date.now();
    const waits = members.filter((m) => m !== loud).flatMap((m) => [
      m.ch.event((e) => e.at >= moved && e.event === 'VOLUMES' && e.data?.[0]?.[0] === loud.uuid, 5000, 'VOLUMES')
        .then((e) => vol.push(e.at - moved)),
      m.ch.event((e) => e.at >= moved && e.event === 'ACTIVE_SPEAKER' && e.member === loud.uuid, 5000, 'ACTIVE_SPEAKER')
        .then((e) => spk.push(e.at - moved)),
    ]);
    await Promise.allSettled(waits);
    await sleep(500);
  }
  console.log(`speaker moves, to the first VOLUMES naming the new loudest member: p50 ${pct(vol, 50)} ms, p95 ${pct(vol, 95)} ms ` +
    `(${vol.length} of ${MOVES * (N - 1)}); to its ACTIVE_SPEAKER: p50 ${pct(spk, 50)} ms, p95 ${pct(spk, 95)} ms (${spk.length})`);
} catch (e) {
  console.error(`bench failed: ${e.stack ?? e}\n${server.log().slice(-5000)}`);
  code = 1;
}
while (closers.length) {
  try {
    await closers.pop()();
  } catch {}
}
await server.stop();
server.cleanup();
process.exit(code);
