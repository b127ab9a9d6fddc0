// What a call shows: the state the view renders, and the store that holds it. Every part of
// the call (signalling, media, chat, notices) patches the one state through the store, and
// the view subscribes to its snapshots.

export type MediaKind = 'audio' | 'video';

export interface Member {
  id: string;
  name: string;
  owner: boolean;
}

export interface RemoteStream {
  consumerId: string;
  producerId: string;
  memberId: string;
  kind: MediaKind;
  track: MediaStreamTrack;
  paused: boolean;
}

export interface ChatLine {
  key: string;
  ts: number;
  from: string | null;
  fromName: string;
  to: string | null;
  html: string;
  mine: boolean;
  // A line the room itself says (somebody left with a word, for example): escaped HTML text.
  system?: boolean;
}

export interface CallNotice {
  key: string;
  text: string;
  link?: { href: string; label: string };
  // Stays until dismissed (a download that is not offered anywhere else in the call).
  lasting?: boolean;
}

export interface RoomInfo {
  uuid: string;
  cid: string;
  name: string;
  owner: boolean;
  whiteboard: string;
  recording: boolean;
  webinar: boolean;
}

// waiting: back after a drop while the room is closed, trying again until its owner reopens
// it; displaced: the same user joined from another window, which took this one's place.
export type CallPhase = 'joining' | 'live' | 'rejoining' | 'waiting' | 'ended' | 'left' | 'failed' | 'displaced';

export interface CallState {
  phase: CallPhase;
  error: string | null;
  room: RoomInfo | null;
  me: string | null;
  myName: string;
  canSend: boolean;
  members: Member[];
  // Every member name seen in this call: a tile's stream may outlive the member-list entry
  // when a rejoin's join and leave messages arrive out of order.
  names: Record<string, string>;
  remotes: RemoteStream[];
  levels: Record<string, number>;
  speaker: string | null;
  chat: ChatLine[];
  unread: number;
  notices: CallNotice[];
  mic: MediaStreamTrack | null;
  cam: MediaStreamTrack | null;
  screen: MediaStreamTrack | null;
  micOn: boolean;
  camOn: boolean;
  // The room was recorded at some time during this call.
  recorded: boolean;
  // A media transport failed and is being restarted or replaced: media is missing meanwhile.
  mediaReconnecting: boolean;
}

export class CallStore {
  private listeners = new Set<(s: CallState) => void>();
  private st: CallState;
  private nextKey = 1;
  // Bumped with each join, so the answers and events of an older join are dropped.
  epoch = 0;

  constructor(initial: CallState) {
    this.st = initial;
  }

  get state(): CallState {
    return this.st;
  }

  subscribe(fn: (s: CallState) => void): () => void {
    this.listeners.add(fn);
    fn(this.st);
    return () => this.listeners.delete(fn);
  }

  set(patch: Partial<CallState>): void {
    this.st = { ...this.st, ...patch };
    for (const fn of [...this.listeners]) fn(this.st);
  }

  // A key for a chat line or notice, unique in this call.
  key(): string {
    return `k${this.nextKey++}`;
  }
}

// A string field of a channel message, or none.
export const str = (v: unknown): string => (typeof v === 'string' ? v : '');
