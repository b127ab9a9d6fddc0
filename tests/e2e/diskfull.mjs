// A full disk under a recording room with chat going on: node diskfull.mjs VELMO_EXE
// The data directory is a small tmpfs of its own. Two members publish over WebRTC, the owner
// records and both chat; then the disk is filled (and kept full) for a while and freed. While
// it is full a refused write says so (error.disk_full on the channel, 507 over HTTP) and reads
// still answer; once it is freed writes succeed again without a restart, every message that
// was answered is still there, the recorders start again, the recording is composed with a
// gap, and a restart finds what was written after the disk was freed.
// Meant to run inside a loopback-only network namespace with a mount namespace (run.sh).
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, statSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { LOOPBACK_RTC, QUICK_CLOSE, sleep } from './lib/velmo.mjs';
import { check, exeArg, fillDisk, finish, log, publishingMember, serverOnTmpfs, until } from './lib/script.mjs';

const exe = exeArg('diskfull.mjs');
const FFPROBE = process.env.VELMO_FFPROBE ?? '/usr/bin/ffprobe';

const { server, dataDir } = serverOnTmpfs(exe, LOOPBACK_RTC + QUICK_CLOSE, '96m');
const closers = [];
const filler = join(dataDir, 'filler');

const VIDEO = { rate: 15, video: 'testsrc=size=320x240:rate=15', audio: 'sine=frequency=440:sample_rate=48000' };
const QUIET = { rate: 15, video: 'color=c=0x202020:s=320x240:r=15', audio: 'anullsrc=r=48000:cl=mono' };

const member = (cookie, room, name, source) =>
  publishingMember(server, closers, cookie, room ?? { name: 'Full', type: 'meeting' }, name, source);

const acked = [];  // texts of messages the server answered
let sent = 0;
// One chat message: its reply. A member may send 20 in 10 s: each waits 550 ms after its last.
const lastSent = new Map();
async function say(ch, who) {
  const wait = (lastSent.get(ch) ?? 0) + 550 - Date.now();
  if (wait > 0) await sleep(wait);
  lastSent.set(ch, Date.now());
  const text = `${who}-${++sent}`;
  const r = await ch.request('room_message', { message: [text] });
  if (!r.error) acked.push(text);
  return r;
}

async function userCreate(admin, name) {
  const res = await fetch(`${server.base}/admin/user/update`, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded', cookie: admin },
    body: new URLSearchParams({ name, password: `${name}-pass-123`, perms: 'user' }).toString(),
  });
  return { status: res.status, text: await res.text() };
}

// [first, last] packet times (wall-clock seconds) of each piece with any; a piece cut short
// by the full disk has no duration in its header, but its packets up to the cut read.
function spans(dir, pieces) {
  const out = [];
  for (const n of pieces) {
    const r = spawnSync(FFPROBE, ['-v', 'quiet', '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', join(dir, n)], { encoding: 'utf8', maxBuffer: 64 << 20 });
    const ts = r.stdout.split('\n').map(Number).filter((t) => t > 1e9);
    if (ts.length >= 2) out.push([Math.min(...ts), Math.max(...ts)]);
  }
  return out.sort((x, y) => x[0] - y[0]);
}

async function run() {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const bobPassword = `pw-bob-${Date.now()}`;
  const bob = await server.userCreate(admin, 'bob', bobPassword);
  const a = await member(admin, null, 'Owner', VIDEO);
  const room = a.r.room;
  const cid = a.r.cid;
  const b = await member(bob, room, 'Bob', QUIET);
  check(!(await a.ch.request('recording')).error, 'recording starts');
  const recDir = server.recordingDir(cid);
  await until('the first recorded pieces', 30000, () => existsSync(recDir) && readdirSync(recDir).length >= 4);
  for (let i = 0; i < 6; i++) {
    const r = await say(i % 2 ? a.ch : b.ch, 'before');
    check(!r.error, `chat before the disk fills, got ${JSON.stringify(r)}`);
  }
  await sleep(2000);  // recorded time before the gap

  // Full: a write that gets refused says why; the disk is kept full while the server frees
  // what it can (a reopen empties the log), and reads still answer.
  fillDisk(filler);
  log('disk full');
  const refused = await until('a message refused for the full disk', 30000, async () => {
    fillDisk(filler);
    const r = await say(sent % 2 ? a.ch : b.ch, 'full');
    check(!r.error || r.error === 'error.disk_full', `a refused message says error.disk_full, got ${JSON.stringify(r)}`);
    return r.error ? r : null;
  });
  log('refused with', refused.error);
  // A reopen frees the log's space: what fits in it may still be stored.
  const users = [];
  const created = await until('a user creation refused for the full disk', 30000, async () => {
    fillDisk(filler);
    const name = `dave${users.length}`;
    const r = await userCreate(admin, name);
    check(r.status === 200 || r.status === 507, `a user creation on the full disk: 200 or 507, got ${r.status} ${r.text}`);
    if (r.status === 200) users.push(name);
    return r.status === 507 ? r : null;
  });
  check(/disk is full/.test(created.text), `the 507 says why, got ${created.text}`);
  // More console POSTs and a sign-in: each is stored or says why, none is sent to sign in
  // again as if its session were gone.
  const statuses = [];
  for (let i = 0; i < 14; i++) {
    fillDisk(filler);
    const name = `erin${i}`;
    const r = await userCreate(admin, name);
    statuses.push(r.status);
    check(r.status === 200 || r.status === 507, `console POST ${i} on the full disk: 200 or 507, got ${r.status} ${r.text.slice(0, 80)}`);
    if (r.status === 200) users.push(name);
  }
  fillDisk(filler);
  const signIn = await fetch(`${server.base}/login.html`, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ __username__: 'bob', __password__: bobPassword }).toString(),
  });
  const signInText = await signIn.text();
  check(signIn.status === 302 || (signIn.status === 507 && /disk is full/.test(signInText)),
    `a sign-in on the full disk is stored or says why, got ${signIn.status} ${signInText.slice(0, 80)}`);
  log('console POSTs on the full disk:', statuses.join(' '), '; the sign-in:', signIn.status);
  const read = await until('a read on the full disk', 15000, async () => {
    fillDisk(filler);
    const r = await b.ch.request('room_messages');
    return r.error ? null : r;
  });
  check(JSON.stringify(read).includes('before-1'), 'the history reads on the full disk');
  const fullUntil = Date.now() + 3000;
  while (Date.now() < fullUntil) {
    fillDisk(filler);
    const r = await say(sent % 2 ? a.ch : b.ch, 'full');
    check(!r.error || r.error === 'error.disk_full', `error.disk_full while the disk is full, got ${JSON.stringify(r)}`);
  }
  const warnings = server.log().match(/The disk of .* is full \([0-9]+ bytes free\)/g) ?? [];
  check(warnings.length === 1, `one warning with the free space, got ${warnings.length}`);

  // Freed: writes go through again without a restart.
  unlinkSync(filler);
  // Each piece's size at the freeing: a recorder restarted while the disk was still full has
  // its (empty) file already, and takes media only now.
  const pieceSize = (n) => statSync(join(recDir, n)).size;
  const before = new Map(readdirSync(recDir).map((n) => [n, pieceSize(n)]));
  log('disk freed');
  await until('a message stored after the disk is freed', 20000, async () => {
    const r = await say(sent % 2 ? a.ch : b.ch, 'after');
    check(!r.error || r.error === 'error.disk_full', `error.disk_full until the store is back, got ${JSON.stringify(r)}`);
    return !r.error;
  });
  for (let i = 0; i < 6; i++) {
    const r = await say(i % 2 ? a.ch : b.ch, 'after');
    check(!r.error, `chat after the disk is freed, got ${JSON.stringify(r)}`);
  }
  const carol = await userCreate(admin, 'carol');
  check(carol.status === 200, `a user is created after the disk is freed, got ${carol.status} ${carol.text}`);
  const hist = JSON.stringify(await a.ch.request('room_messages'));
  const lost = acked.filter((t) => !hist.includes(`"${t}"`));
  check(lost.length === 0, `every answered message kept, lost ${lost.join(' ')}`);
  // Started again: a piece that held no media when the disk was freed takes media.
  const newPieces = () => readdirSync(recDir)
    .filter((n) => /^[0-9]+-[0-9]+-[a-z]\.webm$/.test(n) && (before.get(n) ?? 0) <= 4096 && pieceSize(n) > 4096);
  await until('the recorders started again', 30000, () => newPieces().length > 0);
  await sleep(3000);  // recorded time after the gap

  for (const m of [a, b]) {
    m.peer.close();
    check(!(await m.ch.request('room_leave')).error, 'room_leave answers');
  }
  log('left; waiting for the composition');
  await a.ch.event((e) => e.event === 'WRC_EVT_ROOM_RECORDING_PP' && e.cid === cid, 180000, 'the recording-ready message');
  const names = readdirSync(recDir);
  log('files', names.join(' '));
  check(existsSync(join(recDir, 'output.webm')), 'output.webm');
  // Per member and kind: the largest stretch between one piece's end and the next one's start.
  let gap = 0;
  const streams = new Map();
  for (const n of names.filter((x) => /^[0-9]+-[0-9]+-[a-z]\.webm$/.test(x))) {
    const [, user, kind] = /^[0-9]+-([0-9]+)-([a-z])/.exec(n);
    const key = `${user}-${kind === 'a' || kind === 'b' ? 'a' : 'v'}`;
    streams.set(key, [...(streams.get(key) ?? []), n]);
  }
  for (const [key, pieces] of streams) {
    const covered = spans(recDir, pieces);
    for (let i = 1, end = covered[0]?.[1] ?? 0; i < covered.length; i++) {
      gap = Math.max(gap, covered[i][0] - end);
      end = Math.max(end, covered[i][1]);
    }
    log(`stream ${key}: ${pieces.length} pieces, ${covered.length} readable`);
  }
  log(`largest gap in a recorded stream ${gap.toFixed(1)} s`);
  check(gap >= 1, `a stream recorded before and after the full disk, with a gap between, got ${gap}`);

  // After a restart: what was written after the disk was freed is there.
  check((await server.stop()) === 0, 'the server stops cleanly');
  await server.start();
  await server.signIn('carol', 'carol-pass-123');
  for (const u of users) await server.signIn(u, `${u}-pass-123`);
}

await finish(server, closers, run, {
  ok: 'a full disk is told, survived without a restart, and loses nothing answered',
  keep: () => {
    spawnSync('cp', ['-a', join(dataDir, 'recordings'), join(server.dir, 'recordings')]);
    console.log(`kept in ${server.dir}`);
  },
  after: () => spawnSync('umount', [dataDir]),
});
