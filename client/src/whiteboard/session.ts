// One page's connection to its board: the WebSocket at "/whiteboard/ws/<cid>", the board copy,
// throttled sending of local changes and of the pointer, a keep-alive ping, and reconnection
// with a growing pause. Nothing is sent before the server's sync: the server closes
// connections that talk before their board is loaded.
import { backoff, Board, type BoardElement, elementMessages, type Received, type State, socketUrl } from './board';

export type SessionStatus = 'connecting' | 'open' | 'reconnecting' | 'unavailable';

export interface SessionOptions {
  cid: string;
  username: string | null;
  onReceived: (r: Received, board: Board) => void;
  onStatus: (s: SessionStatus) => void;
  elementDelayMs?: number;
  stateDelayMs?: number;
  pingIntervalMs?: number;
  retryBaseMs?: number;
  retryMaxMs?: number;
}

// The server refuses frames over 1 MiB; keep well under it.
const MAX_FRAME = 512 * 1024;
// Attempts that never opened after which the page says the board cannot be had.
const REFUSALS_SHOWN = 3;

export class WhiteboardSession {
  readonly board = new Board();
  private ws: WebSocket | null = null;
  private synced = false;
  private stopped = true;
  private attempt = 0;
  private refusals = 0;
  private retryTimer = 0;
  private pingTimer = 0;
  private lastHeard = 0;
  private pendingEls = new Map<string, BoardElement>();
  private elTimer = 0;
  private pendingState: State | null = null;
  private stateTimer = 0;
  private lastStateSent = 0;
  private o: Required<Omit<SessionOptions, 'username'>> & { username: string | null };

  constructor(opts: SessionOptions) {
    this.o = { elementDelayMs: 60, stateDelayMs: 50, pingIntervalMs: 20000, retryBaseMs: 500, retryMaxMs: 15000, ...opts };
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.connect();
  }

  stop(): void {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    clearInterval(this.pingTimer);
    clearTimeout(this.elTimer);
    clearTimeout(this.stateTimer);
    const ws = this.ws;
    this.ws = null;
    ws?.close(1000);
  }

  // The editor's scene changed: send the elements newer than the board's.
  sceneChanged(elements: readonly BoardElement[]): void {
    const changed = this.board.local(elements);
    if (!changed.length) return;
    for (const el of changed) this.pendingEls.set(el.id, el);
    this.scheduleElements();
  }

  // A change of this collaborator's state (pointer, button, selection), sent at most every
  // stateDelayMs with the latest values.
  stateChanged(change: State): void {
    if (this.board.readonly) return;
    this.pendingState = { ...(this.pendingState ?? {}), ...change };
    if (this.stateTimer) return;
    const wait = Math.max(0, this.lastStateSent + this.o.stateDelayMs - Date.now());
    this.stateTimer = window.setTimeout(() => this.flushState(), wait);
  }

  private scheduleElements(): void {
    if (this.elTimer || !this.synced) return;
    this.elTimer = window.setTimeout(() => this.flushElements(), this.o.elementDelayMs);
  }

  private flushElements(): void {
    this.elTimer = 0;
    if (!this.synced || !this.pendingEls.size || this.board.readonly) return;
    const els = [...this.pendingEls.values()];
    this.pendingEls.clear();
    for (const m of elementMessages(els, MAX_FRAME)) this.ws!.send(m);
  }

  private flushState(): void {
    this.stateTimer = 0;
    if (!this.synced || !this.pendingState || this.board.readonly) return;
    this.ws!.send(JSON.stringify({ s: this.pendingState }));
    this.pendingState = null;
    this.lastStateSent = Date.now();
  }

  private connect(): void {
    this.synced = false;
    this.o.onStatus(this.attempt === 0 ? 'connecting' : this.refusals >= REFUSALS_SHOWN ? 'unavailable' : 'reconnecting');
    const ws = new WebSocket(socketUrl(window.location, this.o.cid, this.o.username));
    this.ws = ws;
    ws.onopen = () => {
      this.lastHeard = Date.now();
    };
    ws.onmessage = (ev) => {
      if (this.ws !== ws || typeof ev.data !== 'string') return;
      this.lastHeard = Date.now();
      let msg: unknown;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      const r = this.board.receive(msg);
      if (r.synced) this.onSync(r);
      this.o.onReceived(r, this.board);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      // The server accepts the upgrade and then closes a connection it refuses: one that
      // closes before its sync counts as a refusal.
      this.refusals = this.synced ? 0 : this.refusals + 1;
      this.synced = false;
      clearInterval(this.pingTimer);
      clearTimeout(this.elTimer);
      this.elTimer = 0;
      if (this.stopped) return;
      this.o.onStatus(this.refusals >= REFUSALS_SHOWN ? 'unavailable' : 'reconnecting');
      this.retryTimer = window.setTimeout(() => this.connect(), backoff(this.attempt++, this.o.retryBaseMs, this.o.retryMaxMs));
    };
  }

  private onSync(r: Received): void {
    this.synced = true;
    this.attempt = 0;
    this.refusals = 0;
    this.o.onStatus('open');
    if (this.board.readonly) this.pendingEls.clear();
    for (const el of r.resend) this.pendingEls.set(el.id, el);
    if (this.pendingEls.size) this.scheduleElements();
    if (this.pendingState) this.stateChanged({});
    clearInterval(this.pingTimer);
    // A connection that went quiet (no pong for two rounds) died without a close: start over.
    this.pingTimer = window.setInterval(() => {
      if (!this.ws) return;
      if (Date.now() - this.lastHeard > 2 * this.o.pingIntervalMs + 5000) {
        this.ws.close();
        this.ws.onclose?.(new CloseEvent('close'));
        return;
      }
      this.ws.send('{"ping":true}');
    }, this.o.pingIntervalMs);
  }
}
