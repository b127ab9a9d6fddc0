// A room recorded end to end without a browser: node recording.mjs VELMO_EXE
// Two members publish over real WebRTC (werift); the owner records, stops and records again;
// the room closes; its per-stream files are composed into output.webm, which members download
// and others may not. The owner's picture flashes white while its sound beeps, at the same
// instants: in the composed file the flashes start within 100 ms of their beeps (median).
// The senders send video as browsers do: one key frame, then key frames only on request.
// Meant to run inside a loopback-only network namespace (run.sh).
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { LOOPBACK_RTC, QUICK_CLOSE, Velmo, sleep } from './lib/velmo.mjs';
import { check, exeArg, finish, log, publishingMember, recordedPieces } from './lib/script.mjs';

const exe = exeArg('recording.mjs');
const FFMPEG = process.env.VELMO_FFMPEG ?? '/usr/bin/ffmpeg';
const FFPROBE = process.env.VELMO_FFPROBE ?? '/usr/bin/ffprobe';
const SYNC_LIMIT_MS = 100;

const server = new Velmo(exe, LOOPBACK_RTC + QUICK_CLOSE);
const closers = [];

// A flash of the whole picture and a 1 kHz beep, both during the first 200 ms of every second.
const FLASH = {
  rate: 30,
  video: "color=c=black:s=320x240:r=30,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.2)'",
  audio: "aevalsrc=exprs='if(lt(mod(t,1),0.2),0.5*sin(2*PI*1000*t),0)':s=48000",
};
// The other member: a dark still picture and silence, so the flashes and beeps stay the owner's.
const QUIET = { rate: 15, video: 'color=c=0x202020:s=320x240:r=15', audio: 'anullsrc=r=48000:cl=mono' };

const member = (cookie, room, name, source) =>
  publishingMember(server, closers, cookie, room ?? { name: 'Recorded', type: 'meeting' }, name, source);

async function toggleRecording(ch, on) {
  const r = await ch.request('recording');
  check(!r.error, `"recording" answers empty, got ${JSON.stringify(r)}`);
  log(`recording ${on ? 'on' : 'off'}`);
}

// [start, end] (seconds) of the runs where a signal stays above a threshold. A run cut by the
// start or the end of a piece is shorter than the source's 200 ms and tells nothing of sync.
function pulses(samples, threshold) {
  const out = [];
  let start = null;
  for (const [t, v] of samples) {
    const high = v > threshold;
    if (high && start === null) start = t;
    if (!high && start !== null) {
      out.push([start, t]);
      start = null;
    }
  }
  return out;
}
const whole = (runs) => runs.filter(([a, b]) => b - a >= 0.15).map(([a]) => a);

function flashOnsets(file) {
  const r = spawnSync(FFMPEG, ['-hide_banner', '-nostats', '-i', file, '-an', '-vf',
    'signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-', '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  check(r.status === 0, `ffmpeg reads the picture of ${file}: ${r.stderr.slice(-500)}`);
  const samples = [];
  let t = null;
  for (const line of r.stdout.split('\n')) {
    const m = /pts_time:([0-9.]+)/.exec(line);
    if (m) t = Number(m[1]);
    const y = /YAVG=([0-9.]+)/.exec(line);
    if (y && t !== null) samples.push([t, Number(y[1])]);
  }
  check(samples.length > 10, `frames measured in ${file}`);
  // Halfway between the dark and the flashed picture, away from the odd frame at either end.
  const ys = samples.map((s) => s[1]).sort((x, y) => x - y);
  const low = ys[Math.floor(ys.length * 0.1)];
  const high = ys[Math.floor(ys.length * 0.95)];
  return whole(pulses(samples, (low + high) / 2));
}

function beepOnsets(file) {
  const r = spawnSync(FFMPEG, ['-hide_banner', '-nostats', '-i', file, '-vn', '-af',
    'silencedetect=noise=-30dB:d=0.05', '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  check(r.status === 0, `ffmpeg reads the sound of ${file}: ${r.stderr.slice(-500)}`);
  // Sound runs from one silence's end to the next silence's start.
  const events = [...r.stderr.matchAll(/silence_(start|end): ([0-9.]+)/g)].map((m) => [m[1], Number(m[2])]);
  const runs = [];
  events.forEach(([kind, t], i) => {
    if (kind === 'end' && events[i + 1]?.[0] === 'start') runs.push([t, events[i + 1][1]]);
  });
  return whole(runs);
}

function probe(file) {
  const r = spawnSync(FFPROBE, ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,codec_name,width,height',
    '-of', 'json', file], { encoding: 'utf8' });
  check(r.status === 0, `ffprobe reads ${file}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

async function run() {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const bob = await server.userCreate(admin, 'bob', `pw-bob-${Date.now()}`);
  const eve = await server.userCreate(admin, 'eve', `pw-eve-${Date.now()}`);

  const a = await member(admin, null, 'Owner', FLASH);
  const room = a.r.room;
  const cid = a.r.cid;
  check(/^[0-9a-f-]{36}$/.test(cid), `the room has a cid, got ${cid}`);
  const b = await member(bob, room, 'Bob', QUIET);
  await sleep(1000);

  // Recorded: 7 s, a pause of 1 s, 7 s more. A recorder starts within a second on an idle
  // machine, but the sanitizer build's start-up can take seconds on a busy one.
  await toggleRecording(a.ch, true);
  await sleep(7000);
  await toggleRecording(a.ch, false);
  await sleep(1000);
  await toggleRecording(a.ch, true);
  await sleep(7000);
  for (const m of [a, b]) {
    m.peer.close();
    check(!(await m.ch.request('room_leave')).error, 'room_leave answers');
  }
  log('left; waiting for the composition');
  const ready = await a.ch.event((e) => e.event === 'WRC_EVT_ROOM_RECORDING_PP' && e.cid === cid, 120000, 'the recording-ready message');
  check(ready.name === 'Recorded', `the message names the room, got ${JSON.stringify(ready)}`);
  await b.ch.event((e) => e.event === 'WRC_EVT_ROOM_RECORDING_PP' && e.cid === cid, 5000, 'the message at the other member');

  const dir = server.recordingDir(cid);
  const names = readdirSync(dir);
  log('files', names.join(' '));
  const pieces = recordedPieces(dir);
  check(pieces.length === 8, `two runs of two members' audio and video: 8 pieces, got ${pieces.length}`);
  check(new Set(pieces.map((n) => n.split('-')[1])).size === 2, 'pieces of both users');
  const out = join(dir, 'output.webm');
  check(existsSync(out), 'output.webm');

  const info = probe(out);
  const video = info.streams.find((s) => s.codec_type === 'video');
  const audio = info.streams.find((s) => s.codec_type === 'audio');
  check(video && video.codec_name === 'vp9' && video.width === 1280 && video.height === 960, `VP9 1280x960, got ${JSON.stringify(video)}`);
  check(audio && audio.codec_name === 'opus', `Opus sound, got ${JSON.stringify(audio)}`);
  // The composition lasts as long as the pieces cover (wall-clock times in the files): the
  // pause between the two runs is left out.
  // Every piece holds media: a start, a length and its packets (a video piece with only its
  // header is the fault of a recorder that waited for a key frame that never came).
  const spans = [];
  for (const n of pieces) {
    const r = spawnSync(FFPROBE, ['-v', 'error', '-count_packets', '-show_entries', 'format=start_time,duration:stream=nb_read_packets',
      '-of', 'json', join(dir, n)], { encoding: 'utf8' });
    check(r.status === 0, `ffprobe reads ${n}: ${r.stderr}`);
    const j = JSON.parse(r.stdout);
    const start = Number(j.format?.start_time);
    const end = Number(j.format?.duration);
    const packets = Number(j.streams?.[0]?.nb_read_packets ?? 0);
    log(`piece ${n}: ${packets} packets, ${(end - start).toFixed(3)} s`);
    // A run lasts 7 s; a second's worth at least (a loaded machine's senders lag), where the
    // fault this guards against leaves none at all.
    check(packets >= (n.endsWith('-v.webm') ? 10 : 25), `${n} holds media, got ${packets} packets`);
    check(start > 1e9 && end > start, `${n} has a start and a duration, got ${start} ${end}`);
    spans.push([start, end]);
  }
  spans.sort((x, y) => x[0] - y[0]);
  let covered = 0;
  let cur = null;
  for (const [a, b] of spans) {
    if (cur && a <= cur[1]) cur[1] = Math.max(cur[1], b);
    else {
      if (cur) covered += cur[1] - cur[0];
      cur = [a, b];
    }
  }
  if (cur) covered += cur[1] - cur[0];
  const duration = Number(info.format.duration);
  log(`output ${duration.toFixed(3)} s; the ${spans.length} readable pieces cover ${covered.toFixed(3)} s`);
  check(Math.abs(duration - covered) < 0.6 && duration > 3, `the output as long as its pieces cover, got ${duration} for ${covered}`);

  // Sync: each whole flash paired with the nearest whole beep.
  const flashes = flashOnsets(out);
  const beeps = beepOnsets(out);
  log(`flashes at ${flashes.map((t) => t.toFixed(3)).join(' ')}; beeps at ${beeps.map((t) => t.toFixed(3)).join(' ')}`);
  const offsets = [];
  for (const f of flashes) {
    if (!beeps.length) break;
    const nearest = beeps.reduce((x, y) => (Math.abs(y - f) < Math.abs(x - f) ? y : x));
    if (Math.abs(nearest - f) < 0.5) offsets.push(Math.round((f - nearest) * 1000));
  }
  // Pictures and sounds are stamped with their arrival times: a loaded machine that delays
  // one packet stream for a moment shows as one late pair, so the limit holds for the median
  // and the worst pair is reported. A composition without the flashes or without the beeps
  // has lost a stream: that fails.
  check(offsets.length >= 3, `at least 3 whole flash/beep pairs, got ${offsets.length} (${flashes.length} flashes, ${beeps.length} beeps)`);
  const worst = Math.max(...offsets.map(Math.abs));
  const sorted = offsets.map(Math.abs).sort((x, y) => x - y);
  const median = sorted[sorted.length >> 1];
  log(`A/V sync: flash minus beep (ms) ${offsets.join(' ')}; median |offset| ${median}, worst ${worst}`);
  check(median <= SYNC_LIMIT_MS, `flashes within ${SYNC_LIMIT_MS} ms of their beeps, median ${median} ms`);

  // Download: members get ranges, others are refused.
  const url = `${server.base}/rec/${cid}`;
  const size = statSync(out).size;
  const part = await fetch(url, { headers: { cookie: admin, range: 'bytes=0-99' } });
  check(part.status === 206 && (await part.arrayBuffer()).byteLength === 100, `a range of the file, got ${part.status}`);
  check(part.headers.get('content-type') === 'video/webm', `video/webm, got ${part.headers.get('content-type')}`);
  const whole = await fetch(url, { headers: { cookie: bob } });
  check(whole.status === 200 && (await whole.arrayBuffer()).byteLength === size, `the other member gets the whole file, got ${whole.status}`);
  const other = await fetch(url, { headers: { cookie: eve } });
  check(other.status === 403, `a user who never joined gets 403, got ${other.status}`);
  const anon = await fetch(url, { redirect: 'manual' });
  check(anon.status === 403 || anon.status === 302, `no session: refused, got ${anon.status}`);
}

await finish(server, closers, run, { ok: 'a recorded room is composed, in sync, and downloaded by its members only', tailLines: 80 });
