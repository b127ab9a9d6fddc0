// The administration routes under "/admin": accounts, gauges and the update.
import { DISK_FULL_TEXT, endedOnLogin, getJson, HttpError, isDiskFull, postForm, SignedOut, toLogin } from '../lib/http';

export interface AdminUser {
  uuid: string;
  name: string;
  email?: string;
  perms?: string;
  notes?: string;
  ctime?: number;
}

export interface UserPage {
  users: AdminUser[];
  totalNumber: number;
}

export interface UserForm {
  uuid?: string;
  name: string;
  email: string;
  password: string;
  perms: string;
  notes: string;
}

export function listUsers(skip: number, limit: number, query: string, signal?: AbortSignal): Promise<UserPage> {
  const p = new URLSearchParams({ skip: String(skip), limit: String(limit) });
  if (query) p.set('query', query);
  return getJson<UserPage>(`/admin/user/list?${p}`, signal);
}

export async function saveUser(f: UserForm): Promise<AdminUser> {
  const fields: Record<string, string> = { name: f.name, perms: f.perms, notes: f.notes };
  if (f.uuid) fields.uuid = f.uuid;
  if (f.email) fields.email = f.email;
  if (f.password) fields.password = f.password;
  const u = await postForm<AdminUser>('/admin/user/update', fields);
  if (!u) throw new HttpError(500, null);
  return u;
}

export async function removeUser(uuid: string): Promise<void> {
  await postForm('/admin/user/remove', { uuid });
}

// Why the server refused an account change, in words for the administrator.
export function refusalText(e: unknown): string {
  if (!(e instanceof HttpError)) return 'The server cannot be reached. Check the connection and try again.';
  if (isDiskFull(e)) return DISK_FULL_TEXT;
  switch (e.code) {
    case 'Users.error_exists':
      return 'Another account already has this name.';
    case 'Users.error_last_admin':
      return 'This would leave the server without an administrator.';
  }
  if (e.code) return `The server refused the change (${e.code}).`;
  switch (e.status) {
    case 400:
      return 'The server did not accept these values. Check the lengths of the fields.';
    case 404:
      return 'This account no longer exists. Reload the list.';
    case 409:
      return 'The change conflicts with the current accounts.';
  }
  return `The server could not complete the change (error ${e.status}).`;
}

export type GaugeWindow = '12h' | '24h' | 'week' | 'month';

// Samples [t seconds, gauge id, value], newest first.
export type GaugeSample = [number, number, number];

export function loadGauges(w: GaugeWindow, signal?: AbortSignal): Promise<GaugeSample[]> {
  return getJson<GaugeSample[]>(`/admin/gauges/${w}`, signal);
}

// The update of the executable: the last download of this run and how it went.
export interface UpdateStatus {
  enabled: boolean;
  reason?: string; // why updates cannot be applied, with enabled false
  state: 'idle' | 'downloading' | 'verified' | 'failed';
  url: string;
  received: number;
  total: number;
  error: string;
}

export function loadUpdate(signal?: AbortSignal): Promise<UpdateStatus> {
  return getJson<UpdateStatus>('/admin/update/status', signal);
}

// Starts the download; a refusal is thrown with the server's own words.
export async function startUpdate(url: string, sha256: string): Promise<UpdateStatus> {
  const res = await fetch('/admin/update/start', {
    method: 'POST',
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ url, sha256 }).toString(),
  });
  if (endedOnLogin(res)) {
    toLogin();
    throw new SignedOut();
  }
  const body = (await res.json().catch(() => ({}))) as Partial<UpdateStatus>;
  if (!res.ok) throw new HttpError(res.status, null, body.error || `The server refused the update (error ${res.status}).`);
  return body as UpdateStatus;
}
