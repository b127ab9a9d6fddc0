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
    };
  } catch (e) {
    if (!(e instanceof HttpError)) throw e;
    const name = rememberedName();
    return { name, perms: [], guest: isUuid(name), rooms: [] };
  }
}
