// The notification sounds of the public files. Browsers may refuse to play before the page
// had a click; a refused sound is simply not heard.
export type Sound = 'new_member' | 'chat_message' | 'recording_started';

const cache = new Map<Sound, HTMLAudioElement>();

export function playSound(s: Sound): void {
  try {
    let a = cache.get(s);
    if (!a) cache.set(s, (a = new Audio(`/audio/notify_${s}.mp3`)));
    a.currentTime = 0;
    void a.play().catch(() => {});
  } catch {
    // no audio output
  }
}
