// Four members recorded at once, each with a tone and a colour of its own: node recording-tones.mjs VELMO_EXE
// Every member's audio piece holds that member's tone and Opus frames only (a recorder that took
// another stream's packets on its port wrote mostly those), and the composed file sounds every
// tone. The recorders of all members start together, as when recording starts in a full room.
// Meant to run inside a loopback-only network namespace (run.sh).
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { LOOPBACK_RTC, QUICK_CLOSE, Velmo, sleep } from './lib/velmo.mjs';
import { check, exeArg, finish, log, publishingMember } from './lib/script.mjs';

const exe = exeArg('recording-tones.mjs');
const FFMPEG = process.env.VELMO_FFMPEG ?? '/usr/bin/ffmpeg';
const FFPROBE = process.env.VELMO_FFPROBE ?? '/usr/bin/ffprobe';

const server = new Velmo(exe, LOOPBACK_RTC + QUICK_CLOSE);
const closers = [];

const MEMBERS = [
  { name: 'Ann', hz: 440, colour: 'red' },
  { name: 'Ben', hz: 660, colour: 'green' },
  { name: 'Cid', hz: 880, colour: 'blue' },
  { name: 'Dee', hz: 1320, colour: 'yellow' },
];
const RATE = 16000;

// The sound of file, mono at RATE, as floats.
function samples(file) {
  const r = spawnSync(FFMPEG, ['-nostdin', '-v', 'error', '-i', file, '-vn', '-ac', '1', '-ar', String(RATE), '-f', 'f32le', '-'],
    { maxBuffer: 256 << 20 });
  check(r.status === 0, `ffmpeg reads the sound of ${file}: ${String(r.stderr).slice(-300)}`);
  const b = r.stdout;
  return new Float32Array(b.buffer, b.byteOffset, Math.floor(b.length / 4));
}

// The share of the sound's power at hz (Goertzel over a Hann window): ~1 alone, ~1/n among n.
function share(s, hz) {
  const n = s.length;
  if (n < 1000) return 0;
  const w = (2 * Math.PI * hz) / RATE;
  const c = 2 * Math.cos(w);
  let s1 = 0, s2 = 0, energy = 0, wsum = 0;
  for (let i = 0; i < n; i++) {
    const win = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    const x = s[i] * win;
    const s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
    wsum += win * win;
  }
  if (energy <= 0) return 0;
  const re = s1 - s2 * Math.cos(w), im = s2 * Math.sin(w);
  return (((re * re + im * im) * 4) / ((n * n) / 4) / 2) * wsum / energy;
}

function packetSizes(file) {
  const r = spawnSync(FFPROBE, ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'packet=size', '-of', 'csv=p=0', file],
    { encoding: 'utf8', maxBuffer: 64 << 20 });
  check(r.status === 0, `ffprobe reads ${file}: ${r.stderr}`);
  return r.stdout.split('\n').filter(Boolean).map(Number);
}

async function run() {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const members = [];
  let room = null;
  for (const [i, m] of MEMBERS.entries()) {
    const cookie = i === 0 ? admin : await server.userCreate(admin, m.name.toLowerCase(), `pw-${m.name}-${Date.now()}`);
    const source = {
      rate: 15,
      video: `color=c=${m.colour}:s=320x240:r=15`,
      audio: `sine=frequency=${m.hz}:sample_rate=48000`,
    };
    const p = await publishingMember(server, closers, cookie, room ?? { name: 'Tones', type: 'meeting' }, m.name, source);
    room ??= p.r.room;
    members.push({ ...m, ...p, user: p.r.member?.user ?? p.r.member?.userId });
  }
  const cid = members[0].r.cid;
  await sleep(1500);
  check(!(await members[0].ch.request('recording')).error, 'recording starts');
  await sleep(7000);
  for (const m of members) {
    m.peer.close();
    check(!(await m.ch.request('room_leave')).error, 'room_leave answers');
  }
  log('left; waiting for the composition');
  await members[0].ch.event((e) => e.event === 'WRC_EVT_ROOM_RECORDING_PP' && e.cid === cid, 150000, 'the recording-ready message');

  const dir = server.recordingDir(cid);
  const names = readdirSync(dir);
  log('files', names.join(' '));
  const audio = names.filter((n) => /^[0-9]+-[0-9]+-a\.webm$/.test(n));
  check(audio.length === MEMBERS.length, `one audio piece per member, got ${audio.length}`);
  // Each piece: one tone, the one of a member, and each member's tone in one piece.
  const found = new Map();
  for (const n of audio) {
    const file = join(dir, n);
    const sizes = packetSizes(file).sort((x, y) => x - y);
    const median = sizes[sizes.length >> 1] ?? 0;
    check(sizes.length >= 50, `${n} holds a second of sound at least, got ${sizes.length} packets`);
    // Opus of a steady tone at a browser's rate: tens to a few hundred bytes a frame.
    check(median > 0 && median < 400, `${n} holds Opus frames, median packet ${median} bytes`);
    const s = samples(file);
    const shares = MEMBERS.map((m) => share(s, m.hz));
    const best = shares.indexOf(Math.max(...shares));
    log(`piece ${n}: median packet ${median} B, tone shares ${shares.map((x) => x.toFixed(3)).join(' ')}`);
    check(shares[best] > 0.5, `${n} holds one member's tone, shares ${shares.join(' ')}`);
    check(shares.every((x, i) => i === best || x < 0.05), `${n} holds no other member's tone, shares ${shares.join(' ')}`);
    check(!found.has(best), `${MEMBERS[best].name}'s tone in one piece only, also in ${found.get(best)}`);
    found.set(best, n);
  }
  check(found.size === MEMBERS.length, 'every member\'s tone has its piece');
  const out = join(dir, 'output.webm');
  check(existsSync(out), 'output.webm');
  // The composed file: from the moment every member is recorded, every tone.
  const all = samples(out);
  const mid = all.subarray(Math.floor(all.length * 0.3), Math.floor(all.length * 0.9));
  const shares = MEMBERS.map((m) => share(mid, m.hz));
  log(`composed: tone shares ${shares.map((x) => x.toFixed(3)).join(' ')}`);
  check(shares.every((x) => x > 0.3 / MEMBERS.length), `every member's tone in the composed file, shares ${shares.join(' ')}`);
}

await finish(server, closers, run, { ok: 'every member\'s recorded sound is its own, and all of them are composed', tailLines: 80 });
