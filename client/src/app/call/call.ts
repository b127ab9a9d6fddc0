// One call: joining the room over the channel, and again after a drop, and the room's own
// messages (members, levels, the speaker, its end); its media, chat and notices are parts of
// their own, which all patch one CallState. After a dropped channel the server has closed the
// member and everything it owned: once the channel is back the call joins again with a fresh
// device and transports and publishes the same local tracks again.
import { CommandError, type Channel, type ChannelEvent, type ChannelState } from '../../lib/channel';
import { CMD } from '../../lib/commands';
import { DISK_FULL_ERROR, DISK_FULL_TEXT } from '../../lib/http';
import { RECORDING_FAILED } from '../../lib/recordings';
import { ChatLog } from './chatlog';
import { Notices } from './notices';
import { playSound } from './sounds';
import { CallStore, str, type CallState, type Member, type RoomInfo } from './state';
import type { TileViews } from './views';
import { WebRtc } from './webrtc';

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
  'error.room_waits_for_owner': 'This room waits for its owner: you join as soon as they open it again.',
  'error.invalid_input': 'The room or your name was not accepted. Check them and try again.',
  'error.not_a_room_member': 'You are no longer in this room.',
  'error.too_many_rooms': 'You already have as many rooms open as you may. Close one of them, then try again.',
  'error.server_memory_full':
    'The server has no memory left for more video in this room. Try again later, or ask others to turn off their cameras.',
  'error.recording_limit': 'The server is recording as many streams as it may, so this room cannot be recorded now. Try again later.',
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
const WAIT_FOR_HOST = new Set(['error.room_waits_for_owner', 'error.room_not_found']);

export class Call {
  private readonly store: CallStore;
  private readonly media: WebRtc;
  private readonly chat: ChatLog;
  private readonly notices: Notices;
  private offs: (() => void)[] = [];
  private levelTimer = 0;
  private req: JoinRequest;
  private retryTimer = 0;
  private retryDelay = RETRY_FIRST_MS;

  constructor(
    private readonly channel: Channel,
    request: JoinRequest,
    local: { mic: MediaStreamTrack | null; cam: MediaStreamTrack | null },
  ) {
    this.req = { ...request };
    this.store = new CallStore({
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
    });
    this.media = new WebRtc(channel, this.store);
    this.chat = new ChatLog(channel, this.store);
    this.notices = new Notices(this.store);
  }

  get state(): CallState {
    return this.store.state;
  }

  // Where the remote tiles report what they show of their streams.
  get views(): TileViews {
    return this.media.views;
  }

  subscribe(fn: (s: CallState) => void): () => void {
    return this.store.subscribe(fn);
  }

  private get st(): CallState {
    return this.store.state;
  }

  private set(patch: Partial<CallState>): void {
    this.store.set(patch);
  }

  start(): void {
    const ch = this.channel;
    const on = (name: string, fn: (e: ChannelEvent) => void) => this.offs.push(ch.on(name, fn));
    on('consumer', (e) => this.media.onConsumer(e));
    on('RESOURCE_CLOSED', (e) => this.media.onResourceClosed(e));
    on('CONSUMER_PAUSED', (e) => this.media.setRemotePaused(str(e.id), true));
    on('CONSUMER_RESUMED', (e) => this.media.setRemotePaused(str(e.id), false));
    on('ROOM_MEMBER_JOIN', (e) => this.onMemberJoin(e));
    on('ROOM_MEMBER_LEFT', (e) => this.onMemberLeft(e));
    on('ROOM_CLOSED', (e) => this.forRoom(e) && this.end('ended'));
    on('ROOM_MEMBER_DISPLACED', (e) => this.forRoom(e) && (!e.member || e.member === this.st.me) && this.end('displaced'));
    on('VOLUMES', (e) => this.onVolumes(e));
    on('ACTIVE_SPEAKER', (e) => this.set({ speaker: str(e.member) || this.st.speaker }));
    on('message', (e) => this.chat.onMessage(e.message, false));
    on('broadcast_message', (e) => this.chat.onBroadcast(e));
    on('member_info', (e) => this.renameMember(str(e.member), str(e.name)));
    on('room_info', (e) => this.forRoom(e) && this.st.room && this.set({ room: { ...this.st.room, name: str(e.name) } }));
    for (const name of ['ROOM_RECORDING_ON', 'WRC_EVT_ROOM_RECORDING_ON']) on(name, (e) => this.forRoom(e) && this.notices.onRecording(true));
    for (const name of ['ROOM_RECORDING_OFF', 'WRC_EVT_ROOM_RECORDING_OFF']) on(name, (e) => this.forRoom(e) && this.notices.onRecording(false));
    on('WRC_EVT_ROOM_RECORDING_PP', (e) => this.notices.onRecordingReady(e));
    on(RECORDING_FAILED, (e) => this.notices.onRecordingFailed(e));
    on('ROOM_WHITEBOARD_INIT', (e) => this.forRoom(e) && this.notices.onWhiteboardInit(e));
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
      this.store.epoch++;
      this.media.drop();
      this.set({ phase: 'rejoining', remotes: [], levels: {}, speaker: null });
    }
  }

  private async join(): Promise<void> {
    const epoch = ++this.store.epoch;
    const stale = () => epoch !== this.store.epoch;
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

      if (!(await this.media.open(r.rtpCapabilities, stale))) return;
      this.set({ canSend: this.media.sending, phase: 'live' });
      await this.media.publishAll();
      if (stale()) return;
      await ch.request(CMD.acquire_room_streams);
      if (stale()) return;
      if (!rejoin) await this.chat.loadHistory();
    } catch (e) {
      if (stale()) return;
      // A member of the room asking first waits for its owner too.
      const waits = e instanceof CommandError && (rejoin ? WAIT_FOR_HOST.has(e.error) : e.error === 'error.room_waits_for_owner');
      if (waits && ch.state === 'open') {
        // The room closed while this member was away: try again until its owner is back.
        this.media.drop();
        this.set({ phase: 'waiting', remotes: [], levels: {}, speaker: null, members: [] });
        window.clearTimeout(this.retryTimer);
        this.retryTimer = window.setTimeout(() => void this.join(), this.retryDelay);
        this.retryDelay = Math.min(this.retryDelay * 2, RETRY_MAX_MS);
        return;
      }
      if (ch.state !== 'open') {
        // The channel went down mid-join: the state handler joins again once it is back.
        this.media.drop();
        this.set({ phase: 'rejoining' });
        return;
      }
      console.warn('call not set up', e);
      this.media.drop();
      this.set({ phase: 'failed', error: describeError(e, 'The call could not be set up. Try again in a moment.') });
    }
  }

  private onMemberJoin(e: ChannelEvent): void {
    if (!this.forRoom(e)) return;
    const m: Member = { id: str(e.member), name: str(e.name), owner: e.owner === true };
    if (!m.id || m.id === this.st.me) return;
    const known = this.st.members.some((x) => x.id === m.id);
    // A member who joins again under the same id sends anew: what it sent before is gone.
    for (const r of this.st.remotes) if (r.memberId === m.id) this.media.dropRemote(r.consumerId);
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

  // ---- what the member does ----

  sendChat(text: string, recipient: string | null): Promise<void> {
    return this.chat.sendChat(text, recipient);
  }

  markRead(): void {
    this.chat.markRead();
  }

  dismissNotice(key: string): void {
    this.notices.dismissNotice(key);
  }

  setMic(on: boolean): Promise<void> {
    return this.media.setMic(on);
  }

  setCam(on: boolean): Promise<void> {
    return this.media.setCam(on);
  }

  // Swaps the microphone or camera for another device's track.
  replaceTrack(which: 'mic' | 'cam', track: MediaStreamTrack): Promise<void> {
    return this.media.replaceTrack(which, track);
  }

  startScreen(track: MediaStreamTrack): Promise<void> {
    return this.media.startScreen(track);
  }

  stopScreen(): Promise<void> {
    return this.media.stopScreen();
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

  private end(phase: 'ended' | 'left' | 'displaced'): void {
    this.store.epoch++;
    window.clearTimeout(this.retryTimer);
    this.media.drop();
    this.media.views.stop();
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