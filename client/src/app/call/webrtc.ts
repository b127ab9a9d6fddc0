// The media side of a call: the device and the WebRTC transports, the local producers
// (microphone, camera, screen) and the consumers of the other members' streams. A transport
// that fails while the channel is fine comes back without a rejoin: by an ICE restart, or as
// a new transport of the same direction when its DTLS failed, the server closed it or the
// restart does not connect it again.
import { Device } from 'mediasoup-client';
import type { Consumer, Producer, Transport, TransportOptions } from 'mediasoup-client/lib/types';
import type { Channel, ChannelEvent } from '../../lib/channel';
import { CMD } from '../../lib/commands';
import { useOfferExtensionIds } from './extids';
import { CAMERA_LAYERS, CAMERA_WIDTH } from './media';
import { str, type CallStore, type MediaKind, type RemoteStream } from './state';
import { layerFor, layerWidths, TileViews, type View } from './views';

// The server's media kinds.
const KIND_VIDEO = 1;
const KIND_AUDIO = 2;
const TYPE_TRANSPORT_WEBRTC = 2;
const TYPE_CONSUMER = 128;
// A transport still not connected this long after its ICE restart is replaced; a replacement
// that could not be made is tried again as long.
const RECOVER_MS = 20000;
// A consumer this member resumed is reported resumed unless its producer is paused: without
// that report this long after, its member's camera is off.
const RESUMED_MS = 3000;

type Reply = Record<string, unknown>;

export class WebRtc {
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
  // Video consumers this member paused because their tile is not on screen, and the spatial
  // layer each one last asked for.
  private hidden = new Set<string>();
  private layers = new Map<string, number>();
  private resumeChecks = new Map<string, number>();
  readonly views = new TileViews((id, v) => this.onView(id, v));

  constructor(
    private readonly channel: Channel,
    private readonly store: CallStore,
  ) {}

  // A send transport was set up: this member may send.
  get sending(): boolean {
    return !!this.send;
  }

  // The device for the router's capabilities and the transports the server offers; false
  // when a newer join took over meanwhile.
  async open(routerRtpCapabilities: unknown, stale: () => boolean): Promise<boolean> {
    const ch = this.channel;
    const device = new Device();
    useOfferExtensionIds(device);
    await device.load({ routerRtpCapabilities: routerRtpCapabilities as never });
    if (stale()) return false;
    this.device = device;
    let readyResolve!: () => void;
    this.recvReady = new Promise((res) => (readyResolve = res));
    const t = await ch.request(CMD.transports_init, { direction: 0, rtpCapabilities: device.rtpCapabilities });
    if (stale()) return false;
    if (t.recvTransport) this.recv = this.makeTransport(device, t.recvTransport as Reply, false);
    readyResolve();
    if (t.sendTransport) {
      this.send = this.makeTransport(device, t.sendTransport as Reply, true);
    } else {
      // A webinar attendee only watches: let go of camera and microphone.
      this.store.state.mic?.stop();
      this.store.state.cam?.stop();
      this.store.set({ mic: null, cam: null, micOn: false, camOn: false });
    }
    return true;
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
    if (!this.store.state.mediaReconnecting) this.store.set({ mediaReconnecting: true });
  }

  private recovered(t: Transport): void {
    if (!this.failing.has(t)) return;
    window.clearTimeout(this.failing.get(t));
    this.failing.delete(t);
    if (!this.failing.size) this.store.set({ mediaReconnecting: false });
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
    const epoch = this.store.epoch;
    if (!this.current(t)) return;
    this.setFailing(t, () => this.replaceTransport(t), RECOVER_MS);
    this.replacing = this.replacing.then(async () => {
      if (epoch !== this.store.epoch || !this.current(t) || !this.device || this.channel.state !== 'open') return;
      const sending = t === this.send;
      try {
        // Announcements of consumers on the new receive transport can come before its reply:
        // they wait for it.
        let readyResolve = () => {};
        if (!sending) this.recvReady = new Promise((res) => (readyResolve = res));
        let r: Reply;
        try {
          r = await this.channel.request(CMD.transports_init, { direction: sending ? 1 : 2 });
        } finally {
          readyResolve();
        }
        const reply = r[sending ? 'sendTransport' : 'recvTransport'];
        if (epoch !== this.store.epoch || !this.current(t) || !reply) return;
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

  async publishAll(): Promise<void> {
    const { mic, cam, screen, micOn, camOn } = this.store.state;
    if (!this.send) return;
    if (mic) this.producers.mic = await this.produce(mic, !micOn);
    if (cam) this.producers.cam = await this.produce(cam, !camOn, true);
    if (screen) this.producers.screen = await this.produce(screen, false);
  }

  private async produce(track: MediaStreamTrack, paused: boolean, camera = false): Promise<Producer> {
    const p = await this.send!.produce({
      track,
      stopTracks: false,
      zeroRtpOnPause: true,
      disableTrackOnPause: true,
      appData: { paused },
      ...(track.kind === 'audio' ? { codecOptions: { opusDtx: true } } : {}),
      ...(camera ? { encodings: CAMERA_LAYERS.map((l) => ({ ...l })) } : {}),
    });
    if (paused) p.pause();
    return p;
  }

  onConsumer(e: ChannelEvent): void {
    const epoch = this.store.epoch;
    this.consumeChain = this.consumeChain.then(async () => {
      await this.recvReady;
      if (epoch !== this.store.epoch || !this.recv) return;
      // One on a receive transport since replaced goes with it: consumed on the new one, it
      // would take the place of that producer's consumer there.
      if (e.transportId !== undefined && str(e.transportId) !== this.recv.id) return;
      const kind: MediaKind = e.kind === KIND_AUDIO ? 'audio' : 'video';
      // The same consumer announced twice is consumed once.
      if (this.consumers.has(str(e.id))) return;
      const recv = this.recv;
      try {
        // A consume still queued when its transport closes never settles: without the race
        // it would hold up every announcement after it, those of the new transport too.
        let onClose = () => {};
        const closed = new Promise<null>((res) => (onClose = () => res(null)));
        recv.observer.once('close', onClose);
        const c = await Promise.race([
          recv.consume({ id: str(e.id), producerId: str(e.producerId), kind, rtpParameters: e.rtpParameters as never }),
          closed,
        ]).finally(() => recv.observer.off('close', onClose));
        if (!c) return;
        if (epoch !== this.store.epoch || recv.closed) return c.close();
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
        for (const old of this.store.state.remotes) if (old.producerId === remote.producerId) this.dropRemote(old.consumerId);
        this.store.set({ remotes: [...this.store.state.remotes, remote] });
        await this.channel.request(CMD.consumer_created, { id: c.id });
      } catch (err) {
        console.warn('consumer not set up', err);
      }
    });
  }

  onResourceClosed(e: ChannelEvent): void {
    if (e.type === TYPE_TRANSPORT_WEBRTC) {
      // The server closed one of ours (its DTLS failed): a new one.
      for (const t of [this.send, this.recv]) if (t && t.id === str(e.id)) this.replaceTransport(t);
      return;
    }
    if (e.type !== TYPE_CONSUMER) return;
    this.dropRemote(str(e.id));
  }

  dropRemote(id: string): void {
    this.consumers.get(id)?.close();
    this.consumers.delete(id);
    this.forgetView(id);
    if (this.store.state.remotes.some((r) => r.consumerId === id)) this.store.set({ remotes: this.store.state.remotes.filter((r) => r.consumerId !== id) });
  }

  setRemotePaused(id: string, paused: boolean): void {
    // This member's own pause of a hidden tile: its producer may well be sending.
    if (paused && this.hidden.has(id)) return;
    if (!paused) {
      window.clearTimeout(this.resumeChecks.get(id));
      this.resumeChecks.delete(id);
    }
    if (!this.store.state.remotes.some((r) => r.consumerId === id)) return;
    this.store.set({ remotes: this.store.state.remotes.map((r) => (r.consumerId === id ? { ...r, paused } : r)) });
  }

  async setMic(on: boolean): Promise<void> {
    await this.toggle('mic', on);
    this.store.set({ micOn: on });
  }

  async setCam(on: boolean): Promise<void> {
    await this.toggle('cam', on);
    this.store.set({ camOn: on });
  }

  private async toggle(which: 'mic' | 'cam', on: boolean): Promise<void> {
    const p = this.producers[which];
    const track = this.store.state[which];
    if (track) track.enabled = on;
    if (!p) return;
    if (on) p.resume();
    else p.pause();
    await this.channel.request(on ? CMD.producer_resume : CMD.producer_pause, { id: p.id }).catch(() => {});
  }

  // Swaps the microphone or camera for another device's track.
  async replaceTrack(which: 'mic' | 'cam', track: MediaStreamTrack): Promise<void> {
    const old = this.store.state[which];
    const on = which === 'mic' ? this.store.state.micOn : this.store.state.camOn;
    track.enabled = on;
    const p = this.producers[which];
    if (p) await p.replaceTrack({ track });
    else if (this.send) this.producers[which] = await this.produce(track, !on, which === 'cam');
    old?.stop();
    this.store.set(which === 'mic' ? { mic: track } : { cam: track });
  }

  async startScreen(track: MediaStreamTrack): Promise<void> {
    if (this.store.state.screen) await this.stopScreen();
    track.addEventListener('ended', () => void this.stopScreen());
    this.store.set({ screen: track });
    if (this.send) this.producers.screen = await this.produce(track, false);
  }

  async stopScreen(): Promise<void> {
    const p = this.producers.screen;
    this.producers.screen = undefined;
    this.store.state.screen?.stop();
    this.store.set({ screen: null });
    if (p) {
      p.close();
      await this.channel.request(CMD.producer_close, { id: p.id }).catch(() => {});
    }
  }

  // A remote tile's need changed: its consumer is paused while the tile is not on screen and
  // resumed when it is, and asks for the smallest layer that fills the tile.
  private onView(id: string, v: View): void {
    const c = this.consumers.get(id);
    if (!c || c.kind !== 'video' || c.closed) return;
    const spatial = /^[LS](\d+)/.exec(c.rtpParameters.encodings?.[0]?.scalabilityMode ?? '');
    const count = spatial ? Number(spatial[1]) : 1;
    const fail = (e: unknown) => console.warn('consumer view not applied', e);
    if (count > 1 && v.width > 0) {
      const want = layerFor(v.width, layerWidths(count, CAMERA_WIDTH));
      if (this.layers.get(id) !== want) {
        this.layers.set(id, want);
        void this.channel.request(CMD.consumer_set_preferred_layers, { id, spartial: want, temporal: -1 }).catch(fail);
      }
    }
    if (!v.visible && !this.hidden.has(id)) {
      this.hidden.add(id);
      window.clearTimeout(this.resumeChecks.get(id));
      this.resumeChecks.delete(id);
      void this.channel.request(CMD.consumer_pause, { id }).catch(fail);
    } else if (v.visible && this.hidden.has(id)) {
      this.hidden.delete(id);
      // Its producer may have paused meanwhile, which the server does not report to a paused
      // consumer: it says so after this resume, or the camera is off.
      this.resumeChecks.set(
        id,
        window.setTimeout(() => {
          this.resumeChecks.delete(id);
          this.setRemotePaused(id, true);
        }, RESUMED_MS),
      );
      void this.channel.request(CMD.consumer_resume, { id }).catch(fail);
    }
  }

  private forgetView(id: string): void {
    this.views.forget(id);
    this.hidden.delete(id);
    this.layers.delete(id);
    window.clearTimeout(this.resumeChecks.get(id));
    this.resumeChecks.delete(id);
  }

  // Lets go of every transport, producer and consumer: the server has closed them with the
  // member, or is about to.
  drop(): void {
    for (const timer of this.failing.values()) window.clearTimeout(timer);
    this.failing.clear();
    if (this.store.state.mediaReconnecting) this.store.set({ mediaReconnecting: false });
    for (const c of this.consumers.values()) c.close();
    for (const id of this.consumers.keys()) this.forgetView(id);
    this.consumers.clear();
    for (const p of Object.values(this.producers)) p?.close();
    this.producers = {};
    this.send?.close();
    this.recv?.close();
    this.send = this.recv = null;
  }
}
