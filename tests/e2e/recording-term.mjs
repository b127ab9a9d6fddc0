// A server stopped (SIGTERM) just after a recorded room emptied: node recording-term.mjs VELMO_EXE
// Two members publish while the room records; both leave; the room closes at once, its
// recorders drain and its composition is queued. SIGTERM then comes 0.2, 1, 2 and 5 s after
// the room emptied, and once while the composition runs: each stop ends within the recorders' wait for their files' ends (15 s),
// whatever the composition was doing, and leaves no child behind. After the last restart every
// session is composed.
// Meant to run inside a loopback-only network namespace (run.sh).
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { LOOPBACK_RTC, QUICK_CLOSE, Velmo, sleep } from './lib/velmo.mjs';
import { check, closeAll as closeEvery, exeArg, finish, log, publishingMember, until } from './lib/script.mjs';

const exe = exeArg('recording-term.mjs');
// The recorders' wait at a stop, and the rest of a stop on a loaded machine.
const STOP_LIMIT_MS = 15000 + 10000;

const server = new Velmo(exe, LOOPBACK_RTC + QUICK_CLOSE);
const closers = [];
const childrenOf = (pid) => spawnSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean);

async function run() {
  await server.start();
  let admin = await server.signIn('admin', server.adminPassword);
  const pw = `pw-bob-${Date.now()}`;
  let bob = await server.userCreate(admin, 'bob', pw);
  const results = [];
  const cids = [];
  // Milliseconds after the room emptied, or once its composition runs.
  for (const after of [200, 1000, 2000, 5000, 'composing']) {
    const a = await publishingMember(server, closers, admin, { name: `Stopped ${after} ms after`, type: 'meeting' }, 'Owner');
    const b = await publishingMember(server, closers, bob, a.r.room, 'Bob');
    cids.push(a.r.cid);
    const rec = await a.ch.request('recording');
    check(!rec.error, `"recording" answers, got ${JSON.stringify(rec)}`);
    await sleep(4000);
    for (const m of [a, b]) {
      m.peer.close();
      check(!(await m.ch.request('room_leave')).error, 'room_leave answers');
    }
    const composing = () => server.log().split('FFR | Processing room recording task').length - 1;
    const before = composing();
    if (after === 'composing') await until('the composition to start', 60000, () => composing() > before, 20);
    else await sleep(after);
    const pid = server.proc.pid;
    const children = childrenOf(pid);
    const t0 = Date.now();
    const p = server.proc;
    const exited = new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r() : p.once('exit', r)));
    p.kill('SIGTERM');
    const ended = await Promise.race([exited.then(() => true), sleep(60000).then(() => false)]);
    const ms = Date.now() - t0;
    const left = children.filter((c) => existsSync(`/proc/${c}`));
    if (!ended) {
      // Shown in the failure; then ended so the next round can run.
      log(`still running after ${ms} ms: threads\n${spawnSync('sh', ['-c', `ls /proc/${pid}/task | wc -l; grep -h State /proc/${pid}/task/*/status | sort | uniq -c`], { encoding: 'utf8' }).stdout}`);
      p.kill('SIGKILL');
      await exited;
    }
    await closeEvery(closers);
    results.push({ 'after the room emptied (ms)': after, 'stopped in (ms)': ended ? ms : `> ${ms}`, status: p.exitCode, 'children left': left.length });
    log(`SIGTERM ${after} ms after the room emptied: ${ended ? `stopped in ${ms} ms, status ${p.exitCode}` : 'hung'}`);
    await server.start();
    admin = await server.signIn('admin', server.adminPassword);
    bob = await server.signIn('bob', pw);
  }
  console.table(results);
  for (const r of results) {
    const after = r['after the room emptied (ms)'];
    check(typeof r['stopped in (ms)'] === 'number' && r['stopped in (ms)'] < STOP_LIMIT_MS, `the stop ${after} ms after the room emptied ends within ${STOP_LIMIT_MS} ms, took ${r['stopped in (ms)']}`);
    check(r.status === 0, `the stop ${after} ms after ends with status 0, got ${r.status}`);
    check(r['children left'] === 0, `no child of the stopped server is left (${after} ms)`);
  }
  // Nothing is lost by the stops: every session is composed after the restarts.
  for (const cid of cids) await until(`the composition of ${cid}`, 120000, () => existsSync(join(server.recordingDir(cid), 'output.webm')), 500);
}

await finish(server, closers, run, { ok: 'stops right after a recorded room emptied end in time and lose nothing' });
