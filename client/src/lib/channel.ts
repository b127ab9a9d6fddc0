// The signalling channel: a one-time ticket from "/ws/ticket", then a WebSocket on
// "/ws/channel" whose first message is that ticket; the server answers "{}" and from then on
// takes JSON commands {"cmd", "hook", ...} and answers each command that carries a hook with
// the same hook. Messages without a hook are events ({"event": NAME, ...}, or {"cmd": NAME, ...}
// for the room layer's pushes); handlers subscribe by that name.
//
// The channel reconnects by itself after a drop, with a new ticket each time (a ticket works
// once) and a growing pause; a keep-alive "ping" finds connections that died silently.
// Commands sent while it is down fail at once: callers decide whether to retry.
import { CMD, type Command } from './commands';

export type ChannelState = 'connecting' | 'open' | 'reconnecting' | 'unavailable' | 'closed';

export interface ChannelEvent {
  event?: string;
  cmd?: string;
  data?: unknown;
  [k: string]: unknown;
}

export class CommandError extends Error {
  constructor(
    readonly error: string,
    readonly reply?: Record<string, unknown>,
  ) {
    super(error);
  }
}

type Pending = {
  resolve: (v: Record<string, unknown>) => void;
  reject: (e: Error) => void;
  timer: number;
};

export interface ChannelOptions {
  ticketUrl?: string;
  channelUrl?: string;
  commandTimeoutMs?: number;
  pingTimeoutMs?: number;
  pingIntervalMs?: number;
  // Pauses between attempts: base * 2^n up to max, with up to 30% jitter.
  retryBaseMs?: number;
  retryMaxMs?: number;
  onSignedOut?: () => void;
}

const defaults = {
  ticketUrl: '/ws/ticket',
  channelUrl: '/ws/channel',
  // The server answers every command, failures too, once its media workers answer or their
  // 30 s time-out has passed: a command waits longer than that. The ping, answered on arrival,
  // is what finds a dead connection.
  commandTimeoutMs: 45000,
  pingTimeoutMs: 15000,
  pingIntervalMs: 25000,
  retryBaseMs: 1000,
  retryMaxMs: 20000,
};

export class Channel {
  private opts: Required<Omit<ChannelOptions, 'onSignedOut'>> & Pick<ChannelOptions, 'onSignedOut'>;
  private ws: WebSocket | null = null;
  private authed = false;
  private stateValue: ChannelState = 'closed';
  private attempt = 0;
  private retryTimer = 0;
  private pingTimer = 0;
  private nextHook = 1;
  private pending = new Map<string, Pending>();
  private eventHandlers = new Map<string, Set<(e: ChannelEvent) => void>>();
  private stateHandlers = new Set<(s: ChannelState) => void>();
  private stopped = true;
  // Bumped on each connection attempt, so late callbacks of an old socket do nothing.
  private generation = 0;

  constructor(options: ChannelOptions = {}) {
    this.opts = { ...defaults, ...options };
  }

  get state(): ChannelState {
    return this.stateValue;
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.attempt = 0;
    void this.connect();
  }

  stop(): void {
    this.stopped = true;
    window.clearTimeout(this.retryTimer);
    this.teardown('closed');
  }

  // Drops the current connection as a network failure would: the channel comes back by itself.
  drop(): void {
    this.ws?.close();
  }

  onState(fn: (s: ChannelState) => void): () => void {
    this.stateHandlers.add(fn);
    fn(this.stateValue);
    return () => this.stateHandlers.delete(fn);
  }

  on(event: string, fn: (e: ChannelEvent) => void): () => void {
    let set = this.eventHandlers.get(event);
    if (!set) this.eventHandlers.set(event, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  // Sends a command and waits for its reply; rejects with CommandError when the reply carries
  // "error", and with a plain Error when the channel is down or the reply does not come.
  request(cmd: Command, data: Record<string, unknown> = {}, timeoutMs = this.opts.commandTimeoutMs): Promise<Record<string, unknown>> {
    if (!this.ws || !this.authed) return Promise.reject(new Error('channel not connected'));
    const hook = `h${this.nextHook++}`;
    const ws = this.ws;
    return new Promise((resolve, reject) => {
      const timer = window.setTimeout(() => {
        this.pending.delete(hook);
        reject(new Error(`no reply to ${cmd}`));
      }, timeoutMs);
      this.pending.set(hook, { resolve, reject, timer });
      ws.send(JSON.stringify({ ...data, cmd, hook }));
    });
  }

  // Sends a command that expects no reply.
  send(cmd: Command, data: Record<string, unknown> = {}): boolean {
    if (!this.ws || !this.authed) return false;
    this.ws.send(JSON.stringify({ ...data, cmd }));
    return true;
  }

  private setState(s: ChannelState): void {
    if (s === this.stateValue) return;
    this.stateValue = s;
    for (const fn of [...this.stateHandlers]) fn(s);
  }

  private async connect(): Promise<void> {
    const gen = ++this.generation;
    this.setState(this.attempt === 0 ? 'connecting' : 'reconnecting');
    let ticket: string;
    try {
      const res = await fetch(this.opts.ticketUrl, { credentials: 'same-origin', cache: 'no-store' });
      if (gen !== this.generation || this.stopped) return;
      if (res.status === 403 || (res.redirected && new URL(res.url).pathname === '/login.html')) {
        this.stopped = true;
        this.setState('closed');
        this.opts.onSignedOut?.();
        return;
      }
      if (res.status === 404) {
        // This server has no channel: try again now and then, quietly.
        this.setState('unavailable');
        this.scheduleRetry(this.opts.retryMaxMs * 3);
        return;
      }
      if (!res.ok) throw new Error(`ticket ${res.status}`);
      ticket = (await res.text()).trim();
      if (ticket.length !== 36) throw new Error('malformed ticket');
    } catch {
      if (gen === this.generation && !this.stopped) this.scheduleRetry();
      return;
    }
    if (gen !== this.generation || this.stopped) return;
    const url = new URL(this.opts.channelUrl, window.location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(url.toString());
    this.ws = ws;
    this.authed = false;
    ws.onopen = () => ws.send(ticket);
    ws.onmessage = (m) => {
      if (gen === this.generation) this.onMessage(m.data);
    };
    ws.onclose = () => {
      if (gen !== this.generation) return;
      this.teardown(this.stopped ? 'closed' : 'reconnecting');
      if (!this.stopped) this.scheduleRetry();
    };
  }

  private onMessage(raw: unknown): void {
    if (typeof raw !== 'string') return;
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(raw) as Record<string, unknown>;
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (!this.authed) {
      // The answer to the ticket.
      this.authed = true;
      this.attempt = 0;
      this.startPing();
      this.setState('open');
      return;
    }
    const hook = typeof msg.hook === 'string' ? msg.hook : null;
    const p = hook ? this.pending.get(hook) : undefined;
    if (p && hook) {
      this.pending.delete(hook);
      window.clearTimeout(p.timer);
      if (typeof msg.error === 'string') p.reject(new CommandError(msg.error, msg));
      else p.resolve(msg);
      return;
    }
    // Events carry "event"; the room layer's pushes (chat, consumers, renames) carry "cmd" instead.
    const name = typeof msg.event === 'string' ? msg.event : typeof msg.cmd === 'string' ? msg.cmd : null;
    if (name) {
      const ev = msg as ChannelEvent;
      for (const fn of [...(this.eventHandlers.get(name) ?? [])]) fn(ev);
      for (const fn of [...(this.eventHandlers.get('*') ?? [])]) fn(ev);
    }
  }

  private startPing(): void {
    window.clearInterval(this.pingTimer);
    this.pingTimer = window.setInterval(() => {
      this.request(CMD.ping, {}, this.opts.pingTimeoutMs).catch(() => this.drop());
    }, this.opts.pingIntervalMs);
  }

  private teardown(next: ChannelState): void {
    window.clearInterval(this.pingTimer);
    const ws = this.ws;
    this.ws = null;
    this.authed = false;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onclose = null;
      if (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN) ws.close();
    }
    for (const [, p] of this.pending) {
      window.clearTimeout(p.timer);
      p.reject(new Error('channel closed'));
    }
    this.pending.clear();
    this.setState(next);
  }

  private scheduleRetry(fixedMs?: number): void {
    window.clearTimeout(this.retryTimer);
    const base = Math.min(this.opts.retryMaxMs, this.opts.retryBaseMs * 2 ** this.attempt);
    const delay = fixedMs ?? base * (1 + Math.random() * 0.3);
    this.attempt++;
    if (this.stateValue !== 'unavailable') this.setState('reconnecting');
    this.retryTimer = window.setTimeout(() => void this.connect(), delay);
  }
}
