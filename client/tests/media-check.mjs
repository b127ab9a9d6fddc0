// What a recording shows and sounds like, for the browser test's recording case: each member's
// fake camera is one colour and its fake microphone one tone (files made with ffmpeg, given to
// Chromium), and the composed file is decoded to pixels and samples and measured here.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

const FFMPEG = process.env.VELMO_FFMPEG ?? '/usr/bin/ffmpeg';

// Far from each other, from black and from the composition's placeholder tile (#003a58); the
// tones on whole cycles of the analysis blocks.
export const MEMBER_MEDIA = [
  { name: 'owner', rgb: [220, 40, 40], tone: 500 },
  { name: 'other', rgb: [40, 200, 40], tone: 1300 },
];

function ffmpeg(args, what) {
  const r = spawnSync(FFMPEG, ['-hide_banner', '-loglevel', 'error', ...args], { maxBuffer: 256 << 20 });
  if (r.status !== 0) throw new Error(`ffmpeg ${what}: ${String(r.stderr).slice(-500)}`);
  return r.stdout;
}

// Chromium's flags for a fake camera of the member's colour and a microphone of its tone. The
// tone comes in syllables (0.3 s of every 0.5 s), as a voice does: the browser's noise
// suppression learns a steady tone as noise and takes 20 dB off it within seconds.
export function fakeCaptureFlags(dir, m) {
  const hex = m.rgb.map((c) => c.toString(16).padStart(2, '0')).join('');
  const y4m = join(dir, `${m.name}.y4m`);
  const wav = join(dir, `${m.name}.wav`);
  ffmpeg(['-y', '-f', 'lavfi', '-i', `color=c=0x${hex}:s=320x240:r=15:d=2`, '-pix_fmt', 'yuv420p', y4m], 'makes the camera');
  ffmpeg(['-y', '-f', 'lavfi', '-i', `sine=frequency=${m.tone}:sample_rate=48000:duration=4`, '-af', "volume=0.5,volume='lt(mod(t,0.5),0.3)':eval=frame", '-ac', '1', wav], 'makes the microphone');
  return [`--use-file-for-fake-video-capture=${y4m}`, `--use-file-for-fake-audio-capture=${wav}`];
}

// Per decoded frame (4 a second) and per tile ({x, y, w, h} on the canvas of cw x ch), the
// average colour of the middle fifth of the tile.
export function tileColours(file, tiles, cw = 1280, ch = 960) {
  const W = 160;
  const H = Math.round((W * ch) / cw);
  const raw = ffmpeg(['-i', file, '-an', '-vf', `fps=4,scale=${W}:${H}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], 'decodes the picture');
  const size = W * H * 3;
  const frames = [];
  for (let off = 0; off + size <= raw.length; off += size) {
    frames.push(tiles.map((t) => {
      const x0 = Math.floor(((t.x + t.w * 0.4) * W) / cw), x1 = Math.ceil(((t.x + t.w * 0.6) * W) / cw);
      const y0 = Math.floor(((t.y + t.h * 0.4) * H) / ch), y1 = Math.ceil(((t.y + t.h * 0.6) * H) / ch);
      const sum = [0, 0, 0];
      let n = 0;
      for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
          const p = off + (y * W + x) * 3;
          for (let c = 0; c < 3; c++) sum[c] += raw[p + c];
          n++;
        }
      }
      return sum.map((s) => s / n);
    }));
  }
  return frames;
}

// Whether a colour is near the wanted one (coding shifts colours a little).
export const near = (rgb, want, limit = 60) => Math.hypot(rgb[0] - want[0], rgb[1] - want[1], rgb[2] - want[2]) < limit;

// The level (RMS) of one frequency in a block of samples (Goertzel): a pure tone of amplitude A
// on a whole number of cycles gives A/sqrt(2), whatever else sounds at other frequencies.
function toneLevel(x, from, n, freq, rate) {
  const w = (2 * Math.PI * freq) / rate;
  const coeff = 2 * Math.cos(w);
  let s1 = 0, s2 = 0;
  for (let i = from; i < from + n; i++) {
    const s0 = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return Math.sqrt(2 * Math.max(0, power)) / n;
}

const SILENCE = 0.003;  // RMS, about -50 dBFS

// For each frequency, the share of the sounding half-second blocks of the file's sound in which
// it is heard (its own level above silence: members' levels differ by the browsers' gain
// control); and the number of sounding blocks.
export function tonePresence(file, freqs) {
  const rate = 16000;
  const raw = ffmpeg(['-i', file, '-vn', '-ac', '1', '-ar', String(rate), '-f', 's16le', '-'], 'decodes the sound');
  const x = new Float64Array(raw.length >> 1);
  for (let i = 0; i < x.length; i++) x[i] = raw.readInt16LE(i * 2) / 32768;
  const n = rate / 2;
  const hits = freqs.map(() => 0);
  let sounding = 0;
  for (let from = 0; from + n <= x.length; from += n) {
    let e = 0;
    for (let i = from; i < from + n; i++) e += x[i] * x[i];
    if (Math.sqrt(e / n) < SILENCE) continue;
    sounding++;
    freqs.forEach((f, k) => {
      if (toneLevel(x, from, n, f, rate) >= SILENCE) hits[k]++;
    });
  }
  return { sounding, shares: hits.map((h) => (sounding ? h / sounding : 0)) };
}
