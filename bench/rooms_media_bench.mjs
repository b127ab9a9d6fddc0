// Rooms with media, members acting at once: tests/e2e/run.sh bench/rooms_media_bench.mjs VELMO_EXE [SIZES] [LISTENERS]
// The server runs on two of the processors this process may use; the members are WebRTC
// peers (werift) spread over a few Node processes, each publishing Opus and VP8 from one
// shared ffmpeg source per process (one key frame, then only on request) and receiving every
// other member's, as the web client does: join, transports_init, connect and produce,
// acquire_room_streams, then consume what is announced.
// For each room size (8,16,24,32) the members start within one second. Printed beside their
// goals: the time until every member receives every other member's audio and video, the
// reply p50/p99 of every command, duplicate consumers (announced beyond one per producer),
// failed transports; for 24 members the media worker's processor while the room forwards;
// then a webinar of LISTENERS (200) listeners joining at once: the time until all receive;
// last the memory the server and its workers keep once every room closed.
import { fork } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Velmo, allowedCpus, sleep } from '../tests/e2e/lib/velmo.mjs';
import { MediaSource, memberCapabilities, RecvPeer, SendPeer } from '../tests/e2e/lib/rtc.mjs';
import { pct, usersCreate } from '../tests/e2e/lib/burst.mjs';

const HOSTS = 4;
const SOURCE = { size: '160x120', rate: 10, bitrate: '100k' };

// ---- A member host: runs the members it is given and reports each one's figures ----------

let source = null;  // a host's shared ffmpeg source

async function hostMain() {
  const closers = [];
  process.on('message', async (job) => {
    if (job.cmd === 'close') {
      while (closers.length) {
        try {
          await closers.pop()();
        } catch {}
      }
      source = null;
      process.send({ closed: true });
      return;
    }
    const srv = new Velmo(process.execPath);
    srv.port = job.port;
    srv.cleanup();
    if (!job.listen && !source) {
      source = await MediaSource.start(SOURCE);
      closers.unshift(() => source.close());
    }
    const results = await Promise.all(job.members.map((m) => member(srv, job, m, closers)));
    process.send({ results });
  });
}

// One member: its commands' latencies, when it received every other member, its transports.
async function member(srv, job, m, closers) {
  const out = { replies: [], errors: [], receivingAt: 0, failed: 0, announced: 0, producers: 0, stages: {} };
  const stage = (name) => (out.stages[name] = Date.now());
  const ch = await srv.channel(m.cookie);
  closers.push(() => ch.close());
  const req = async (cmd, fields, ms = 60000) => {
    const t0 = Date.now();
    const r = await ch.request(cmd, fields, ms);
    out.replies.push(Date.now() - t0);
    if (r.error) throw new Error(`${cmd}: ${r.error}`);
    return r;
  };
  const send = new Map();
  try {
    await sleep(Math.max(0, job.at + m.delay - Date.now()));
    const room = await req('room_create', { room: { uuid: job.room }, member: { name: m.name } });
    const caps = room.rtpCapabilities;
    stage('joined');
    const t = await req('transports_init', { direction: job.listen ? 2 : 0, rtpCapabilities: memberCapabilities(caps) });
    // Its own request function, so the peers' commands count too.
    const counted = { request: (cmd, fields) => req(cmd, fields).catch((e) => ({ error: e.message })), events: ch.events };
    if (!job.listen) {
      const sp = new SendPeer(counted, caps, t.sendTransport);
      closers.push(() => sp.close());
      await sp.publish(false);
      source.add({ ...sp.tracks, level: () => Buffer.from([0x80 | 30]) });
      send.set('pc', sp.pc);
      stage('published');
    }
    await req('acquire_room_streams', {});
    const want = job.want;
    if (!want) {
      out.receivingAt = Date.now();
      return out;
    }
    const announced = () => ch.events.filter((e) => e.cmd === 'consumer');
    for (const end = Date.now() + 60000; new Set(announced().map((a) => a.producerId)).size < want && Date.now() < end;)
      await sleep(50);
    stage('announced');
    await sleep(300);  // what else is on its way comes with them
    const list = announced();
    out.announced = list.length;
    out.producers = new Set(list.map((a) => a.producerId)).size;
    const rp = new RecvPeer(counted, caps, t.recvTransport);
    closers.push(() => rp.close());
    await rp.consume(list);
    stage('consumed');
    const ssrcs = list.map((a) => a.rtpParameters.encodings[0].ssrc);
    const producerSsrcs = new Map();
    list.forEach((a, i) => producerSsrcs.set(a.producerId, [...(producerSsrcs.get(a.producerId) ?? []), ssrcs[i]]));
    for (const end = Date.now() + 60000; Date.now() < end; await sleep(50)) {
      const got = [...producerSsrcs.values()].filter((ss) => ss.some((s) => rp.bySsrc.get(s) > 0)).length;
      if (got >= want) {
        out.receivingAt = Date.now();
        break;
      }
    }
    out.failed = [send.get('pc'), rp.pc].filter((pc) => pc?.connectionState === 'failed').length;
    for (const [what, pc] of [['send', send.get('pc')], ['receive', rp.pc]])
      if (pc?.connectionState === 'failed') out.errors.push(`${what} transport failed (ICE ${pc.iceConnectionState})`);
  } catch (e) {
    out.errors.push(e.message ?? String(e));
  }
  return out;
}

// ---- The benchmark ---------------------------------------------------------------------

function cpuTicks(pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
}
// Resident memory of a process in MB, 0 when it is gone.
function rssMb(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]) / 1024;
  } catch {
    return 0;
  }
}
function hwmMb(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+)/)[1]) / 1024;
  } catch {
    return 0;
  }
}
// The rooms open (gauge 1), from the admin's gauge window.
async function roomsOpen(server, admin) {
  const res = await fetch(`${server.base}/admin/gauges/12h`, { headers: { cookie: admin } });
  const point = (await res.json()).find((p) => p[1] === 1);
  return point ? point[2] : 0;
}
async function until(cond, ms) {
  for (const end = Date.now() + ms; !(await cond());) {
    if (Date.now() > end) throw new Error('rooms still open');
    await sleep(500);
  }
}
function workers(pid) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1].split(' ');
      const argv = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      if (Number(stat[1]) === pid && argv[1] === 'w') out.push(Number(d));
    } catch {}
  }
  return out;
}

// Runs one job per host (members dealt round-robin) and gathers the members' figures.
function runOn(hosts, job, members) {
  return Promise.all(hosts.map((h, k) => new Promise((resolve) => {
    h.once('message', (m) => resolve(m.results));
    h.send({ ...job, members: members.filter((_, i) => i % hosts.length === k) });
  }))).then((r) => r.flat());
}
const closeAll = (hosts) => Promise.all(hosts.map((h) => new Promise((resolve) => {
  h.once('message', resolve);
  h.send({ cmd: 'close' });
})));

// A room opened by its owner, who leaves at once: the members then join it by its id.
async function roomOpen(server, cookie, type) {
  const ch = await server.channel(cookie);
  const r = await ch.request('room_create', { room: { name: `bench ${type}`, type }, member: { name: 'owner' } });
  if (r.error) throw new Error(`room_create: ${r.error}`);
  await ch.request('room_leave', {});
  ch.close();
  return r.room;
}

function summary(results, at) {
  const replies = results.flatMap((r) => r.replies);
  const receiving = results.filter((r) => r.receivingAt);
  return {
    replies,
    all: receiving.length === results.length,
    receiving: receiving.length,
    flowingMs: receiving.length ? Math.max(...receiving.map((r) => r.receivingAt)) - at : NaN,
    duplicates: results.reduce((a, r) => a + r.announced - r.producers, 0),
    announced: results.reduce((a, r) => a + r.announced, 0),
    failed: results.reduce((a, r) => a + r.failed, 0),
    errors: [...new Set(results.flatMap((r) => r.errors))],
    // The last member to reach each step, from the start.
    stages: ['joined', 'published', 'announced', 'consumed'].map((k) => {
      const v = results.map((r) => r.stages[k]).filter(Boolean);
      return v.length ? `${k} ${((Math.max(...v) - at) / 1000).toFixed(1)} s` : null;
    }).filter(Boolean).join(', '),
  };
}

async function benchMain() {
  const [exe, sizesArg, listenersArg] = process.argv.slice(2);
  if (!exe) {
    console.error('usage: rooms_media_bench.mjs VELMO_EXE [SIZES] [LISTENERS]');
    process.exit(2);
  }
  const sizes = (sizesArg ?? '8,16,24,32').split(',').map(Number);
  const listeners = Number(listenersArg ?? 200);
  const cpus = allowedCpus(2);
  const server = new Velmo(exe, '[rtc]\nlisten_announced_ips = 127.0.0.1\n[room]\nidle_timeout_sec = 120\n', { cpus });
  const hosts = Array.from({ length: HOSTS }, () => fork(fileURLToPath(import.meta.url), ['--host']));
  let code = 0;
  const f = (a, p) => (a.length ? pct([...a].sort((x, y) => x - y), p).toFixed(0) : '-');
  const ok = (cond) => (cond ? 'ok' : 'MISSED');
  try {
    await server.start();
    const admin = await server.signIn('admin', server.adminPassword);
    const users = await usersCreate(server, admin, Math.max(...sizes, listeners + 1), 'm');
    const start = { server: rssMb(server.proc.pid).toFixed(0),
      workers: workers(server.proc.pid).map((w) => `${rssMb(w).toFixed(0)} MB`).join(', ') || 'none' };
    console.log(`server on processors ${cpus}; members on ${HOSTS} Node processes; media ${SOURCE.size} at ${SOURCE.rate} fps`);
    for (const n of sizes) {
      const room = await roomOpen(server, users[0], 'meeting');
      const at = Date.now() + 1000;
      const members = users.slice(0, n).map((cookie, i) => ({ cookie, name: `M${i}`, delay: Math.floor(Math.random() * 1000) }));
      const r = summary(await runOn(hosts, { port: server.port, room, at, want: 2 * (n - 1) }, members), at);
      const mem = `; memory: server ${rssMb(server.proc.pid).toFixed(0)} MB, worker ` +
        `${workers(server.proc.pid).reduce((a, w) => a + rssMb(w), 0).toFixed(0)} MB`;
      let cpu = '';
      if (n === 24) {
        const ws = workers(server.proc.pid);
        const c0 = ws.map(cpuTicks);
        const t0 = Date.now();
        await sleep(10000);
        const pctCpu = ((ws.map(cpuTicks).reduce((a, b) => a + b, 0) - c0.reduce((a, b) => a + b, 0)) / 100 / ((Date.now() - t0) / 1000)) * 100;
        cpu = `; forwarding: worker processor ${pctCpu.toFixed(0)} % (goal < 60 %: ${ok(pctCpu < 60)})`;
      }
      const p99 = Number(f(r.replies, 99));
      console.log(`${String(n).padStart(3)} members: all media flowing ${r.all ? `${(r.flowingMs / 1000).toFixed(1)} s` : `no (${r.receiving} of ${n})`}` +
        (n === 32 ? ` (goal < 10 s: ${ok(r.all && r.flowingMs < 10000)})` : '') +
        `; replies p50 ${f(r.replies, 50)} ms, p99 ${p99} ms` + (n === 32 ? ` (goal < 3000 ms: ${ok(p99 < 3000)})` : '') +
        `; duplicate consumers ${r.duplicates} of ${r.announced}; failed transports ${r.failed}` +
        (n === 32 ? ` (goal 0: ${ok(r.failed === 0)})` : '') + cpu + mem +
        (r.errors.length ? `; errors: ${r.errors.slice(0, 3).join('; ')}` : ''));
      console.log(`     the last member ${r.stages}`);
      await closeAll(hosts);
      await sleep(2000);
    }
    if (listeners > 0) {
      const room = await roomOpen(server, users[0], 'webinar');
      const t = Date.now() + 200;
      const [pub] = await runOn(hosts.slice(0, 1), { port: server.port, room, at: t, want: 0 },
        [{ cookie: users[0], name: 'host', delay: 0 }]);
      if (pub.errors.length) throw new Error(`webinar host: ${pub.errors.join('; ')}`);
      const at = Date.now() + 1000;
      const members = users.slice(1, listeners + 1).map((cookie, i) => ({ cookie, name: `L${i}`, delay: Math.floor(Math.random() * 1000) }));
      const r = summary(await runOn(hosts, { port: server.port, room, at, want: 2, listen: true }, members), at);
      console.log(`webinar of ${listeners} listeners: all receiving ${r.all ? `${(r.flowingMs / 1000).toFixed(1)} s` : `no (${r.receiving} of ${listeners})`}` +
        ` (goal < 5 s: ${ok(r.all && r.flowingMs < 5000)}); replies p50 ${f(r.replies, 50)} ms, p99 ${f(r.replies, 99)} ms` +
        `; failed transports ${r.failed}` + (r.errors.length ? `; errors: ${r.errors.slice(0, 3).join('; ')}` : ''));
      await closeAll(hosts);
    }
    // What the processes keep once every room has closed (each empty room waits out its idle
    // time), beside their peak.
    await until(async () => (await roomsOpen(server, admin)) === 0, 180000);
    await sleep(1000);
    const ws = workers(server.proc.pid);
    console.log(`after every room closed: server ${rssMb(server.proc.pid).toFixed(0)} MB (peak ${hwmMb(server.proc.pid).toFixed(0)} MB), ` +
      `workers ${ws.map((w) => `${rssMb(w).toFixed(0)} MB (peak ${hwmMb(w).toFixed(0)} MB)`).join(', ')}; at start: server ${start.server} MB, workers ${start.workers}`);
  } catch (e) {
    console.error(`bench failed: ${e.stack ?? e}\n${server.log().slice(-5000)}`);
    code = 1;
  }
  await closeAll(hosts).catch(() => {});
  for (const h of hosts) h.kill();
  // BENCH_LOG=1: the server's warnings and errors, for a figure that missed its goal.
  if (process.env.BENCH_LOG) console.log(server.log().split('\n').filter((l) => / (WARN|ERROR)/.test(l)).slice(-80).join('\n'));
  await server.stop();
  server.cleanup();
  process.exit(code);
}

if (process.argv.includes('--host')) await hostMain();
else await benchMain();
