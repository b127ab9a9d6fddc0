// Requests to the server. Every call is same-origin with the session cookie; an answer that
// ended on the sign-in page means the session is gone, and the page goes there too.

// The header through which the administration routes name a refusal.
export const ERROR_HEADER = 'X-Pellidrome-Error';

export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly code: string | null,
    message?: string,
  ) {
    super(message ?? `HTTP ${status}${code ? ` (${code})` : ''}`);
  }
}

// A write the server refused because its disk is full: HTTP 507, or the channel's
// "error.disk_full" (any error carrying that word).
export const DISK_FULL_ERROR = 'error.disk_full';
export const DISK_FULL_TEXT = "The server's disk is full: nothing can be saved until space is freed. Try again later.";

// What a refused sign-in tells the person: why, when the server says so.
export function signInErrorText(status: number): string {
  if (status === 507) return DISK_FULL_TEXT;
  return `The server could not sign you in (error ${status}). Please try again.`;
}

export function isDiskFull(e: unknown): boolean {
  if (e instanceof HttpError) return e.status === 507;
  return !!e && typeof e === 'object' && (e as { error?: unknown }).error === DISK_FULL_ERROR;
}

export class SignedOut extends Error {
  constructor() {
    super('signed out');
  }
}

export function endedOnLogin(res: Response): boolean {
  return res.redirected && new URL(res.url).pathname === '/login.html';
}

export function toLogin(): void {
  window.location.assign('/login.html');
}

async function checked(res: Response): Promise<Response> {
  if (endedOnLogin(res)) {
    toLogin();
    throw new SignedOut();
  }
  const code = res.headers.get(ERROR_HEADER);
  if (!res.ok || code) throw new HttpError(res.status, code);
  return res;
}

export async function getJson<T>(url: string, signal?: AbortSignal): Promise<T> {
  const res = await fetch(url, { credentials: 'same-origin', cache: 'no-store', signal });
  return (await (await checked(res)).json()) as T;
}

export async function getText(url: string, signal?: AbortSignal): Promise<string> {
  const res = await fetch(url, { credentials: 'same-origin', cache: 'no-store', signal });
  return (await checked(res)).text();
}

// POSTs the fields as an urlencoded form; the answer's JSON when it has a body, else null.
export async function postForm<T = unknown>(url: string, fields: Record<string, string>): Promise<T | null> {
  const res = await checked(
    await fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    }),
  );
  const text = await res.text();
  return text ? (JSON.parse(text) as T) : null;
}
