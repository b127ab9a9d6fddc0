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
