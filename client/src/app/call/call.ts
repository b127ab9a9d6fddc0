// One call: joining a room over the channel, the WebRTC transports, the local producers
// (microphone, camera, screen) and the consumers of the other members, plus the room's
// members, chat, levels and notices. The view subscribes to snapshots of CallState.
//
// After a dropped channel the server has closed the member and everything it owned; when the
// channel is back the call joins again with a fresh device and transports and publishes the
// same local tracks again. A transport that fails while the channel is fine comes back
// without a rejoin: by an ICE restart, or as a new transport of the same direction when its
// DTLS failed, the server closed it or the restart does not connect it again.
import { Device } from 'mediasoup-client';
import type { Consumer, Producer, Transport, TransportOptions } from 'mediasoup-client/lib/types';
import { CommandError, type Channel, type ChannelEvent, type ChannelState } from '../../lib/channel';
import { CMD } from '../../lib/commands';
import { DISK_FULL_ERROR, DISK_FULL_TEXT } from '../../lib/http';
import { textToMarkup } from '../../lib/chat';
import { failedRecording, readyRecording, RECORDING_FAILED } from '../../lib/recordings';
import { useOfferExtensionIds } from './extids';
import { playSound } from './sounds';

export type MediaKind = 'audio' | 'video';
// The server's media kinds.
const KIND_VIDEO = 1;
const KIND_AUDIO = 2;
const TYPE_TRANSPORT_WEBRTC = 2;
const TYPE_CONSUMER = 128;
// A transport still not connected this long after its ICE restart is replaced; a replacement
// that could not be made is tried again as long.
const RECOVER_MS = 20000;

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

export interface JoinRequest {
  // A room to join (or, for its owner, to open again); none to create a new one.
  uuid?: string;
  name?: string;
  type?: 'meeting' | 'webinar';
  memberName: string;
}

const ERRORS: Record<string, string> = {
  'error.room_not_found': 'This room is not open. Ask its owner to start it, then try again.',
  'error.insufficient_permissions': 'You may not open this room: only its owner can start it again.',
  'error.invalid_input': 'The room or your name was not accepted. Check them and try again.',
  'error.not_a_room_member': 'You are no longer in this room.',
  'error.too_many_rooms': 'You already have as many rooms open as you may. Close one of them, then try again.',
  [DISK_FULL_ERROR]: DISK_FULL_TEXT,
};

export function describeError(e: unknown, fallback: string): string {
  if (e instanceof CommandError) return ERRORS[e.error] ?? fallback;
  return fallback;
}

type Reply = Record<string, unknown>;
// Waiting for the host: the first try again after a second, then twice as long each time up
// to a quarter of a minute.
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 15000;
// A closed room that only its owner may open again.
const WAIT_FOR_HOST = new Set(['error.insufficient_permissions', 'error.room_not_found']);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export class Call {
  private listeners = new Set<(s: CallState) => void>();
  private st: CallState;
  private device: Device | null = null;
  private send: Transport | null = null;
  private recv: Transport | null = null;
  // The transports that failed and are not back yet, with the timer of each one's next step.
  private failing = new Map<Transport, number>();
  private replacing: Promise<void> = Promise.resolve();
  private recvReady: Promise<void> = Promise.resolve();
  private consumeChain: Promise<void> = Promise.resolve();
  private consumers = new Map<string, Consumer>();
  private producers: { mic?: Producer; cam?: Producer; screen?: Producer } = {};
  private offs: (() => void)[] = [];
  private levelTimer = 0;
  // Bumped with each join, so the answers and events of an older join are dropped.
  private epoch = 0;
  private req: JoinRequest;
  private nextKey = 1;
  private retryTimer = 0;
  private retryDelay = RETRY_FIRST_MS;

  constructor(
    private readonly channel: Channel,
    request: JoinRequest,
    local: { mic: MediaStreamTrack | null; cam: MediaStreamTrack | null },
  ) {
    this.req = { ...request };
    this.st = {
      phase: 'joining',
      error: null,
      room: null,
      me: null,
      myName: request.memberName,
      canSend: true,
      members: [],
      names: {},
      remotes: [],
      levels: {},
      speaker: null,
      chat: [],
      unread: 0,
      notices: [],
      mic: local.mic,
      cam: local.cam,
      screen: null,
      micOn: !!local.mic,
      camOn: !!local.cam,
      recorded: false,
      mediaReconnecting: false,
    };
  }

  get state(): CallState {
    return this.st;
  }

  subscribe(fn: (s: CallState) => void): () => void {
    this.listeners.add(fn);
    fn(this.st);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<CallState>): void {
    this.st = { ...this.st, ...patch };
    for (const fn of [...this.listeners]) fn(this.st);
  }

  private key(): string {
    return `k${this.nextKey++}`;
  }

  start(): void {
    const ch = this.channel;
    const on = (name: string, fn: (e: ChannelEvent) => void) => this.offs.push(ch.on(name, fn));
    on('consumer', (e) => this.onConsumer(e));
    on('RESOURCE_CLOSED', (e) => this.onResourceClosed(e));
    on('CONSUMER_PAUSED', (e) => this.setRemotePaused(str(e.id), true));
    on('CONSUMER_RESUMED', (e) => this.setRemotePaused(str(e.id), false));
    on('ROOM_MEMBER_JOIN', (e) => this.onMemberJoin(e));
    on('ROOM_MEMBER_LEFT', (e) => this.onMemberLeft(e));
    on('ROOM_CLOSED', (e) => this.forRoom(e) && this.end('ended'));
    on('ROOM_MEMBER_DISPLACED', (e) => this.forRoom(e) && (!e.member || e.member === this.st.me) && this.end('displaced'));
    on('VOLUMES', (e) => this.onVolumes(e));
    on('ACTIVE_SPEAKER', (e) => this.set({ speaker: str(e.member) || this.st.speaker }));
    on('message', (e) => this.onMessage(e.message, false));
    on('broadcast_message', (e) => this.onBroadcast(e));
    on('member_info', (e) => this.renameMember(str(e.member), str(e.name)));
    on('room_info', (e) => this.forRoom(e) && this.st.room && this.set({ room: { ...this.st.room, name: str(e.name) } }));
    for (const name of ['ROOM_RECORDING_ON', 'WRC_EVT_ROOM_RECORDING_ON']) on(name, (e) => this.forRoom(e) && this.onRecording(true));
    for (const name of ['ROOM_RECORDING_OFF', 'WRC_EVT_ROOM_RECORDING_OFF']) on(name, (e) => this.forRoom(e) && this.onRecording(false));
    on('WRC_EVT_ROOM_RECORDING_PP', (e) => this.onRecordingReady(e));
    on(RECORDING_FAILED, (e) => this.onRecordingFailed(e));
    on('ROOM_WHITEBOARD_INIT', (e) => this.forRoom(e) && this.onWhiteboardInit(e));
    this.offs.push(ch.onState((s) => this.onChannel(s)));
    void this.join();
  }

  // Messages that name a room count only for this call's room.
  private forRoom(e: ChannelEvent): boolean {
    return !e.room || e.room === this.st.room?.uuid;
  }

  private onChannel(s: ChannelState): void {
    if (s === 'open' && this.st.phase === 'rejoining') void this.join();
    else if (s !== 'open' && this.st.phase === 'waiting') {
      window.clearTimeout(this.retryTimer);
      this.set({ phase: 'rejoining' });
    } else if (s !== 'open' && (this.st.phase === 'live' || this.st.phase === 'joining')) {
      this.epoch++;
      this.dropMedia();
      this.set({ phase: 'rejoining', remotes: [], levels: {}, speaker: null });
    }
  }

  private async join(): Promise<void> {
    const epoch = ++this.epoch;
    const stale = () => epoch !== this.epoch;
    const ch = this.channel;
    if (ch.state !== 'open') {
      this.set({ phase: 'rejoining' });
      return;
    }
    const rejoin = !!this.st.room;
    try {
      const room: Reply = { ...(this.req.uuid ? { uuid: this.req.uuid } : {}) };
      if (this.req.name) room.name = this.req.name;
      if (this.req.type) room.type = this.req.type;
      const r = await ch.request(CMD.room_create, { room, member: { name: this.st.myName } });
      if (stale()) return;
      const info: RoomInfo = {
        uuid: str(r.room),
        cid: str(r.cid),
        name: str(r.name),
        owner: r.owner === true,
        // Only the room's own whiteboard page is ever opened from here.
        whiteboard: str(r.whiteboard).startsWith('/whiteboard/') ? str(r.whiteboard) : '',
        recording: r.recording === true,
        webinar: false,
      };
      // A rejoin, or the owner's reopening, needs the room's name and type to open it again.
      this.req.uuid = info.uuid;
      this.req.name ??= info.name || 'Meeting';
      if (typeof r.flags === 'number') this.req.type = r.flags & 2 ? 'webinar' : 'meeting';
      info.webinar = this.req.type === 'webinar';
      this.retryDelay = RETRY_FIRST_MS;
      const members = Array.isArray(r.members)
        ? (r.members as unknown[]).filter(Array.isArray).map((m) => ({ id: str(m[0]), name: str(m[1]), owner: m[2] === true }))
        : [];
      const names = { ...this.st.names };
      for (const m of members) names[m.id] = m.name;
      this.set({ room: info, me: str(r.member), members, names, speaker: str(r.activeSpeaker) || null, error: null, recorded: this.st.recorded || info.recording });

      const device = new Device();
      useOfferExtensionIds(device);
      await device.load({ routerRtpCapabilities: r.rtpCapabilities as never });
      if (stale()) return;
      this.device = device;
      let readyResolve!: () => void;
      this.recvReady = new Promise((res) => (readyResolve = res));
      const t = await ch.request(CMD.transports_init, { direction: 0, rtpCapabilities: device.rtpCapabilities });
      if (stale()) return;
      if (t.recvTransport) this.recv = this.makeTransport(device, t.recvTransport as Reply, false);
      readyResolve();
      if (t.sendTransport) {
        this.send = this.makeTransport(device, t.sendTransport as Reply, true);
      } else {
        // A webinar attendee only watches: let go of camera and microphone.
        this.st.mic?.stop();
        this.st.cam?.stop();
        this.set({ mic: null, cam: null, micOn: false, camOn: false });
      }
      this.set({ canSend: !!this.send, phase: 'live' });
      await this.publishAll();
      if (stale()) return;
      await ch.request(CMD.acquire_room_streams);
      if (stale()) return;
      if (!rejoin) await this.loadHistory();
    } catch (e) {
      if (stale()) return;
      if (rejoin && e instanceof CommandError && WAIT_FOR_HOST.has(e.error) && ch.state === 'open') {
        // The room closed while this member was away: try again until its owner is back.
        this.dropMedia();
        this.set({ phase: 'waiting', remotes: [], levels: {}, speaker: null, members: [] });
        window.clearTimeout(this.retryTimer);
        this.retryTimer = window.setTimeout(() => void this.join(), this.retryDelay);
        this.retryDelay = Math.min(this.retryDelay * 2, RETRY_MAX_MS);
        return;
      }
      if (ch.state !== 'open') {
        // The channel went down mid-join: the state handler joins again once it is back.
        this.dropMedia();
        this.set({ phase: 'rejoining' });
        return;
      }
      console.warn('call not set up', e);
      this.dropMedia();
      this.set({ phase: 'failed', error: describeError(e, 'The call could not be set up. Try again in a moment.') });
    }
  }

  private transportOptions(t: Reply): TransportOptions {
    return {
      id: str(t.id),
      iceParameters: t.iceParameters as never,
      iceCandidates: t.iceCandidates as never,
      dtlsParameters: t.dtlsParameters as never,
      iceServers: Array.isArray(t.iceServers) ? (t.iceServers as RTCIceServer[]) : undefined,
    };
  }

  private makeTransport(device: Device, reply: Reply, sending: boolean): Transport {
    const opts = this.transportOptions(reply);
    const t = sending ? device.createSendTransport(opts) : device.createRecvTransport(opts);
    t.on('connect', ({ dtlsParameters }, ok, fail) => {
      this.channel.request(CMD.transport_connect, { uuid: t.id, dtlsParameters }).then(() => ok(), fail);
    });
    t.on('connectionstatechange', (s) => {
      if (s === 'connected') this.recovered(t);
      else if (s === 'failed' && this.channel.state === 'open') void this.onTransportFailed(t);
    });
    if (sending)
      t.on('produce', ({ kind, rtpParameters, appData }, ok, fail) => {
        this.channel.request(CMD.transport_produce, {
          kind: kind === 'audio' ? KIND_AUDIO : KIND_VIDEO,
          uuid: t.id,
          paused: appData.paused === true,
          rtpParameters,
        }).then((p) => ok({ id: str(p.id) }), fail);
      });
    return t;
  }

  private current(t: Transport): boolean {
    return !t.closed && (t === this.send || t === this.recv);
  }

  // Marks t as failed, with fn as its next step after ms (replacing the one planned).
  private setFailing(t: Transport, fn: () => void, ms: number): void {
    window.clearTimeout(this.failing.get(t));
    this.failing.set(t, window.setTimeout(fn, ms));
    if (!this.st.mediaReconnecting) this.set({ mediaReconnecting: true });
  }

  private recovered(t: Transport): void {
    if (!this.failing.has(t)) return;
    window.clearTimeout(this.failing.get(t));
    this.failing.delete(t);
    if (!this.failing.size) this.set({ mediaReconnecting: false });
  }

  // A transport that failed while the channel is fine. A failed DTLS never starts again on
  // it: a new one. Otherwise new ICE credentials from the server, and ICE starts over with
  // them on the same transport; still not connected after a while, a new one.
  private async onTransportFailed(t: Transport): Promise<void> {
    if (!this.current(t)) return;
    this.setFailing(t, () => this.replaceTransport(t), RECOVER_MS);
    let dtlsFailed = false;
    try {
      for (const s of (await t.getStats()).values())
        if (s.type === 'transport' && (s.dtlsState === 'failed' || s.dtlsState === 'closed')) dtlsFailed = true;
    } catch {
      // No statistics: ICE first.
    }
    if (!this.current(t)) return;
    if (dtlsFailed) return this.replaceTransport(t);
    try {
      const r = await this.channel.request(CMD.transport_restart_ice, { id: t.id });
      if (this.current(t) && r.iceParameters) await t.restartIce({ iceParameters: r.iceParameters as never });
    } catch {
      // The timer replaces it.
    }
  }

  // A new transport of t's direction (the server closes t with what it carried), then the
  // local tracks published again on a new send transport, or the others' streams asked for
  // again on a new receive transport.
  private replaceTransport(t: Transport): void {
    const epoch = this.epoch;
    if (!this.current(t)) return;
    this.setFailing(t, () => this.replaceTransport(t), RECOVER_MS);
    this.replacing = this.replacing.then(async () => {
      if (epoch !== this.epoch || !this.current(t) || !this.device || this.channel.state !== 'open') return;
      const sending = t === this.send;
      try {
        const r = await this.channel.request(CMD.transports_init, { direction: sending ? 1 : 2 });
        const reply = r[sending ? 'sendTransport' : 'recvTransport'];
        if (epoch !== this.epoch || !this.current(t) || !reply) return;
        const next = this.makeTransport(this.device, reply as Reply, sending);
        // Reconnecting until the new one connects; one that nothing uses stays new.
        this.setFailing(next, () => (next.connectionState === 'new' ? this.recovered(next) : this.replaceTransport(next)), RECOVER_MS);
        this.recovered(t);
        t.close();
        if (sending) {
          // The server closed the producers with their transport.
          for (const p of Object.values(this.producers)) p?.close();
          this.producers = {};
          this.send = next;
          await this.publishAll();
        } else {
          for (const id of [...this.consumers.keys()]) this.dropRemote(id);
          this.recv = next;
          await this.channel.request(CMD.acquire_room_streams);
        }
      } catch (e) {
        // Tried again when its timer comes, while the transport is still the call's.
        console.warn('transport not replaced', e);
      }
    });
  }

  private async publishAll(): Promise<void> {
    const { mic, cam, screen, micOn, camOn } = this.st;
    if (!this.send) return;
    if (mic) this.producers.mic = await this.produce(mic, !micOn);
    if (cam) this.producers.cam = await this.produce(cam, !camOn);
    if (screen) this.producers.screen = await this.produce(screen, false);
  }

  private async produce(track: MediaStreamTrack, paused: boolean): Promise<Producer> {
    const p = await this.send!.produce({
      track,
      stopTracks: false,
      zeroRtpOnPause: true,
      disableTrackOnPause: true,
      appData: { paused },
      ...(track.kind === 'audio' ? { codecOptions: { opusDtx: true } } : {}),
    });
    if (paused) p.pause();
    return p;
  }

  private onConsumer(e: ChannelEvent): void {
    const epoch = this.epoch;
    this.consumeChain = this.consumeChain.then(async () => {
      await this.recvReady;
      if (epoch !== this.epoch || !this.recv) return;
      const kind: MediaKind = e.kind === KIND_AUDIO ? 'audio' : 'video';
      // The same consumer announced twice is consumed once.
      if (this.consumers.has(str(e.id))) return;
      try {
        const c = await this.recv.consume({
          id: str(e.id),
          producerId: str(e.producerId),
          kind,
          rtpParameters: e.rtpParameters as never,
        });
        if (epoch !== this.epoch) return c.close();
        this.consumers.set(c.id, c);
        c.on('trackended', () => this.dropRemote(c.id));
        const remote: RemoteStream = {
          consumerId: c.id,
          producerId: c.producerId,
          memberId: str(e.memberId),
          kind,
          track: c.track,
          paused: e.producerPaused === true,
        };
        // One producer is shown once: a newer consumer of it replaces the older one.
        for (const old of this.st.remotes) if (old.producerId === remote.producerId) this.dropRemote(old.consumerId);
        this.set({ remotes: [...this.st.remotes, remote] });
        await this.channel.request(CMD.consumer_created, { id: c.id });
      } catch (err) {
        console.warn('consumer not set up', err);
      }
    });
  }

  private onResourceClosed(e: ChannelEvent): void {
    if (e.type === TYPE_TRANSPORT_WEBRTC) {
      // The server closed one of ours (its DTLS failed): a new one.
      for (const t of [this.send, this.recv]) if (t && t.id === str(e.id)) this.replaceTransport(t);
      return;
    }
    if (e.type !== TYPE_CONSUMER) return;
    this.dropRemote(str(e.id));
  }

  private dropRemote(id: string): void {
    this.consumers.get(id)?.close();
    this.consumers.delete(id);
    if (this.st.remotes.some((r) => r.consumerId === id)) this.set({ remotes: this.st.remotes.filter((r) => r.consumerId !== id) });
  }

  private setRemotePaused(id: string, paused: boolean): void {
    if (!this.st.remotes.some((r) => r.consumerId === id)) return;
    this.set({ remotes: this.st.remotes.map((r) => (r.consumerId === id ? { ...r, paused } : r)) });
  }

  private onMemberJoin(e: ChannelEvent): void {
    if (!this.forRoom(e)) return;
    const m: Member = { id: str(e.member), name: str(e.name), owner: e.owner === true };
    if (!m.id || m.id === this.st.me) return;
    const known = this.st.members.some((x) => x.id === m.id);
    // A member who joins again under the same id sends anew: what it sent before is gone.
    for (const r of this.st.remotes) if (r.memberId === m.id) this.dropRemote(r.consumerId);
    this.set({
      members: known ? this.st.members.map((x) => (x.id === m.id ? m : x)) : [...this.st.members, m],
      names: { ...this.st.names, [m.id]: m.name },
    });
    if (!known && this.st.phase === 'live') playSound('new_member');
  }

  private onMemberLeft(e: ChannelEvent): void {
    if (!this.forRoom(e)) return;
    const id = str(e.member);
    if (id === this.st.me) return;
    // Its consumers go with their own RESOURCE_CLOSED messages.
    this.set({
      members: this.st.members.filter((m) => m.id !== id),
      speaker: this.st.speaker === id ? null : this.st.speaker,
    });
  }

  private renameMember(id: string, name: string): void {
    if (!id || !name) return;
    this.set({ members: this.st.members.map((m) => (m.id === id ? { ...m, name } : m)), names: { ...this.st.names, [id]: name } });
  }

  private onVolumes(e: ChannelEvent): void {
    const levels: Record<string, number> = {};
    if (Array.isArray(e.data))
      for (const v of e.data as unknown[]) if (Array.isArray(v) && typeof v[0] === 'string' && v[0] && typeof v[1] === 'number') levels[v[0]] = v[1];
    this.set({ levels });
    // Only talkers are reported: whoever is not mentioned for a while is quiet.
    window.clearTimeout(this.levelTimer);
    this.levelTimer = window.setTimeout(() => this.set({ levels: {} }), 1500);
  }

  private toLine(m: unknown, mine: boolean): ChatLine | null {
    if (!Array.isArray(m) || m.length < 5) return null;
    const [ts, from, fromName, to, html] = m as unknown[];
    return {
      key: this.key(),
      ts: typeof ts === 'number' ? ts : Date.now(),
      from: typeof from === 'string' ? from : null,
      fromName: str(fromName),
      to: typeof to === 'string' ? to : null,
      html: str(html),
      mine: mine || (typeof from === 'string' && from === this.st.me),
    };
  }

  private onMessage(m: unknown, mine: boolean): void {
    const line = this.toLine(m, mine);
    if (!line) return;
    this.set({ chat: [...this.st.chat, line], unread: this.st.unread + (line.mine ? 0 : 1) });
    if (!line.mine) playSound('chat_message');
  }

  // A member's farewell: HTML text the server escaped, shown like chat.
  private onBroadcast(e: ChannelEvent): void {
    const text = str(e.message);
    if (!text) return;
    const line: ChatLine = { key: this.key(), ts: Date.now(), from: str(e.member), fromName: str(e.member_name), to: null, html: text, mine: false, system: true };
    this.set({ chat: [...this.st.chat, line] });
  }

  private async loadHistory(): Promise<void> {
    try {
      const r = await this.channel.request(CMD.room_messages);
      const lines = (Array.isArray(r.messages) ? r.messages : []).map((m) => this.toLine(m, false)).filter((l): l is ChatLine => !!l);
      // Whatever arrived meanwhile stays after the history.
      if (lines.length) this.set({ chat: [...lines, ...this.st.chat] });
    } catch {
      // The history is a nicety; the call goes on without it.
    }
  }

  private notice(n: Omit<CallNotice, 'key'>): void {
    this.set({ notices: [...this.st.notices, { ...n, key: this.key() }].slice(-5) });
  }

  dismissNotice(key: string): void {
    this.set({ notices: this.st.notices.filter((n) => n.key !== key) });
  }

  private onRecording(on: boolean): void {
    if (!this.st.room || this.st.room.recording === on) return;
    this.set({ room: { ...this.st.room, recording: on }, recorded: this.st.recorded || on });
    if (on) playSound('recording_started');
    this.notice({ text: on ? 'Recording has started.' : 'Recording has stopped.' });
  }

  private onRecordingReady(e: ChannelEvent): void {
    const r = readyRecording(e);
    if (r) this.notice({ text: `The recording of ${r.name} is ready.`, link: { href: r.href, label: 'Download the recording' }, lasting: true });
  }

  private onRecordingFailed(e: ChannelEvent): void {
    const r = failedRecording(e);
    if (r) this.notice({ text: `The recording of ${r.name} could not be put together: ${r.failed}.` });
  }

  private onWhiteboardInit(e: ChannelEvent): void {
    const href = this.st.room?.whiteboard;
    this.notice({ text: `${str(e.name) || 'Somebody'} opened the whiteboard.`, link: href ? { href, label: 'Open whiteboard' } : undefined });
  }

  // ---- what the member does ----

  async sendChat(text: string, recipient: string | null): Promise<void> {
    const message = textToMarkup(text);
    if (!message.length) return;
    const r = await this.channel.request(CMD.room_message, recipient ? { message, recipient } : { message });
    this.onMessage(r.message, true);
  }

  markRead(): void {
    if (this.st.unread) this.set({ unread: 0 });
  }

  async setMic(on: boolean): Promise<void> {
    await this.toggle('mic', on);
    this.set({ micOn: on });
  }

  async setCam(on: boolean): Promise<void> {
    await this.toggle('cam', on);
    this.set({ camOn: on });
  }

  private async toggle(which: 'mic' | 'cam', on: boolean): Promise<void> {
    const p = this.producers[which];
    const track = this.st[which];
    if (track) track.enabled = on;
    if (!p) return;
    if (on) p.resume();
    else p.pause();
    await this.channel.request(on ? 'producer_resume' : 'producer_pause', { id: p.id }).catch(() => {});
  }

  // Swaps the microphone or camera for another device's track.
  async replaceTrack(which: 'mic' | 'cam', track: MediaStreamTrack): Promise<void> {
    const old = this.st[which];
    const on = which === 'mic' ? this.st.micOn : this.st.camOn;
    track.enabled = on;
    const p = this.producers[which];
    if (p) await p.replaceTrack({ track });
    else if (this.send) this.producers[which] = await this.produce(track, !on);
    old?.stop();
    this.set(which === 'mic' ? { mic: track } : { cam: track });
  }

  async startScreen(track: MediaStreamTrack): Promise<void> {
    if (this.st.screen) await this.stopScreen();
    track.addEventListener('ended', () => void this.stopScreen());
    this.set({ screen: track });
    if (this.send) this.producers.screen = await this.produce(track, false);
  }

  async stopScreen(): Promise<void> {
    const p = this.producers.screen;
    this.producers.screen = undefined;
    this.st.screen?.stop();
    this.set({ screen: null });
    if (p) {
      p.close();
      await this.channel.request(CMD.producer_close, { id: p.id }).catch(() => {});
    }
  }

  async toggleRecording(): Promise<void> {
    await this.channel.request(CMD.recording);
  }

  openWhiteboard(): string | null {
    const href = this.st.room?.whiteboard;
    if (!href) return null;
    // Never answered: the first open tells the others.
    this.channel.send(CMD.whiteboard_open);
    return href;
  }

  async leave(): Promise<void> {
    if (this.st.phase === 'live') await this.channel.request(CMD.room_leave).catch(() => {});
    this.end('left');
  }

  // ---- teardown ----

  private dropMedia(): void {
    for (const timer of this.failing.values()) window.clearTimeout(timer);
    this.failing.clear();
    if (this.st.mediaReconnecting) this.set({ mediaReconnecting: false });
    for (const c of this.consumers.values()) c.close();
    this.consumers.clear();
    for (const p of Object.values(this.producers)) p?.close();
    this.producers = {};
    this.send?.close();
    this.recv?.close();
    this.send = this.recv = null;
  }

  private end(phase: 'ended' | 'left' | 'displaced'): void {
    this.epoch++;
    window.clearTimeout(this.retryTimer);
    this.dropMedia();
    for (const off of this.offs) off();
    this.offs = [];
    window.clearTimeout(this.levelTimer);
    this.st.mic?.stop();
    this.st.cam?.stop();
    this.st.screen?.stop();
    this.set({ phase, remotes: [], levels: {}, speaker: null, mic: null, cam: null, screen: null });
  }

  // Ends the call without telling the server (the page goes away).
  dispose(): void {
    if (this.st.phase !== 'left' && this.st.phase !== 'ended' && this.st.phase !== 'displaced') this.end('left');
  }
}
