// Consumers of members acting at once: node consumers.mjs VELMO_EXE
// The server runs on two processors. Members of one room join, open their transports and
// publish audio and video at the same instant, each asking for the room's streams in the same
// burst as its produces: every member gets exactly one consumer of every other member's
// producer, announced in the order they were made, and the server holds no more (its streams
// gauge). A member who asks for the streams while the worker is stopped has all its consumers
// asked for at once, announced in order once the worker runs again. Then publishers leave
// while the others set up their consumers of them: each such "consumer_created" (also one
// sent after the consumer's close was told) is answered quietly, and nothing of it reaches
// the log as an error; nor do members who publish before the others have their transports,
// nor set-ups that come after the member's own leave. A killed worker is one ERROR line.
import { Velmo, allowedCpus, sleep } from './lib/velmo.mjs';
import { produceParams, usersCreate } from './lib/burst.mjs';
import { memberCapabilities, routerCodecs } from './lib/rtc.mjs';

const [exe] = process.argv.slice(2);
if (!exe) {
  console.error('usage: consumers.mjs VELMO_EXE');
  process.exit(2);
}
const MEMBERS = 12;
const LEAVE_ROUNDS = 4;
const check = (cond, what) => {
  if (!cond) throw new Error(`expected: ${what}`);
};

async function until(cond, what, ms = 30000) {
  for (const end = Date.now() + ms; !(await cond());) {
    check(Date.now() < end, await what());
    await sleep(50);
  }
}

// The latest value of gauge g (8: producers and consumers in the registry).
async function gauge(server, admin, g) {
  const res = await fetch(`${server.base}/admin/gauges/12h`, { headers: { cookie: admin } });
  check(res.status === 200, `GET /admin/gauges/12h answers 200, got ${res.status}`);
  // The window opens with each gauge's latest value at the current time.
  const point = (await res.json()).find((p) => p[1] === g);
  return point ? point[2] : 0;
}

// The members' channels in one room, each with its transports (all sent at once).
async function roomOf(server, cookies, name) {
  const chans = await Promise.all(cookies.map((c) => server.channel(c)));
  const room = await chans[0].request('room_create', { room: { name, type: 'meeting' }, member: { name: 'M0' } });
  check(!room.error, `room_create, got ${room.error}`);
  const joins = await Promise.all(chans.slice(1).map((ch, i) =>
    ch.request('room_create', { room: { uuid: room.room }, member: { name: `M${i + 1}` } }, 30000)));
  for (const j of joins) check(!j.error, `join, got ${j.error}`);
  const caps = room.rtpCapabilities;
  const rtpCapabilities = memberCapabilities(caps);
  const inits = await Promise.all(chans.map((ch) => ch.request('transports_init', { direction: 0, rtpCapabilities }, 30000)));
  for (const t of inits) check(t.sendTransport && t.recvTransport, `transports_init, got ${t.error}`);
  return { chans, caps, inits, room: room.room };
}

const announced = (ch) => ch.events.filter((e) => e.cmd === 'consumer');

const cpus = allowedCpus(2);
const server = new Velmo(exe, '[rtc]\nlisten_announced_ips = 127.0.0.1\n[room]\nidle_timeout_sec = 1\n', { cpus });
let code = 0;
try {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const cookies = await usersCreate(server, admin, MEMBERS, 'member');

  {
    const { chans, caps, inits } = await roomOf(server, cookies, 'burst');
    const { opus, vp8 } = routerCodecs(caps);
    // Every member's produces and its acquire in one synchronous loop: no await between them.
    const sends = [];
    chans.forEach((ch, i) => {
      for (const [kind, codec] of [[2, opus], [1, vp8]])
        sends.push(ch.request('transport_produce', { kind, uuid: inits[i].sendTransport.id,
          rtpParameters: produceParams(kind, codec, 20000 + i * 10 + kind) }, 30000));
      sends.push(ch.request('acquire_room_streams', {}, 30000));
    });
    for (const r of await Promise.all(sends)) check(!r.error, `produce and acquire answer, got ${r.error}`);
    const want = 2 * (MEMBERS - 1);
    await until(() => chans.every((ch) => announced(ch).length >= want),
      () => `${want} consumers per member, got ${chans.map((ch) => announced(ch).length).join(' ')}`);
    await sleep(1500);  // duplicates would still be on their way
    chans.forEach((ch, i) => {
      const list = announced(ch);
      const producers = new Set(list.map((a) => a.producerId));
      check(list.length === want && producers.size === want,
        `member ${i}: one consumer per producer of the others (${want}), got ${list.length} of ${producers.size} producers`);
      const mids = list.map((a) => Number(a.rtpParameters.mid));
      check(mids.every((m, k) => k === 0 || m > mids[k - 1]), `member ${i}: consumers announced in their order, mids ${mids}`);
    });
    // The registry holds the producers and these consumers, nothing more.
    const streams = 2 * MEMBERS + MEMBERS * want;
    await until(async () => (await gauge(server, admin, 8)) === streams,
      async () => `${streams} producers and consumers in the registry, gauge ${await gauge(server, admin, 8)}`, 10000);
    for (const ch of chans) ch.close();
    await until(async () => (await gauge(server, admin, 8)) === 0, () => 'no stream left once all left', 20000);
  }

  // A member who comes late to three publishers asks for their streams while the worker is
  // stopped: every one of its consumers is on its way at once (registered, asked for, not
  // answered), none waits for the answer of the one before; once the worker runs again they
  // are announced in the order of their MIDs.
  {
    const { chans, caps, inits, room } = await roomOf(server, cookies.slice(0, 3), 'stopped worker');
    const { opus, vp8 } = routerCodecs(caps);
    for (const [i, ch] of chans.entries()) {
      for (const [kind, codec] of [[2, opus], [1, vp8]]) {
        const p = await ch.request('transport_produce', { kind, uuid: inits[i].sendTransport.id,
          rtpParameters: produceParams(kind, codec, 40000 + i * 10 + kind) });
        check(!p.error, `transport_produce, got ${p.error}`);
      }
    }
    await until(() => chans.every((ch) => announced(ch).length === 4), () => 'the publishers\' consumers of each other');
    const settled = 6 + 3 * 4;
    await until(async () => (await gauge(server, admin, 8)) === settled,
      async () => `${settled} producers and consumers, gauge ${await gauge(server, admin, 8)}`, 10000);
    const late = await server.channel(cookies[3]);
    chans.push(late);
    const j = await late.request('room_create', { room: { uuid: room }, member: { name: 'M3' } }, 30000);
    check(!j.error, `join, got ${j.error}`);
    const t = await late.request('transports_init', { direction: 0, rtpCapabilities: memberCapabilities(caps) }, 30000);
    check(t.recvTransport, `transports_init, got ${t.error}`);
    const workers = server.workers();
    check(workers.length > 0, 'a media worker');
    for (const pid of workers) process.kill(pid, 'SIGSTOP');
    try {
      const r = await late.request('acquire_room_streams', {}, 30000);
      check(!r.error, `acquire_room_streams, got ${r.error}`);
      await until(async () => (await gauge(server, admin, 8)) === settled + 6,
        async () => `6 consumers on their way at once, gauge ${await gauge(server, admin, 8) - settled}`, 10000);
    } finally {
      for (const pid of workers) process.kill(pid, 'SIGCONT');
    }
    await until(() => announced(late).length === 6, () => `6 consumers announced, got ${announced(late).length}`);
    const mids = announced(late).map((a) => Number(a.rtpParameters.mid));
    check(mids.every((m, k) => k === 0 || m > mids[k - 1]), `consumers announced in their order, mids ${mids}`);
    for (const ch of chans) ch.close();
    await until(async () => (await gauge(server, admin, 8)) === 0, () => 'no stream left once all left', 20000);
  }

  // Publishers leave while the others resume their consumers of them, at the same instant.
  for (let round = 0; round < LEAVE_ROUNDS; round++) {
    const { chans, caps, inits } = await roomOf(server, cookies.slice(0, 4), `leave ${round}`);
    const { opus, vp8 } = routerCodecs(caps);
    const [a, b] = chans;
    for (const [kind, codec] of [[2, opus], [1, vp8]]) {
      const p = await b.request('transport_produce', { kind, uuid: inits[1].sendTransport.id,
        rtpParameters: produceParams(kind, codec, 30000 + round * 10 + kind) });
      check(!p.error, `transport_produce, got ${p.error}`);
    }
    const others = [a, chans[2], chans[3]];
    await until(() => others.every((ch) => announced(ch).length >= 2), () => 'the consumers of the publisher');
    const resumes = others.flatMap((ch) => announced(ch).map((e) => ch.request('consumer_created', { id: e.id })));
    const leave = round % 2 ? b.request('room_leave', {}) : Promise.resolve(b.close());
    for (const r of await Promise.all(resumes)) check(!r.error, `consumer_created of a leaving publisher answers empty, got ${r.error}`);
    await leave;
    // And one the browser had not set up yet when its close came.
    const late = announced(a)[0];
    await a.event((e) => e.event === 'RESOURCE_CLOSED' && e.id === late.id, 15000, 'the close of a consumer');
    const r = await a.request('consumer_created', { id: late.id });
    check(!r.error, `consumer_created of a consumer closed already answers empty, got ${r.error}`);
    for (const ch of chans) ch.close();
  }

  // Members in the order a browser takes: they join, one publishes before the others have
  // their transports (they ask for the streams once they do); then they leave while their own
  // consumers' set-ups are still on the way (the leave first on the channel, as a browser's
  // page closing a call does).
  for (let round = 0; round < LEAVE_ROUNDS; round++) {
    const chans = await Promise.all(cookies.slice(0, 4).map((c) => server.channel(c)));
    const room = await chans[0].request('room_create', { room: { name: `order ${round}`, type: 'meeting' }, member: { name: 'M0' } });
    check(!room.error, `room_create, got ${room.error}`);
    const caps = room.rtpCapabilities;
    const rtpCapabilities = memberCapabilities(caps);
    const { opus, vp8 } = routerCodecs(caps);
    for (const ch of chans.slice(1)) {
      const j = await ch.request('room_create', { room: { uuid: room.room }, member: { name: 'M' } });
      check(!j.error, `join, got ${j.error}`);
    }
    const t = await chans[0].request('transports_init', { direction: 0, rtpCapabilities });
    for (const [kind, codec] of [[2, opus], [1, vp8]]) {
      const p = await chans[0].request('transport_produce', { kind, uuid: t.sendTransport.id,
        rtpParameters: produceParams(kind, codec, 50000 + round * 10 + kind) });
      check(!p.error, `transport_produce, got ${p.error}`);
    }
    const others = chans.slice(1);
    for (const ch of others) {
      const i = await ch.request('transports_init', { direction: 0, rtpCapabilities });
      check(i.recvTransport, `transports_init, got ${i.error}`);
      const a = await ch.request('acquire_room_streams', {});
      check(!a.error, `acquire_room_streams, got ${a.error}`);
    }
    await until(() => others.every((ch) => announced(ch).length >= 2), () => 'the consumers of the publisher');
    const sent = others.flatMap((ch) => [ch.request('room_leave', {}),
      ...announced(ch).flatMap((e) => [ch.request('consumer_created', { id: e.id }), ch.request('consumer_resume', { id: e.id })])]);
    for (const r of await Promise.all(sent))
      check(!r.error || r.error === 'error.not_a_room_member', `a set-up after the member's own leave, got ${r.error}`);
    for (const ch of chans) ch.close();
  }

  // A worker killed under a room with media: one ERROR line, the worker's, however many
  // commands of the members fail after it.
  {
    const { chans, caps, inits } = await roomOf(server, cookies.slice(0, 6), 'crash');
    const { opus, vp8 } = routerCodecs(caps);
    for (const [i, ch] of chans.entries()) {
      for (const [kind, codec] of [[2, opus], [1, vp8]]) {
        const p = await ch.request('transport_produce', { kind, uuid: inits[i].sendTransport.id,
          rtpParameters: produceParams(kind, codec, 60000 + i * 10 + kind) });
        check(!p.error, `transport_produce, got ${p.error}`);
      }
      check(!(await ch.request('acquire_room_streams', {})).error, 'acquire_room_streams');
    }
    await until(() => chans.every((ch) => announced(ch).length >= 10), () => 'every member\'s consumers');
    const from = server.log().length;
    for (const pid of server.workers()) process.kill(pid, 'SIGKILL');
    await sleep(300);
    await Promise.all(chans.flatMap((ch) => announced(ch).map((e) => ch.request('consumer_resume', { id: e.id }))));
    await until(() => server.log().slice(from).includes('killed by signal 9'), () => 'the worker\'s death in the log');
    await sleep(2000);
    const errors = server.log().slice(from).split('\n').filter((l) => / ERROR /.test(l));
    check(errors.length === 1, `one ERROR line for the killed worker, got ${errors.length}:\n${errors.slice(0, 5).join('\n')}`);
    for (const ch of chans) ch.close();
  }
  await sleep(1000);
  const log = server.log();
  for (const text of ['Consumer not found', 'GetConsumerFromInternal', 'Handler error', 'No recv transport'])
    check(!log.includes(text), `no "${text}" in the log:\n${log.split('\n').filter((l) => l.includes(text)).slice(0, 5).join('\n')}`);
  console.log('ok');
} catch (e) {
  console.error(`FAILED: ${e.stack ?? e}\n--- server log (tail)\n${server.log().slice(-4000)}`);
  code = 1;
}
const status = await server.stop();
if (!code && status !== 0) {
  console.error(`FAILED: the server exited with ${status}`);
  code = 1;
}
server.cleanup();
process.exit(code);
