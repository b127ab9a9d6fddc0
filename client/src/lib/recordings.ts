// Recordings the server has finished composing, or failed to compose for good. The message
// reaches every session of every user who was in the room, wherever that session is: in a
// call, or back on the lobby.
import type { ChannelEvent } from './channel';

export interface ReadyRecording {
  cid: string;
  // The room's name, shown as text.
  name: string;
  href: string;
  // Set when the composition failed for good: why, as the server tells it (shown as text).
  failed?: string;
}

// The message of a composition that failed for good (its data: cid, name, reason).
export const RECORDING_FAILED = 'WRC_EVT_ROOM_RECORDING_FAILED';
// The message of a composition that waits (its data: cid, name, wait: "space" for disk space).
export const RECORDING_WAIT = 'WRC_EVT_ROOM_RECORDING_WAIT';

const CID = /^[0-9a-f-]{36}$/i;

// The recording a ready message announces, or null when the message does not name one.
export function readyRecording(e: ChannelEvent): ReadyRecording | null {
  const cid = typeof e.cid === 'string' ? e.cid : '';
  if (!CID.test(cid)) return null;
  const name = typeof e.name === 'string' && e.name.trim() ? e.name : 'the meeting';
  return { cid, name, href: `/rec/${encodeURIComponent(cid)}` };
}

// The recording a failure message names, with its reason, or null when it names none.
export function failedRecording(e: ChannelEvent): ReadyRecording | null {
  const r = readyRecording(e);
  if (!r) return null;
  const why = typeof e.reason === 'string' && e.reason.trim() ? e.reason.trim() : 'the server gave no reason';
  // The server's own sentence: its first line, not too long, whatever comes.
  const line = why.split('\n')[0];
  return { ...r, failed: line.length > 300 ? `${line.slice(0, 300)}…` : line };
}

// The list with one more recording, newest last: a repeated message replaces its earlier
// entry, and only the last few are kept.
export function withReady(list: readonly ReadyRecording[], r: ReadyRecording, keep = 5): ReadyRecording[] {
  return [...list.filter((x) => x.cid !== r.cid), r].slice(-keep);
}
