// The workers' memory against a real limit: node memory.mjs VELMO_EXE
// The server is told the machine gives its workers 52 MiB ([worker] memory_limit_mb, no
// reserve): one worker and about four video consumers. Members join one by one, each
// publishing video and taking the room's streams. The join or the video that would pass the
// limit is refused to that member alone with "error.server_memory_full" (the log says why),
// and the room goes on: the members in it keep their consumers, chat still reaches them, and
// once a member leaves the refused one gets in.
import { Velmo, allowedCpus, check, sleep } from './lib/velmo.mjs';
import { produceParams, usersCreate } from './lib/burst.mjs';
import { memberCapabilities, routerCodecs } from './lib/rtc.mjs';

const [exe] = process.argv.slice(2);
if (!exe) {
  console.error('usage: memory.mjs VELMO_EXE');
  process.exit(2);
}

async function until(cond, what, ms = 30000) {
  for (const end = Date.now() + ms; !(await cond());) {
    check(Date.now() < end, await what());
    await sleep(50);
  }
}
const announced = (ch) => ch.events.filter((e) => e.cmd === 'consumer');

const cpus = allowedCpus(2);
const config = '[rtc]\nlisten_announced_ips = 127.0.0.1\n[worker]\nmax_workers = 1\nmemory_limit_mb = 52\n' +
  'memory_reserve_mb = 0\n';
const server = new Velmo(exe, config, { cpus });
let code = 0;
try {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const cookies = await usersCreate(server, admin, 4, 'mem');
  const chans = [];
  let room = null, caps = null;
  // Joins, opens its transports and publishes video; the first refusal's error, or null.
  const enter = async (cookie, i) => {
    const ch = await server.channel(cookie);
    const r = await ch.request('room_create', room ? { room: { uuid: room }, member: { name: `M${i}` } }
      : { room: { name: 'memory', type: 'meeting' }, member: { name: `M${i}` } }, 30000);
    if (r.error) {
      ch.close();
      return r.error;
    }
    room ??= r.room;
    caps ??= r.rtpCapabilities;
    chans.push(ch);
    const t = await ch.request('transports_init', { direction: 0, rtpCapabilities: memberCapabilities(caps) }, 30000);
    check(t.sendTransport && t.recvTransport, `transports_init, got ${t.error}`);
    const a = await ch.request('acquire_room_streams', {}, 30000);
    check(!a.error, `acquire_room_streams, got ${a.error}`);
    const { vp8 } = routerCodecs(caps);
    const p = await ch.request('transport_produce', { kind: 1, uuid: t.sendTransport.id,
      rtpParameters: produceParams(1, vp8, 30000 + i) }, 30000);
    return p.error ?? null;
  };
  // Two members: two video consumers. A third joins (two more) but its own video would make
  // six: refused. A fourth cannot join at all (two more again).
  check(await enter(cookies[0], 0) === null, 'the first member publishes');
  check(await enter(cookies[1], 1) === null, 'the second member publishes');
  const third = await enter(cookies[2], 2);
  check(third === 'error.server_memory_full', `the third member's video is refused, got ${third}`);
  const fourth = await enter(cookies[3], 3);
  check(fourth === 'error.server_memory_full', `the fourth member's join is refused, got ${fourth}`);
  check(server.log().includes('Refused a join: the media workers would need'), 'the log says why a join was refused');
  check(server.log().includes('Refused a video producer'), 'and why a video was');
  check(!server.log().includes('bad_alloc') && !server.log().includes('ROOM_CLOSED'), 'the worker lives on');

  // The room goes on: the first two see each other's video, the third sees both.
  await until(() => announced(chans[0]).length === 1 && announced(chans[1]).length === 1 && announced(chans[2]).length === 2,
    () => `consumers ${chans.map((c) => announced(c).length).join(' ')}`);
  const sent = await chans[1].request('room_message', { message: ['still here'] });
  check(!sent.error, `chat goes on, got ${sent.error}`);
  await chans[0].event((e) => e.cmd === 'message' && JSON.stringify(e.message).includes('still here'), 10000, 'the chat');
  // A member leaves: its video's consumers go, and the one refused before gets in.
  chans[1].close();
  await sleep(1500);
  const again = await enter(cookies[3], 3);
  check(again === null, `after a leave the refused member joins and publishes, got ${again}`);
  console.log('memory: refused past the limit, the room went on');
} catch (e) {
  console.error(e.stack || e);
  console.error(server.logTail(6000));
  code = 1;
} finally {
  await server.stop();
}
process.exit(code);
