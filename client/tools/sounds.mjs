// The notification sounds, synthesised with ffmpeg (sine partials with soft envelopes,
// encoded as MP3 without metadata so that the bytes do not depend on the time of the build).
import { execFileSync } from 'node:child_process';

// Each note: [start s, frequency Hz, length s].
const SOUNDS = {
  'audio/notify_new_member.mp3': { notes: [[0, 660, 0.35], [0.16, 880, 0.5]], length: 0.8, gain: 0.32 },
  'audio/notify_recording_started.mp3': { notes: [[0, 523.25, 0.3], [0.15, 659.25, 0.3], [0.3, 783.99, 0.55]], length: 0.95, gain: 0.3 },
  'audio/notify_chat_message.mp3': { notes: [[0, 1046.5, 0.28]], length: 0.4, gain: 0.28 },
};

function expression({ notes, gain }) {
  // A bell-like note: a fundamental plus a quiet octave, fast attack, exponential decay.
  const parts = notes.map(([s, f, l]) => {
    const t = `(t-${s})`;
    const env = `between(t,${s},${s + l})*min(1,${t}*200)*exp(-${t}*${(5 / l).toFixed(3)})`;
    return `${env}*(sin(2*PI*${f}*${t})+0.3*sin(4*PI*${f}*${t}))`;
  });
  return `${gain}*(${parts.join('+')})`;
}

export const soundRecipe = JSON.stringify(SOUNDS);

export function ffmpegVersion() {
  try {
    return execFileSync('ffmpeg', ['-hide_banner', '-version'], { encoding: 'utf8' }).split('\n')[0];
  } catch {
    return null;
  }
}

// [{ name, bytes }]; throws when ffmpeg is missing.
export function buildSounds() {
  return Object.entries(SOUNDS).map(([name, s]) => {
    const bytes = execFileSync(
      'ffmpeg',
      [
        '-hide_banner', '-loglevel', 'error', '-nostdin',
        '-f', 'lavfi', '-i', `aevalsrc='${expression(s)}':s=44100:d=${s.length}`,
        '-ac', '1', '-c:a', 'libmp3lame', '-b:a', '96k',
        '-map_metadata', '-1', '-id3v2_version', '0', '-write_xing', '0',
        '-fflags', '+bitexact', '-flags:a', '+bitexact',
        '-f', 'mp3', 'pipe:1',
      ],
      { maxBuffer: 8 << 20 },
    );
    return { name, bytes };
  });
}
