// The page's copy of a shared board: every element by id as last sent or received, and the
// other collaborators' states. Elements merge by the same rule the server applies, so both
// sides settle on the same element whatever order the messages cross in: a newer "version"
// wins, and on a tie the greater "versionNonce".
//
// Messages (JSON): from the server {"title"}, {"sync": {"e", "c"}, "readonly"}, relays
// {"e", "c"} and {"pong", "e"} (the elements the server kept instead of ours); to the server
// {"e": {id: element}}, {"s": state change} and {"ping": true}.

export interface BoardElement {
  id: string;
  version?: number;
  versionNonce?: number;
  isDeleted?: boolean;
  [k: string]: unknown;
}

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type State = { [k: string]: Json };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// Whether incoming replaces stored: both carry integer version numbers and incoming is newer.
// Nothing stored: always.
export function wins(stored: BoardElement | undefined, incoming: BoardElement): boolean {
  if (!stored) return true;
  const { version: sv, versionNonce: sn } = stored;
  const { version: nv, versionNonce: nn } = incoming;
  if (!Number.isInteger(sv) || !Number.isInteger(sn) || !Number.isInteger(nv) || !Number.isInteger(nn)) return false;
  return nv! > sv! || (nv === sv && nn! > sn!);
}

// A JSON merge patch (members set to null are removed, objects merge, the rest replaces).
export function mergePatch(target: unknown, patch: unknown): unknown {
  if (!isObject(patch)) return patch;
  const out: Record<string, unknown> = isObject(target) ? { ...target } : {};
  for (const [k, v] of Object.entries(patch)) {
    if (v === null) delete out[k];
    else out[k] = mergePatch(out[k], v);
  }
  return out;
}

// What one server message changed, for the page to show.
export interface Received {
  title?: string;
  readonly?: boolean;
  synced: boolean; // a whole board arrived
  changed: string[]; // ids of elements whose board value changed
  collaborators: boolean;
  resend: BoardElement[]; // ours that the server lacks or holds older (after a sync)
}

export class Board {
  readonly elements = new Map<string, BoardElement>();
  readonly collaborators = new Map<string, State>();
  readonly = true;

  receive(msg: unknown): Received {
    const r: Received = { synced: false, changed: [], collaborators: false, resend: [] };
    if (!isObject(msg)) return r;
    if (typeof msg.title === 'string') r.title = msg.title;
    if (isObject(msg.sync)) {
      r.synced = true;
      this.readonly = msg.readonly === true;
      r.readonly = this.readonly;
      r.resend = this.sync(isObject(msg.sync.e) ? msg.sync.e : {}, r.changed);
      this.collaborators.clear();
      if (isObject(msg.sync.c)) for (const [id, s] of Object.entries(msg.sync.c)) if (isObject(s)) this.collaborators.set(id, s as State);
      r.collaborators = true;
      return r;
    }
    if (isObject(msg.e)) {
      // A pong's elements are the server's answer to ours; anything else is a relay.
      if (msg.pong === true) this.refused(msg.e, r.changed);
      else this.relayed(msg.e, r.changed);
    }
    if (isObject(msg.c)) {
      for (const [id, change] of Object.entries(msg.c)) {
        if (!isObject(change)) continue;
        if (change.isDeleted === true) this.collaborators.delete(id);
        else this.collaborators.set(id, mergePatch(this.collaborators.get(id), change) as State);
        r.collaborators = true;
      }
    }
    return r;
  }

  // The editor's elements that are newer than the board's: these are to be sent. The board
  // keeps copies, as the editor changes its elements in place.
  local(elements: readonly BoardElement[]): BoardElement[] {
    if (this.readonly) return [];
    const out: BoardElement[] = [];
    for (const el of elements) {
      if (typeof el?.id !== 'string') continue;
      const known = this.elements.get(el.id);
      if (known && !wins(known, el)) continue;
      const copy = { ...el };
      this.elements.set(el.id, copy);
      out.push(copy);
    }
    return out;
  }

  // The editor's elements with the board's changes applied: unchanged ones stay the same
  // objects (the editor caches their shapes), changed ones become copies, new ones go last.
  scene<T extends BoardElement>(current: readonly T[], changed: readonly string[]): T[] {
    const ids = new Set(changed);
    const out = current.map((el) => (ids.has(el.id) && this.elements.has(el.id) ? ({ ...this.elements.get(el.id)! } as T) : el));
    const have = new Set(current.map((el) => el.id));
    for (const id of ids) if (!have.has(id) && this.elements.has(id)) out.push({ ...this.elements.get(id)! } as T);
    return out;
  }

  private sync(server: Record<string, unknown>, changed: string[]): BoardElement[] {
    const resend: BoardElement[] = [];
    const seen = new Set<string>();
    for (const [id, v] of Object.entries(server)) {
      if (!isObject(v)) continue;
      seen.add(id);
      const el = { ...v, id } as BoardElement;
      const known = this.elements.get(id);
      if (!known || wins(known, el)) {
        this.elements.set(id, el);
        changed.push(id);
      } else if (wins(el, known)) resend.push(known);
    }
    // Drawn while the connection was down: the server has never seen them.
    if (!this.readonly) for (const [id, el] of this.elements) if (!seen.has(id)) resend.push(el);
    return resend;
  }

  private relayed(els: Record<string, unknown>, changed: string[]): void {
    for (const [id, v] of Object.entries(els)) {
      if (!isObject(v)) continue;
      const el = { ...v, id } as BoardElement;
      const known = this.elements.get(id);
      if (known && !wins(known, el)) continue;
      this.elements.set(id, (known ? mergePatch(known, el) : el) as BoardElement);
      changed.push(id);
    }
  }

  // The server kept its own element: take it, unless ours has moved past it since.
  private refused(els: Record<string, unknown>, changed: string[]): void {
    for (const [id, v] of Object.entries(els)) {
      if (!isObject(v)) continue;
      const el = { ...v, id } as BoardElement;
      const known = this.elements.get(id);
      if (known && wins(el, known)) continue;
      this.elements.set(id, el);
      changed.push(id);
    }
  }
}

// Splits elements into {"e": ...} messages of at most maxBytes of JSON each (the server closes
// connections that send larger frames); an element too large on its own goes alone.
export function elementMessages(els: readonly BoardElement[], maxBytes: number): string[] {
  const out: string[] = [];
  let parts: string[] = [];
  let size = 0;
  const flush = () => {
    if (parts.length) out.push(`{"e":{${parts.join(',')}}}`);
    parts = [];
    size = 0;
  };
  for (const el of els) {
    const part = `${JSON.stringify(el.id)}:${JSON.stringify(el)}`;
    if (parts.length && size + part.length + 10 > maxBytes) flush();
    parts.push(part);
    size += part.length + 1;
  }
  flush();
  return out;
}

// Pause before reconnect attempt n (0-based): base * 2^n up to max, less up to 30% jitter.
export function backoff(n: number, baseMs: number, maxMs: number, rand: () => number = Math.random): number {
  const full = Math.min(maxMs, baseMs * 2 ** Math.min(n, 20));
  return Math.round(full * (1 - 0.3 * rand()));
}

const CID = /^[a-z0-9]{8}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{12}$/;

// The room session's id from the page's fragment ("/whiteboard/#<cid>"), or null.
export function cidFromHash(hash: string): string | null {
  const cid = hash.replace(/^#/, '').toLowerCase();
  return CID.test(cid) ? cid : null;
}

export function socketUrl(loc: { protocol: string; host: string }, cid: string, username: string | null): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = username ? `?username=${encodeURIComponent(username)}` : '';
  return `${scheme}//${loc.host}/whiteboard/ws/${cid}${q}`;
}
