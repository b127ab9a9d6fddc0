// Recordings the server has finished composing. The message reaches every session of every
// user who was in the room, wherever that session is: in a call, or back on the lobby.
import type { ChannelEvent } from './channel';

export interface ReadyRecording {
  cid: string;
  // The room's name, shown as text.
  name: string;
  href: string;
}

const CID = /^[0-9a-f-]{36}$/i;

// The recording a ready message announces, or null when the message does not name one.
export function readyRecording(e: ChannelEvent): ReadyRecording | null {
  const cid = typeof e.cid === 'string' ? e.cid : '';
  if (!CID.test(cid)) return null;
  const name = typeof e.name === 'string' && e.name.trim() ? e.name : 'the meeting';
  return { cid, name, href: `/rec/${encodeURIComponent(cid)}` };
}

// The list with one more recording, newest last: a repeated message replaces its earlier
// entry, and only the last few are kept.
export function withReady(list: readonly ReadyRecording[], r: ReadyRecording, keep = 5): ReadyRecording[] {
  return [...list.filter((x) => x.cid !== r.cid), r].slice(-keep);
}
