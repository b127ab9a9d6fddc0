// The WebRTC side of the end-to-end tests: werift peers speaking to the server's WebRTC
// transports the way a browser client does without SDP on the wire. A send peer offers its
// tracks, answers itself with the server's ICE and DTLS parameters and publishes producers;
// a receive peer turns the announced consumers into a remote offer and answers it. Media
// comes from ffmpeg (VP8 and Opus over RTP to a local UDP port), forwarded into the tracks.
// Video goes out as a browser sends it: one key frame at the start, then key frames only when
// the receiver asks (PLI or FIR).
// Everything stays on 127.0.0.1: no STUN or TURN server, host candidates are that address only
// and pairs with any other address are refused.
import { spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { createSocket } from 'node:dgram';
import { MediaStreamTrack, RTCIceGatherer, RTCPeerConnection, RTCRtpCodecParameters, RtpPacket } from 'werift';

const LOOPBACK = '127.0.0.1';
const FFMPEG = process.env.VELMO_FFMPEG ?? '/usr/bin/ffmpeg';
// The audio level every Opus packet carries (RFC 6464 byte: voice activity | -dBov), so the
// room's audio-level and active-speaker observers have something to report. A talker's level
// varies like speech (-10..-34 dBov): speaker detection reads changes, not a constant.
const AUDIO_LEVEL_URI = 'urn:ietf:params:rtp-hdrext:ssrc-audio-level';
const AUDIO_LEVEL_ID = 10;
export const talkingLevel = () => Buffer.from([0x80 | (10 + Math.floor(Math.random() * 25))]);

// Opus and VP8 with the router's payload types, from its RTP capabilities.
export function routerCodecs(caps) {
  const find = (mime) => caps.codecs.find((c) => c.mimeType.toLowerCase() === mime);
  const opus = find('audio/opus');
  const vp8 = find('video/vp8');
  if (!opus || !vp8) throw new Error('the router offers no Opus or VP8');
  return { opus, vp8 };
}

// The member's capabilities: Opus and VP8 as the router has them, no header extensions.
export function memberCapabilities(caps) {
  const { opus, vp8 } = routerCodecs(caps);
  return { codecs: [opus, vp8], headerExtensions: [] };
}

// CRC-32 (as zlib's, which Node 18 does not export) of STUN's FINGERPRINT.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// werift puts a public STUN server in place of none (its ICE connection has no "none"): a
// name lookup and a wait of up to 5 s for a reflexive candidate at every setLocalDescription.
// Every gatherer is cleared of it before it gathers, so a peer has host candidates only.
const gather = RTCIceGatherer.prototype.gather;
RTCIceGatherer.prototype.gather = function () {
  this.connection.stunServer = undefined;
  this.connection.turnServer = undefined;
  return gather.call(this);
};

function peer(caps) {
  const { opus, vp8 } = routerCodecs(caps);
  return new RTCPeerConnection({
    bundlePolicy: 'max-bundle',
    iceServers: [],
    codecs: {
      audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: opus.preferredPayloadType })],
      video: [
        new RTCRtpCodecParameters({
          mimeType: 'video/VP8',
          clockRate: 90000,
          payloadType: vp8.preferredPayloadType,
          rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }],
        }),
      ],
    },
    headerExtensions: { audio: [], video: [] },
    iceUseIpv4: true,
    iceUseIpv6: false,
    iceUseLinkLocalAddress: false,
    iceInterfaceAddresses: { udp4: LOOPBACK },
    iceAdditionalHostAddresses: [LOOPBACK],
    iceFilterCandidatePair: (pair) =>
      pair.remoteCandidate.host === LOOPBACK && (pair.protocol?.localCandidate?.host ?? LOOPBACK) === LOOPBACK,
  });
}

function sdpLines(sdp) {
  return sdp.split(/\r?\n/).filter(Boolean);
}

// ICE and DTLS of a local description, and per m-section its mid, SSRC and CNAME.
function parseLocal(sdp) {
  const out = { media: [] };
  let cur = null;
  for (const l of sdpLines(sdp)) {
    if (l.startsWith('m=')) {
      cur = { kind: l.slice(2).split(' ')[0] };
      out.media.push(cur);
    }
    const v = (p) => (l.startsWith(p) ? l.slice(p.length) : null);
    let x;
    if ((x = v('a=fingerprint:'))) {
      const [algorithm, value] = x.split(' ');
      out.fingerprint = { algorithm: algorithm.toLowerCase(), value };
    }
    if ((x = v('a=setup:'))) out.setup = x;
    if (cur && (x = v('a=mid:'))) cur.mid = x;
    if (cur && (x = v('a=ssrc:')) && x.includes(' cname:') && !cur.ssrc) {
      cur.ssrc = Number(x.split(' ')[0]);
      cur.cname = x.split(' cname:')[1];
    }
  }
  return out;
}

function dtlsOf(local) {
  // An answerer that took setup:active, and an offerer answered with setup:passive, is the DTLS client.
  return { role: 'client', fingerprints: [local.fingerprint] };
}

// The session part every remote description starts with: the server is ICE-lite.
function remoteHead(t, mids, setup) {
  const fp = t.dtlsParameters.fingerprints.find((f) => f.algorithm === 'sha-256') ?? t.dtlsParameters.fingerprints[0];
  const lines = ['v=0', 'o=- 1 1 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=ice-lite', `a=group:BUNDLE ${mids.join(' ')}`,
    'a=msid-semantic: WMS *', `a=fingerprint:${fp.algorithm} ${fp.value}`];
  return { lines, setup };
}

function remoteTransportLines(t, setup) {
  const l = [`a=ice-ufrag:${t.iceParameters.usernameFragment}`, `a=ice-pwd:${t.iceParameters.password}`, `a=setup:${setup}`,
    'a=rtcp-mux', 'a=rtcp-rsize'];
  for (const c of t.iceCandidates) {
    if (c.protocol !== 'udp' || c.ip !== LOOPBACK) continue;  // never anything beyond loopback
    l.push(`a=candidate:${c.foundation} 1 udp ${c.priority} ${c.ip} ${c.port} typ host`);
  }
  l.push('a=end-of-candidates');
  return l;
}

function codecLines(codec) {
  const name = codec.mimeType.split('/')[1];
  const pt = codec.payloadType;
  const l = [`a=rtpmap:${pt} ${name}/${codec.clockRate}${codec.channels > 1 ? `/${codec.channels}` : ''}`];
  for (const fb of codec.rtcpFeedback ?? []) l.push(`a=rtcp-fb:${pt} ${fb.type}${fb.parameter ? ` ${fb.parameter}` : ''}`);
  const params = Object.entries(codec.parameters ?? {}).map(([k, v]) => `${k}=${v}`);
  if (params.length) l.push(`a=fmtp:${pt} ${params.join(';')}`);
  return l;
}

function mSection(kind, mid, direction, codec, t, setup, extra = []) {
  return [`m=${kind} 7 UDP/TLS/RTP/SAVPF ${codec.payloadType}`, 'c=IN IP4 127.0.0.1', `a=mid:${mid}`, `a=${direction}`,
    ...remoteTransportLines(t, setup), ...codecLines(codec), ...extra];
}

// Publishes Opus and VP8 from ffmpeg over the member's send transport.
export class SendPeer {
  // source: MediaSource.start's options (other lavfi pictures and sounds), or the default.
  constructor(ch, caps, sendTransport, source = {}) {
    this.sourceOptions = source;
    this.ch = ch;
    this.caps = caps;
    this.t = sendTransport;
    this.pc = peer(caps);
    this.source = null;
    this.producers = {};
  }

  // With feed false the tracks are left to the caller (this.tracks), e.g. for a shared source.
  async publish(feed = true) {
    const { opus, vp8 } = routerCodecs(this.caps);
    const audio = new MediaStreamTrack({ kind: 'audio' });
    const video = new MediaStreamTrack({ kind: 'video' });
    this.pc.addTransceiver(audio, { direction: 'sendonly' });
    const vt = this.pc.addTransceiver(video, { direction: 'sendonly' });
    await this.pc.setLocalDescription(await this.pc.createOffer());
    const local = parseLocal(this.pc.localDescription.sdp);
    const [ma, mv] = local.media;
    const acodec = { mimeType: 'audio/opus', payloadType: opus.preferredPayloadType, clockRate: 48000, channels: 2, parameters: {}, rtcpFeedback: [] };
    const vcodec = {
      mimeType: 'video/VP8', payloadType: vp8.preferredPayloadType, clockRate: 90000, parameters: {},
      rtcpFeedback: [{ type: 'nack', parameter: '' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }],
    };
    const head = remoteHead(this.t, [ma.mid, mv.mid]);
    const answer = [...head.lines, ...mSection('audio', ma.mid, 'recvonly', acodec, this.t, 'passive'),
      ...mSection('video', mv.mid, 'recvonly', vcodec, this.t, 'passive')].join('\r\n') + '\r\n';
    const r = await this.ch.request('transport_connect', { uuid: this.t.id, dtlsParameters: dtlsOf(local) });
    if (r.error) throw new Error(`transport_connect (send): ${r.error}`);
    await this.pc.setRemoteDescription({ type: 'answer', sdp: answer });
    const connected = waitConnected(this.pc);

    for (const [kind, m, codec] of [[2, ma, acodec], [1, mv, vcodec]]) {
      const headerExtensions = kind === 2 ? [{ uri: AUDIO_LEVEL_URI, id: AUDIO_LEVEL_ID, encrypt: false, parameters: {} }] : [];
      const rtpParameters = { mid: m.mid, codecs: [codec], headerExtensions, encodings: [{ ssrc: m.ssrc }],
        rtcp: { cname: m.cname, reducedSize: true, mux: true } };
      const p = await this.ch.request('transport_produce', { kind, uuid: this.t.id, rtpParameters });
      if (p.error || !p.id) throw new Error(`transport_produce ${kind}: ${JSON.stringify(p)}`);
      this.producers[kind === 2 ? 'audio' : 'video'] = p.id;
    }
    await connected;
    this.tracks = { audio, video, videoSender: vt.sender };
    if (feed) await this.feed();
  }

  // ffmpeg encodes a test picture and a tone in real time; each packet goes on into the tracks.
  async feed() {
    this.source = await MediaSource.start(this.sourceOptions);
    this.source.add({ ...this.tracks, level: talkingLevel });
  }

  close() {
    this.source?.close();
    this.pc.close();
  }

  // As a browser's close: the DTLS close_notify first.
  async closeAsBrowser() {
    this.source?.close();
    await sendCloseNotify(this.pc);
    this.pc.close();
  }
}

// One ffmpeg encoding VP8 and Opus in real time to local UDP ports; every packet is written
// into the tracks of each sink, the Opus packets with the sink's audio level (RFC 6464 byte:
// 0x80 voice activity | -dBov).
// The picture is encoded twice: the main stream has one key frame, at its start; the other is
// every picture as a key frame. A key-frame request (PLI or FIR at any sink's video sender) puts
// the next frame of the second stream in place of the main stream's frame of the same instant,
// as an encoder asked for a key frame would. The decoder then predicts from a slightly different
// picture of that instant, which a test's colours and levels do not notice.
export class MediaSource {
  // video, audio: lavfi sources instead of the test picture and the tone.
  static async start({ size = '320x240', rate = 15, bitrate = '300k', video, audio } = {}) {
    const src = new MediaSource();
    const bind = async (on) => {
      const s = createSocket('udp4');
      await new Promise((r) => s.bind(0, LOOPBACK, r));
      s.on('message', (buf) => on(RtpPacket.deSerialize(buf)));
      src.sockets.push(s);
      return s.address().port;
    };
    const ap = await bind((rtp) => src.forward('audio', rtp));
    const vp = await bind((rtp) => src.mainVideo(rtp));
    const kp = await bind((rtp) => src.keyVideo(rtp));
    // One thread each, as a browser encodes a picture this small: libvpx's threads wait for each
    // other by spinning, which on a loaded machine leaves the sender far behind real time.
    const vp8 = ['-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-auto-alt-ref', '0', '-lag-in-frames', '0', '-threads', '1'];
    src.ffmpeg = spawn(FFMPEG, ['-hide_banner', '-loglevel', 'error', '-re',
      '-f', 'lavfi', '-i', video ?? `testsrc=size=${size}:rate=${rate}`,
      '-f', 'lavfi', '-i', audio ?? 'sine=frequency=440:sample_rate=48000',
      '-map', '0:v', ...vp8, '-b:v', bitrate, '-g', '1000000', '-f', 'rtp', '-payload_type', '100', `rtp://${LOOPBACK}:${vp}?pkt_size=1100`,
      // Every picture as a key frame, at a rate that keeps the encoder from dropping any, and a
      // quality that keeps each to a few packets (one lost packet spoils the whole frame). Not a
      // sparser choice of pictures: ffmpeg writes to the output that is furthest behind first,
      // so the sound would wait for the next picture of a sparse stream and go out in bursts.
      '-map', '0:v', ...vp8, '-cpu-used', '16', '-b:v', '1M',
      '-qmin', '30', '-qmax', '50', '-g', '1',
      '-f', 'rtp', '-payload_type', '100', `rtp://${LOOPBACK}:${kp}?pkt_size=1100`,
      '-map', '1:a', '-c:a', 'libopus', '-b:a', '32k', '-f', 'rtp', '-payload_type', '101', `rtp://${LOOPBACK}:${ap}?pkt_size=1100`],
    { stdio: ['ignore', 'ignore', 'inherit'] });
    return src;
  }

  constructor() {
    this.sinks = [];
    this.sockets = [];
    this.ffmpeg = null;
    this.keyWanted = false;
    this.keyFramesSent = 0;
    this.keyRequests = 0;
    this.main = { ts0: null, skipping: null };
    this.held = null;  // main packets waiting for a key frame of their instant
    this.key = { ts0: null, frames: new Map() };  // relative timestamp -> packets
    this.seq = Math.floor(Math.random() * 65536);
  }

  // sink: {audio, video: tracks; videoSender: the video's RTCRtpSender, if any; level(): Buffer
  // of one byte}
  add(sink) {
    this.sinks.push(sink);
    sink.videoSender?.onRtcp.subscribe((p) => {
      // Payload-specific feedback: 1 PLI, 4 FIR.
      if (p.type === 206 && (p.feedback?.count === 1 || p.feedback?.count === 4)) {
        this.keyRequests++;
        this.keyWanted = true;
      }
    });
  }

  forward(kind, rtp) {
    for (const sink of this.sinks) {
      const copy = RtpPacket.deSerialize(rtp.serialize());
      if (kind === 'audio') copy.header.extensions.push({ id: AUDIO_LEVEL_ID, payload: sink.level() });
      sink[kind].writeRtp(copy);
    }
  }

  sendVideo(rtp, ts) {
    rtp.header.timestamp = ts >>> 0;
    rtp.header.sequenceNumber = this.seq;
    this.seq = (this.seq + 1) & 0xffff;
    this.forward('video', rtp);
  }

  keyVideo(rtp) {
    const k = this.key;
    if (k.ts0 === null) k.ts0 = rtp.header.timestamp;
    const rel = (rtp.header.timestamp - k.ts0) >>> 0;
    if (!k.frames.has(rel)) k.frames.set(rel, []);
    k.frames.get(rel).push(rtp);
    while (k.frames.size > 60) k.frames.delete(k.frames.keys().next().value);
    if (this.held) this.release();
  }

  mainVideo(rtp) {
    const m = this.main;
    if (m.ts0 === null) m.ts0 = rtp.header.timestamp;
    const rel = (rtp.header.timestamp - m.ts0) >>> 0;
    if (this.held) {
      this.held.push({ rtp, rel });
      this.release();
      return;
    }
    if (m.skipping === rel) return;  // this instant went out as a key frame
    m.skipping = null;
    // A frame starts: its first packet has the descriptor's start bit and partition 0.
    const start = rtp.payload.length > 0 && (rtp.payload[0] & 0x1f) === 0x10;
    if (this.keyWanted && start) {
      // Held until the key stream's frame of this instant is complete (either stream may lead).
      this.held = [{ rtp, rel }];
      this.release();
      return;
    }
    this.sendVideo(rtp, m.ts0 + rel);
  }

  release() {
    const first = this.held[0].rel;
    const key = this.key.frames.get(first);
    const complete = key && key.at(-1).header.marker;
    // Waited for at most a few frames: a key frame of that instant may never come.
    const frames = new Set(this.held.map((h) => h.rel)).size;
    if (!complete && frames <= 3) return;
    const held = this.held;
    this.held = null;
    if (complete) {
      this.keyWanted = false;
      this.keyFramesSent++;
      // The main stream's picture id for that instant: the key stream counts its own pictures,
      // and a receiver drops a picture whose id looks old.
      const id = pictureId(held[0].rtp.payload);
      for (const p of key) {
        const copy = RtpPacket.deSerialize(p.serialize());
        const at = pictureId(copy.payload);
        if (id && at && id.len === at.len) id.bytes.copy(copy.payload, at.off);
        this.sendVideo(copy, this.main.ts0 + first);
      }
      this.main.skipping = first;
      for (const h of held) this.mainVideo(h.rtp);
      return;
    }
    // No key frame of that instant: the frames go out as they are; the next frame tries again.
    for (const h of held) this.sendVideo(h.rtp, this.main.ts0 + h.rel);
    this.main.skipping = null;
  }

  close() {
    if (this.ffmpeg && this.ffmpeg.exitCode === null) this.ffmpeg.kill('SIGKILL');
    for (const s of this.sockets) s.close();
    this.sockets = [];
  }
}

// Where a VP8 payload descriptor holds its picture id (RFC 7741): {off, len, bytes}, or null.
function pictureId(b) {
  if (b.length < 3 || !(b[0] & 0x80) || !(b[1] & 0x80)) return null;
  const len = b[2] & 0x80 ? 2 : 1;
  return { off: 2, len, bytes: b.subarray(2, 2 + len) };
}

// What a browser sends when its peer connection closes: a DTLS close_notify alert (level 1,
// description 0) on each transport, which werift's own close leaves out. Closing the socket
// at once would cancel the datagram: it waits for the server's close_notify in answer (1 s
// at most; werift does not always notice one).
async function sendCloseNotify(pc) {
  for (const t of pc.dtlsTransports) {
    const s = t.dtls;
    if (!s?.cipher || t.state !== 'connected') continue;
    let sub;
    const answered = new Promise((resolve) => {
      sub = s.onClose.subscribe(resolve);
      setTimeout(resolve, 1000);
    });
    const encrypt = s.cipher.encryptPacket;
    // The socket's send makes an application-data record: made an alert (21) before sealing.
    s.cipher.encryptPacket = function (pkt) {
      pkt.recordLayerHeader.contentType = 21;
      return encrypt.call(this, pkt);
    };
    try {
      await s.send(Buffer.from([1, 0]));
    } finally {
      delete s.cipher.encryptPacket;
    }
    await answered;
    sub?.unSubscribe?.();
  }
}

// One ICE connectivity check (a STUN Binding request as a controlling agent) to the server's
// UDP port under its credentials, from a socket of its own: "success", "error CODE" or
// "timeout" after ms.
export async function stunCheck(port, { usernameFragment, password }, ms = 3000) {
  const attr = (type, value) => {
    const head = Buffer.alloc(4);
    head.writeUInt16BE(type, 0);
    head.writeUInt16BE(value.length, 2);
    return Buffer.concat([head, value, Buffer.alloc((4 - (value.length % 4)) % 4)]);
  };
  const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };
  const id = randomBytes(12);
  const header = (len) => {
    const h = Buffer.alloc(20);
    h.writeUInt16BE(0x0001, 0);  // Binding request
    h.writeUInt16BE(len, 2);
    h.writeUInt32BE(0x2112a442, 4);
    id.copy(h, 8);
    return h;
  };
  let body = Buffer.concat([attr(0x0006, Buffer.from(`${usernameFragment}:e2e1`)), attr(0x0024, u32(0x6e7f00ff)),
    attr(0x802a, randomBytes(8))]);
  // MESSAGE-INTEGRITY over the message with a length that counts it, then FINGERPRINT likewise.
  const mi = createHmac('sha1', password).update(Buffer.concat([header(body.length + 24), body])).digest();
  body = Buffer.concat([body, attr(0x0008, mi)]);
  const fp = (crc32(Buffer.concat([header(body.length + 8), body])) ^ 0x5354554e) >>> 0;
  body = Buffer.concat([body, attr(0x8028, u32(fp))]);
  const sock = createSocket('udp4');
  await new Promise((r) => sock.bind(0, LOOPBACK, r));
  try {
    return await new Promise((resolve) => {
      const t = setTimeout(() => resolve('timeout'), ms);
      sock.on('message', (m) => {
        if (m.length < 20 || !m.subarray(8, 20).equals(id)) return;
        clearTimeout(t);
        const type = m.readUInt16BE(0);
        if (type === 0x0101) return resolve('success');
        // ERROR-CODE: class and number after two reserved bytes.
        for (let o = 20; o + 4 <= m.length;) {
          const at = m.readUInt16BE(o), len = m.readUInt16BE(o + 2);
          if (at === 0x0009) return resolve(`error ${m[o + 6] * 100 + m[o + 7]}`);
          o += 4 + len + ((4 - (len % 4)) % 4);
        }
        resolve(`error type ${type.toString(16)}`);
      });
      sock.send(Buffer.concat([header(body.length), body]), port, LOOPBACK);
    });
  } finally {
    sock.close();
  }
}

function waitConnected(pc, ms = 15000) {
  return new Promise((resolve, reject) => {
    if (pc.connectionState === 'connected') return resolve();
    const t = setTimeout(() => reject(new Error(`peer not connected (${pc.connectionState})`)), ms);
    pc.connectionStateChange.subscribe((s) => {
      if (s === 'connected') {
        clearTimeout(t);
        resolve();
      }
      if (s === 'failed') {
        clearTimeout(t);
        reject(new Error('peer connection failed'));
      }
    });
  });
}

// Receives the consumers announced to the member over its receive transport and counts
// their RTP per kind.
export class RecvPeer {
  constructor(ch, caps, recvTransport) {
    this.ch = ch;
    this.caps = caps;
    this.t = recvTransport;
    this.pc = peer(caps);
    this.stats = { audio: { packets: 0, bytes: 0, frames: 0 }, video: { packets: 0, bytes: 0, frames: 0 } };
    this.bySsrc = new Map();  // SSRC -> packets
    this.firstPacketAt = 0;
    this.pc.onTrack.subscribe((track) => {
      const s = this.stats[track.kind];
      track.onReceiveRtp.subscribe((rtp) => {
        if (!this.firstPacketAt) this.firstPacketAt = Date.now();
        this.bySsrc.set(rtp.header.ssrc, (this.bySsrc.get(rtp.header.ssrc) ?? 0) + 1);
        s.packets++;
        s.bytes += rtp.payload.length;
        // An Opus packet is one frame; a VP8 frame ends with the marker bit.
        if (track.kind === 'audio' || rtp.header.marker) s.frames++;
      });
    });
  }

  // The server's side as an offer: one m-section per announced consumer.
  offer() {
    const head = remoteHead(this.t, this.list.map((x) => x.mid));
    const lines = [...head.lines];
    for (const { a, mid } of this.list) {
      const p = a.rtpParameters;
      const enc = p.encodings[0];
      const cname = p.rtcp?.cname ?? 'velmo';
      lines.push(...mSection(a.kind === 2 ? 'audio' : 'video', mid, 'sendonly', p.codecs[0], this.t, 'actpass',
        [`a=msid:${a.producerId} ${a.id}`, `a=ssrc:${enc.ssrc} cname:${cname}`, `a=ssrc:${enc.ssrc} msid:${a.producerId} ${a.id}`]));
    }
    return lines.join('\r\n') + '\r\n';
  }

  // Sets up the announced consumers (one offer for all of them) and resumes them.
  async consume(announcements) {
    this.list = announcements.map((a, i) => ({ a, mid: a.rtpParameters.mid ?? String(i) }));
    const list = this.list;
    await this.pc.setRemoteDescription({ type: 'offer', sdp: this.offer() });
    await this.pc.setLocalDescription(await this.pc.createAnswer());
    const local = parseLocal(this.pc.localDescription.sdp);
    if (local.setup !== 'active') throw new Error(`answer took setup:${local.setup}`);
    const r = await this.ch.request('transport_connect', { uuid: this.t.id, dtlsParameters: dtlsOf(local) });
    if (r.error) throw new Error(`transport_connect (recv): ${r.error}`);
    await waitConnected(this.pc);
    for (const { a } of list) {
      const res = await this.ch.request('consumer_created', { id: a.id });
      if (res.error) throw new Error(`consumer_created: ${res.error}`);
    }
  }

  // ICE again with the server's new credentials (transport_restart_ice): the same offer with
  // them, answered; werift starts its ICE over on the changed remote credentials.
  async restartIce(iceParameters) {
    this.t = { ...this.t, iceParameters };
    await this.pc.setRemoteDescription({ type: 'offer', sdp: this.offer() });
    await this.pc.setLocalDescription(await this.pc.createAnswer());
  }

  close() {
    this.pc.close();
  }

  async closeAsBrowser() {
    await sendCloseNotify(this.pc);
    this.pc.close();
  }
}
