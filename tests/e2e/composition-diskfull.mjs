// A full disk while a recording is being composed: node composition-diskfull.mjs VELMO_EXE
// The data directory is a small tmpfs of its own. A member records 20 s and leaves; once the
// composer is at work the disk is filled. The composition then waits for space (it is not
// "failed"), and once the disk is freed the running server composes the same pieces and the
// member is told, without a restart.
// Meant to run inside a loopback-only network namespace with a mount namespace (run.sh).
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { LOOPBACK_RTC, QUICK_CLOSE, sleep } from './lib/velmo.mjs';
import { check, exeArg, fillDisk, finish, log, publishingMember, recordedPieces, serverOnTmpfs, until } from './lib/script.mjs';

const exe = exeArg('composition-diskfull.mjs');

const { server, dataDir } = serverOnTmpfs(exe, LOOPBACK_RTC + QUICK_CLOSE, '128m');
const closers = [];
const filler = join(dataDir, 'filler');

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

async function run() {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const a = await publishingMember(server, closers, admin, { name: 'Full later', type: 'meeting' }, 'Owner', {
    rate: 15,
    video: 'testsrc=size=640x480:rate=15',
    audio: 'sine=frequency=440:sample_rate=48000',
  });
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
  check(!/Composition of [0-9a-f-]+ failed/.test(server.log()), 'the composition did not fail for good');
  check(!existsSync(join(recDir, 'output.webm')), 'no composed file yet');
  const pieces = recordedPieces(recDir);
  check(pieces.length === 2, `the pieces stay, got ${pieces.join(' ')}`);
  await sleep(2000);
  unlinkSync(filler);
  log('disk freed');
  const ready = await a.ch.event((e) => e.event === 'WRC_EVT_ROOM_RECORDING_PP' && e.cid === cid, 120000, 'the recording-ready message');
  check(ready.name === 'Full later', `the message names the room, got ${JSON.stringify(ready)}`);
  check(existsSync(join(recDir, 'output.webm')), 'output.webm');
}

await finish(server, closers, run, {
  ok: 'a composition stopped by a full disk runs again once there is room, in the running server',
  after: () => spawnSync('umount', [dataDir]),
});
