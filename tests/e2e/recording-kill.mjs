// Recordings of a server killed (SIGKILL) at several moments: node recording-kill.mjs VELMO_EXE
// Two ordinary users publish in a room the first owns; it starts recording over the channel;
// the server is killed; its recorders end by themselves, as they do once their input is quiet;
// the server restarts. Each session is then logged as cut short, gets its "closed" entry and is
// composed: /room/info reports the composition, never "pending" for ever. The kills come at the
// start's answer, 1 s and 5 s after it, while the recording is switched off, and after a member left.
// Meant to run inside a loopback-only network namespace (run.sh).
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { LOOPBACK_RTC, Velmo, sleep } from './lib/velmo.mjs';
import { check, closeAll as closeEvery, exeArg, finish, log, publishingMember, until } from './lib/script.mjs';

const exe = exeArg('recording-kill.mjs');

const server = new Velmo(exe, LOOPBACK_RTC);
const closers = [];
const recordersOf = (cid) => spawnSync('pgrep', ['-f', server.recordingDir(cid)], { encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean);


// What happens between the recording's start and the kill.
const CASES = [
  { name: 'at the answer', act: async () => {} },
  { name: '1 s after the start', act: async () => sleep(1000) },
  { name: '5 s after the start', act: async () => sleep(5000) },
  {
    name: 'during a pause of the recording',
    act: async ({ owner }) => {
      await sleep(3000);
      const r = await owner.ch.request('recording');
      check(!r.error, `"recording" stops, got ${JSON.stringify(r)}`);
      await owner.ch.event((e) => e.event === 'ROOM_RECORDING_OFF', 10000, 'the recording-off event');
      await sleep(1000);
    },
  },
  {
    name: 'after a member left',
    act: async ({ guest }) => {
      await sleep(3000);
      guest.peer.close();
      check(!(await guest.ch.request('room_leave')).error, 'room_leave answers');
      await sleep(1000);
    },
  },
];

async function run() {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const pw = { alice: `pw-alice-${Date.now()}`, bob: `pw-bob-${Date.now()}` };
  let alice = await server.userCreate(admin, 'alice', pw.alice);
  let bob = await server.userCreate(admin, 'bob', pw.bob);
  const results = [];
  for (const c of CASES) {
    const owner = await publishingMember(server, closers, alice, { name: `Killed ${c.name}`, type: 'meeting' }, 'Alice');
    const { room, cid } = owner.r;
    const guest = await publishingMember(server, closers, bob, room, 'Bob');
    await sleep(5000);
    const rec = await owner.ch.request('recording');
    check(!rec.error, `"recording" answers, got ${JSON.stringify(rec)}`);
    await c.act({ owner, guest });
    server.proc.kill('SIGKILL');
    await new Promise((r) => (server.proc.exitCode !== null || server.proc.signalCode !== null ? r() : server.proc.once('exit', r)));
    await closeEvery(closers);
    // The dead server's recorders end by themselves once their input is quiet.
    await until('the recorders of the killed server to end', 40000, () => recordersOf(cid).length === 0, 250);
    await server.start();
    alice = await server.signIn('alice', pw.alice);
    bob = await server.signIn('bob', pw.bob);
    const cut = new RegExp(`Recording of session ${cid} was cut short by a stop of the server`);
    const logged = cut.test(server.log());
    let info = await server.roomInfo(alice, cid);
    const closed = info.activity.some((a) => a.event === 'closed');
    // Composed or failed: anything but a recording that waits for ever.
    await until(`the composition of ${cid}`, 120000, async () => (info = await server.roomInfo(alice, cid)).recording?.status !== 'pending', 500)
      .catch(() => {});
    const status = info.recording?.status ?? 'none';
    const output = existsSync(join(server.recordingDir(cid), 'output.webm'));
    results.push({ case: c.name, logged, closed, status, output });
    log(`${c.name}: logged ${logged}, closed ${closed}, status ${status}, output ${output}`);
  }
  console.table(results);
  for (const r of results) {
    check(r.logged, `${r.case}: the start-up logs the session as cut short`);
    check(r.closed, `${r.case}: the session has its "closed" entry`);
    // Killed at the answer, the recorders had no media yet: failed is told, pending is not.
    if (r.case === CASES[0].name) check(r.status !== 'pending', `${r.case}: the session is not pending for ever`);
    else check(r.status === 'success' && r.output, `${r.case}: the session is composed, got ${r.status}`);
  }
}

await finish(server, closers, run, { ok: 'sessions of a killed server are closed and composed after the restart' });
