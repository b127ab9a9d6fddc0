// Room links and the public room status. A room link is "/#ref=<room uuid>": the fragment
// survives the gate's redirect to the sign-in page and the sign-in's redirect back to "/",
// so the reference reaches the app whichever way the visitor comes in.
import { isUuid } from './text';

export interface RoomStatus {
  name?: string;
  active: boolean;
}

// The room reference of the current address ("#ref=" or, from older links, "?ref="), or null.
export function roomRefFromLocation(loc: Location = window.location): string | null {
  const hash = new URLSearchParams(loc.hash.replace(/^#/, '')).get('ref');
  if (isUuid(hash)) return hash.toLowerCase();
  const query = new URLSearchParams(loc.search).get('ref');
  return isUuid(query) ? query.toLowerCase() : null;
}

// Whether the address carries a room reference that names no room (cut off or mistyped).
export function badRoomRef(loc: Location = window.location): boolean {
  if (roomRefFromLocation(loc)) return false;
  return new URLSearchParams(loc.hash.replace(/^#/, '')).has('ref') || new URLSearchParams(loc.search).has('ref');
}

export const BAD_LINK_TEXT = 'This room link is not complete or was mistyped: it names no room. Ask for the link again, or copy all of it.';

export function roomPath(ref: string | null): string {
  return ref ? `/#ref=${encodeURIComponent(ref)}` : '/';
}

export function roomLink(ref: string): string {
  return `${window.location.origin}${roomPath(ref)}`;
}

// The status the server tells anybody about a room: its name and whether it is open.
export async function fetchRoomStatus(ref: string, signal?: AbortSignal): Promise<RoomStatus> {
  const res = await fetch(`/status?ref=${encodeURIComponent(ref)}`, { cache: 'no-store', signal });
  if (!res.ok) throw new Error(`status ${res.status}`);
  const body = (await res.json()) as Partial<RoomStatus>;
  return { name: typeof body.name === 'string' ? body.name : undefined, active: body.active === true };
}
