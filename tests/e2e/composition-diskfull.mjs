// A full disk while recordings are composed or closed: node composition-diskfull.mjs VELMO_EXE
// The data directory is a small tmpfs of its own (48 MiB: less than any fixed free-space
// threshold of 64 MiB would ever see). First a member records 20 s and leaves; once the
// composer is at work the disk is filled and kept full for many looks at the free space. The
// composition waits for space however FFmpeg reports it (an error exit, or exit 0 after its
// trailer failed), the member is told and /room/info says so, and once the disk is freed the running server composes
// the same pieces and the member is told, without a restart. Then a second recorded room
// closes while the disk is kept full: what its document could not take is written once space
// returns, and /room/info reports the composition, also after a restart.
// Meant to run inside a loopback-only network namespace with a mount namespace (run.sh).
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { LOOPBACK_RTC, QUICK_CLOSE, sleep } from './lib/velmo.mjs';
import { check, exeArg, fillDisk, finish, log, publishingMember, recordedPieces, serverOnTmpfs, until } from './lib/script.mjs';

const exe = exeArg('composition-diskfull.mjs');

const CHECK_SEC = 2;  // the composition's looks at the free space
const config = `${LOOPBACK_RTC}${QUICK_CLOSE}[recording]\nspace_check_sec = ${CHECK_SEC}\n`;
const { server, dataDir } = serverOnTmpfs(exe, config, '48m');
const closers = [];
const filler = join(dataDir, 'filler');
const SOURCE = { rate: 15, video: 'testsrc=size=640x480:rate=15', audio: 'sine=frequency=440:sample_rate=48000' };

// Whether a process's command line names text (the composer writes output.webm.part).
function running(text) {
  for (const pid of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(pid)) continue;
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes(text)) return true;
    } catch {}
  }
  return false;
}

const failedForGood = () => /Composition of [0-9a-f-]+ failed/.test(server.log());

async function composedDespiteAFullDisk(admin) {
  const a = await publishingMember(server, closers, admin, { name: 'Full later', type: 'meeting' }, 'Owner', SOURCE);
  const cid = a.r.cid;
  const recDir = server.recordingDir(cid);
  await sleep(1000);
  check(!(await a.ch.request('recording')).error, 'recording starts');
  await sleep(20000);
  a.peer.close();
  check(!(await a.ch.request('room_leave')).error, 'room_leave answers');
  log('left; waiting for the composer');
  const part = join(recDir, 'output.webm.part');
  await until('the composer at work', 60000, () => running(part) && existsSync(part), 5);
  fillDisk(filler);
  log('disk full during the composition');
  await until('the composition waits for space', 60000, () => /Waiting for disk space/.test(server.log()));
  // Kept full for many more looks than any fixed number of tries: whatever the server frees
  // (the partial file) is filled again.
  const end = Date.now() + 15 * CHECK_SEC * 1000;
  while (Date.now() < end) {
    fillDisk(filler);
    check(!failedForGood(), `the composition did not fail for good:\n${server.logTail(3000)}`);
    await sleep(500);
  }
  const waits = await a.ch.event((e) => e.event === 'WRC_EVT_ROOM_RECORDING_WAIT' && e.cid === cid, 1000, 'the message that it waits');
  check(waits.wait === 'space' && waits.name === 'Full later', `the member is told it waits for disk space, got ${JSON.stringify(waits)}`);
  // While the store is down for the full disk a signed-in request is told so (507): asked again.
  const info = await until('/room/info while the disk is full', 30000, async () => {
    const res = await fetch(`${server.base}/room/info?ref=${cid}`, { headers: { cookie: admin } });
    check(res.status === 200 || res.status === 507, `/room/info answers 200 or 507, got ${res.status}`);
    return res.status === 200 ? res.json() : null;
  }, 500);
  check(info.recording?.status === 'pending' && info.recording?.wait === 'space', `/room/info says it waits for disk space, got ${JSON.stringify(info.recording)}`);
  check(!existsSync(join(recDir, 'output.webm')), 'no composed file yet');
  const pieces = recordedPieces(recDir);
  check(pieces.length === 2, `the pieces stay, got ${pieces.join(' ')}`);
  unlinkSync(filler);
  log('disk freed');
  const ready = await a.ch.event((e) => e.event === 'WRC_EVT_ROOM_RECORDING_PP' && e.cid === cid, 120000, 'the recording-ready message');
  check(ready.name === 'Full later', `the message names the room, got ${JSON.stringify(ready)}`);
  check(existsSync(join(recDir, 'output.webm')), 'output.webm');
  check((await server.roomInfo(admin, cid)).recording?.status === 'success', '/room/info reports the composition');
}

async function closedOnAFullDisk(admin) {
  const a = await publishingMember(server, closers, admin, { name: 'Closed full', type: 'meeting' }, 'Owner', SOURCE);
  const cid = a.r.cid;
  await sleep(1000);
  check(!(await a.ch.request('recording')).error, 'recording starts');
  await sleep(6000);
  // Full until the database refuses a write (a chat message): the room's closing then is too.
  let n = 0;
  await until('a message refused for the full disk', 60000, async () => {
    fillDisk(filler);
    await sleep(600);
    const r = await a.ch.request('room_message', { message: [`full-${++n}`] });
    return r.error === 'error.disk_full';
  });
  log('disk full before the room closes');
  a.peer.close();
  await a.ch.request('room_leave');
  // The room closes (idle_timeout_sec 1) once its recorders end, while the disk is kept full
  // (what a reopen of the database frees is filled again).
  await until('the room closed', 90000, () => {
    fillDisk(filler);
    return server.log().includes(`session ${cid}, queued for composition`);
  }, 50);
  // Whether the store refused the closing depends on the room its log had left.
  const kept = /entry of its document is kept until the disk has room/.test(server.log());
  log(kept ? 'the room document refused an entry for space; kept' : 'the room document took its entries');
  await sleep(3000);
  unlinkSync(filler);
  log('disk freed');
  await a.ch.event((e) => e.event === 'WRC_EVT_ROOM_RECORDING_PP' && e.cid === cid, 120000, 'the recording-ready message');
  await until('/room/info reports the composition', 30000, async () => (await server.roomInfo(admin, cid)).recording?.status === 'success');
  check(await server.stop() === 0, 'the server stops cleanly');
  await server.start();
  const again = await server.signIn('admin', server.adminPassword);
  const info = await server.roomInfo(again, cid);
  check(info.recording?.status === 'success', `after a restart too, got ${JSON.stringify(info.recording)}`);
}

async function run() {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  await composedDespiteAFullDisk(admin);
  await closedOnAFullDisk(admin);
}

await finish(server, closers, run, {
  ok: 'a full disk during a composition or a room\'s close only delays the recording, in the running server and after a restart',
  after: () => spawnSync('umount', [dataDir]),
});
