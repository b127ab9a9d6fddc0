// Recordings that the server's end cuts short: node recording-stop.mjs VELMO_EXE
// A member publishes (video as a browser sends it) while the room records. First the server
// is stopped (SIGTERM): every piece is finished, with a duration. It restarts and composes
// that session. Then a new session records and the server is killed (SIGKILL): after the
// restart that session is composed too, its cut pieces repaired, and /room/info reports the
// composition instead of "pending". Last, a killed recorder is replaced by a new piece, and
// one that keeps dying is reported to the owner.
// Meant to run inside a loopback-only network namespace (run.sh).
import { spawnSync } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { LOOPBACK_RTC, Velmo } from './lib/velmo.mjs';
import { check, closeAll as closeEvery, exeArg, finish, log, publishingMember, recordedPieces, until } from './lib/script.mjs';

const exe = exeArg('recording-stop.mjs');
const FFPROBE = process.env.VELMO_FFPROBE ?? '/usr/bin/ffprobe';

const server = new Velmo(exe, LOOPBACK_RTC);
const closers = [];
const closeAll = () => closeEvery(closers);

// The room (created or joined) with one publishing member, recording.
async function recordedSession(cookie, roomUuid) {
  // A room that is not live reopens with its name and type.
  const room = { ...(roomUuid ? { uuid: roomUuid } : {}), name: 'Cut short', type: 'meeting' };
  const { ch, r } = await publishingMember(server, closers, cookie, room, 'Owner');
  check(r.cid, `room_create answers a cid, got ${JSON.stringify(r).slice(0, 200)}`);
  const rec = await ch.request('recording');
  check(!rec.error, `"recording" answers, got ${JSON.stringify(rec)}`);
  return { room: r.room, cid: r.cid, ch };
}

const pieces = (cid) => recordedPieces(server.recordingDir(cid));

// Both pieces hold a few seconds of media.
const recording = (cid) => until('pieces with media', 30000, () => {
  const p = pieces(cid);
  const size = (k) => p.filter((n) => n.endsWith(`-${k}.webm`)).map((n) => statSync(join(server.recordingDir(cid), n)).size)[0] ?? 0;
  return size('v') > 60000 && size('a') > 15000;
});

function probe(file) {
  const r = spawnSync(FFPROBE, ['-v', 'error', '-count_packets', '-show_entries', 'format=duration:stream=codec_type,nb_read_packets',
    '-of', 'json', file], { encoding: 'utf8' });
  check(r.status === 0, `ffprobe reads ${file}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}


// After a restart: the session's composition is written and reported.
async function composed(cookie, cid) {
  const out = join(server.recordingDir(cid), 'output.webm');
  await until(`the composition of ${cid}`, 120000, () => existsSync(out));
  const info = probe(out);
  check(info.streams.some((s) => s.codec_type === 'video') && info.streams.some((s) => s.codec_type === 'audio'), 'video and sound composed');
  check(Number(info.format.duration) > 3, `a composition of some length, got ${info.format.duration}`);
  await until('/room/info reports the composition', 10000, async () => (await server.roomInfo(cookie, cid)).recording?.status === 'success');
  const n = [...server.log().matchAll(new RegExp(`session ${cid}, queued for composition`, 'g'))].length;
  check(n === 1, `queued once, got ${n}`);
}

async function run() {
  await server.start();
  let admin = await server.signIn('admin', server.adminPassword);

  // 1. SIGTERM while recording: the pieces are finished files.
  const first = await recordedSession(admin, null);
  await recording(first.cid);
  log('recording; stopping the server');
  await server.stop();
  await closeAll();
  for (const n of pieces(first.cid)) {
    const d = Number(probe(join(server.recordingDir(first.cid), n)).format.duration);
    log(`${n}: ${d} s`);
    check(d > 1, `${n} has its duration after the stop, got ${d}`);
  }
  await server.start();
  admin = await server.signIn('admin', server.adminPassword);
  await composed(admin, first.cid);
  log('the stopped session is composed');

  // 2. SIGKILL while recording: composed after the restart, not "pending" for ever.
  const second = await recordedSession(admin, first.room);
  check(second.cid !== first.cid, 'a new session');
  await recording(second.cid);
  log('recording; killing the server');
  server.proc.kill('SIGKILL');
  await new Promise((r) => (server.proc.exitCode !== null || server.proc.signalCode !== null ? r() : server.proc.once('exit', r)));
  await closeAll();
  // The killed server's recorders outlive it while their input is quiet; none may write on
  // after the restart, so those still there are ended (this test started them).
  const left = spawnSync('pgrep', ['-f', server.recordingDir(second.cid)], { encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean);
  for (const pid of left) {
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch {}
  }
  log(`${left.length} recorders of the killed server ended`);
  await server.start();
  admin = await server.signIn('admin', server.adminPassword);
  await composed(admin, second.cid);
  log('the killed session is composed');

  // 3. A recorder that dies is replaced by a new piece that holds media; one that keeps dying
  // is given up and the owner told in the chat.
  const third = await recordedSession(admin, first.room);
  await recording(third.cid);
  const audioPieces = () => pieces(third.cid).filter((n) => n.endsWith('-a.webm'));
  const recorderOf = (n) => spawnSync('pgrep', ['-f', join(server.recordingDir(third.cid), n)], { encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean).map(Number);
  const [firstAudio] = audioPieces();
  const [pid] = recorderOf(firstAudio);
  check(pid > 0, `the recorder of ${firstAudio} runs`);
  process.kill(pid, 'SIGKILL');
  await until('a new audio piece with media', 30000, () => {
    const next = audioPieces().find((n) => n !== firstAudio);
    return next && statSync(join(server.recordingDir(third.cid), next)).size > 15000;
  });
  log(`killed recorder ${pid}; pieces ${pieces(third.cid).join(' ')}`);
  for (let round = 0; round < 5; round++) {
    const running = audioPieces().flatMap(recorderOf);
    for (const p of running) process.kill(p, 'SIGKILL');
    if (third.ch.events.some((e) => e.cmd === 'broadcast_message')) break;
    await until('the next recorder or the notice', 20000, () =>
      audioPieces().flatMap(recorderOf).some((p) => !running.includes(p)) || third.ch.events.some((e) => e.cmd === 'broadcast_message'));
  }
  const notice = await third.ch.event((e) => e.cmd === 'broadcast_message', 20000, 'the failed-recording notice');
  check(/^Recording failed/.test(notice.message), `the owner is told, got ${JSON.stringify(notice)}`);
  log(`the owner is told: ${notice.message}; ${audioPieces().length} audio pieces`);
  check(audioPieces().length <= 5, 'bounded attempts');
}

await finish(server, closers, run, { ok: 'recordings cut by a stop or a kill are finished and composed' });
