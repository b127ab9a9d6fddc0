// The signed-in user as the app knows it: the server's current-user answer, or, where the
// server has none, the name the sign-in page remembered.
import { getJson, HttpError } from './http';
import { isUuid } from './text';

const NAME_KEY = 'velmo.user';

export interface RoomHistoryEntry {
  uuid: string;
  cid?: string;
  ts?: number;
  name?: string;
}

export interface CurrentUser {
  name: string | null;
  perms: string[];
  guest: boolean;
  rooms: RoomHistoryEntry[];
  room?: string; // a guest's own room: its session opens no other
}

export function rememberName(name: string): void {
  try {
    localStorage.setItem(NAME_KEY, name);
  } catch {
    // Storage off: the header falls back to the server's answer only.
  }
}

export function forgetName(): void {
  try {
    localStorage.removeItem(NAME_KEY);
  } catch {
    // nothing stored
  }
}

function rememberedName(): string | null {
  try {
    return localStorage.getItem(NAME_KEY);
  } catch {
    return null;
  }
}

export function permList(perms: unknown): string[] {
  return typeof perms === 'string'
    ? perms
        .split(',')
        .map((p) => p.trim())
        .filter(Boolean)
    : [];
}

interface InitAnswer {
  name?: string;
  perms?: string;
  rooms?: RoomHistoryEntry[];
  room?: string;
}

export async function loadCurrentUser(): Promise<CurrentUser> {
  try {
    const a = await getJson<InitAnswer>('/users/init');
    const perms = permList(a.perms);
    const name = typeof a.name === 'string' ? a.name : rememberedName();
    return {
      name,
      perms,
      guest: perms.includes('guest') || isUuid(name),
      rooms: Array.isArray(a.rooms) ? a.rooms.filter((r) => r && isUuid(r.uuid)) : [],
      ...(isUuid(a.room) ? { room: a.room.toLowerCase() } : {}),
    };
  } catch (e) {
    if (!(e instanceof HttpError)) throw e;
    const name = rememberedName();
    return { name, perms: [], guest: isUuid(name), rooms: [] };
  }
}

// A guest of one room who opens the link of another enters that one as its guest: the sign-in
// gives a new guest session for it in place of the old one. Whether the server took it (the
// room open for guests).
export async function enterAsGuest(ref: string): Promise<boolean> {
  try {
    await fetch('/login.html', {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ __ref__: ref }).toString(),
    });
    return (await loadCurrentUser()).room === ref;
  } catch {
    return false;
  }
}
