// The call on screen: the tiles, the control bar, and a side panel with the chat and the
// people in the room. Other people's names are always inserted as text; chat HTML only
// through the sanitiser.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { sanitizeChatHtml } from '../../lib/chat';
import { DISK_FULL_TEXT, isDiskFull } from '../../lib/http';
import { roomLink } from '../../lib/roomref';
import { Notice } from '../../ui/Notice';
import { describeError, type Call } from './call';
import type { CallNotice, CallState, ChatLine, Member } from './state';
import { listDevices, loadChoice, mediaProblem, openTrack, saveChoice, screenProblem } from './media';
import { DeviceSelect } from './PreJoin';
import { gridFor } from './layout';
import { RemoteAudio, Tile } from './Tile';
import type { ComponentChildren, VNode } from 'preact';

function useCall(call: Call): CallState {
  const [s, setS] = useState(call.state);
  useEffect(() => call.subscribe(setS), [call]);
  return s;
}

function ChatHtml({ html }: { html: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el) el.replaceChildren(sanitizeChatHtml(html));
  }, [html]);
  return <div class="chat__text" ref={ref} />;
}

const timeFormat = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' });

function ChatPanel({ call, s, hidden, to, setTo }: { call: Call; s: CallState; hidden: boolean; to: string; setTo: (id: string) => void }) {
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const list = useRef<HTMLOListElement>(null);
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [s.chat.length, hidden]);
  useEffect(() => {
    if (!hidden) call.markRead();
  }, [hidden, s.unread]);
  // A recipient who left: back to everybody.
  useEffect(() => {
    if (to && !s.members.some((m) => m.id === to)) setTo('');
  }, [s.members, to]);

  const nameOf = (id: string | null) => (id === s.me ? 'you' : s.members.find((m) => m.id === id)?.name ?? 'somebody who left');
  const send = async (e: Event) => {
    e.preventDefault();
    if (!text.trim()) return;
    setError(null);
    try {
      await call.sendChat(text, to || null);
      setText('');
    } catch (e) {
      setError(isDiskFull(e) ? DISK_FULL_TEXT : 'The message was not sent. Try again.');
    }
  };
  const line = (l: ChatLine) => {
    const priv = !!l.to && !l.system;
    return (
      <li key={l.key} class={`chat__line${l.mine ? ' chat__line--mine' : ''}${priv ? ' chat__line--private' : ''}`} data-testid="chat-line">
        <div class="chat__meta">
          <span class="chat__from">{l.mine ? 'You' : l.fromName || 'Somebody'}</span>
          {priv && <span class="chat__private">{l.mine ? `privately to ${nameOf(l.to)}` : 'privately to you'}</span>}
          <time class="muted" dateTime={new Date(l.ts).toISOString()}>
            {timeFormat.format(new Date(l.ts))}
          </time>
        </div>
        <ChatHtml html={l.html} />
      </li>
    );
  };
  return (
    <section class="side__panel" id="panel-chat" role="tabpanel" aria-labelledby="tab-chat" hidden={hidden}>
      <ol class="chat" ref={list} aria-live="polite" aria-label="Chat messages" data-testid="chat">
        {s.chat.length === 0 && <li class="muted chat__empty">No messages yet.</li>}
        {s.chat.map(line)}
      </ol>
      <form class="chat__form" onSubmit={send}>
        {error && <Notice tone="error">{error}</Notice>}
        <label class="chat__to">
          To
          <select class="select" value={to} onChange={(e) => setTo((e.target as HTMLSelectElement).value)} aria-label="Send to">
            <option value="">Everybody</option>
            {s.members.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name} (private)
              </option>
            ))}
          </select>
        </label>
        <div class="chat__compose">
          <label class="sr-only" for="chat-input">
            Message
          </label>
          <textarea
            id="chat-input"
            class="chat__input"
            rows={2}
            maxLength={4000}
            placeholder="Write a message"
            value={text}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                (e.currentTarget as HTMLTextAreaElement).form?.requestSubmit();
              }
            }}
          />
          <button type="submit" class="button button--primary" disabled={!text.trim()}>
            Send
          </button>
        </div>
      </form>
    </section>
  );
}

function PeoplePanel({ s, hidden, onMessage }: { s: CallState; hidden: boolean; onMessage: (m: Member) => void }) {
  const speaking = (id: string | null) => !!id && typeof s.levels[id] === 'number';
  return (
    <section class="side__panel" id="panel-people" role="tabpanel" aria-labelledby="tab-people" hidden={hidden}>
      <ul class="people" data-testid="member-list">
        <li class="people__row">
          <span class={`people__dot${speaking(s.me) ? ' people__dot--on' : ''}`} aria-hidden="true" />
          <span class="people__name">
            {s.myName} <span class="muted">(you{s.room?.owner ? ', owner' : ''})</span>
          </span>
        </li>
        {s.members.map((m) => (
          <li class="people__row" key={m.id}>
            <span class={`people__dot${speaking(m.id) ? ' people__dot--on' : ''}`} aria-hidden="true" />
            <span class="people__name">
              <span>{m.name}</span>
              {m.owner && <span class="muted"> (owner)</span>}
            </span>
            <button type="button" class="button button--ghost button--small" aria-label={`Message ${m.name} privately`} onClick={() => onMessage(m)}>
              Message
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Settings({ call, s, onClose }: { call: Call; s: CallState; onClose: () => void }) {
  const [devices, setDevices] = useState<{ mics: MediaDeviceInfo[]; cams: MediaDeviceInfo[] }>({ mics: [], cams: [] });
  const [choice, setChoice] = useState(loadChoice);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    void listDevices().then(setDevices);
  }, []);
  const change = async (which: 'mic' | 'cam', id: string) => {
    const c = { ...choice, [which]: id };
    setChoice(c);
    saveChoice(c);
    setProblem(null);
    try {
      await call.replaceTrack(which, await openTrack(which === 'mic' ? 'audio' : 'video', id));
    } catch (e) {
      setProblem(mediaProblem(e, which === 'mic' ? 'microphone' : 'camera'));
    }
  };
  return (
    <div class="settings card" role="dialog" aria-label="Devices" data-testid="device-settings">
      <h3>Devices</h3>
      {problem && <Notice tone="warning">{problem}</Notice>}
      {!s.canSend && <p class="muted">In this webinar only the host sends sound and video.</p>}
      {s.canSend && (
        <>
          <DeviceSelect label="Microphone" devices={devices.mics} value={choice.mic ?? s.mic?.getSettings().deviceId ?? null} onChange={(id) => void change('mic', id)} />
          <DeviceSelect label="Camera" devices={devices.cams} value={choice.cam ?? s.cam?.getSettings().deviceId ?? null} onChange={(id) => void change('cam', id)} />
        </>
      )}
      <button type="button" class="button button--ghost" onClick={onClose}>
        Close
      </button>
    </div>
  );
}

// The stage's content box, followed as the window and the side panel change it.
function useBox<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  const [box, setBox] = useState({ w: 0, h: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(([e]) => setBox({ w: Math.floor(e.contentRect.width), h: Math.floor(e.contentRect.height) }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return [ref, box] as const;
}

const GAP = 10;

// The tiles: a grid that fills the stage, or, while a screen is shared, the screen large with
// the cameras in a strip beside it (below it on a narrow screen).
function Stage({ cams, screens, empty }: { cams: VNode[]; screens: VNode[]; empty: ComponentChildren }) {
  const [ref, box] = useBox<HTMLDivElement>();
  const n = cams.length + screens.length;
  if (screens.length) {
    const [main, ...more] = screens;
    // Beside the screen on a wide stage, below it on a narrow one; the strip's tiles are sized
    // so that all of them fit in it.
    const wide = box.w > 600;
    const strip = wide ? { w: Math.round(Math.min(300, Math.max(160, box.w * 0.22))), h: box.h } : { w: box.w, h: Math.round(box.h * 0.34) };
    // A little room around the strip's tiles for the speaker's ring.
    const g = gridFor(n - 1, strip.w - 8, strip.h - 8, GAP);
    const style = box.w ? { '--tile-w': `${g.tileWidth}px`, ...(wide ? { width: `${strip.w}px` } : { height: `${strip.h}px` }) } : undefined;
    return (
      <div class={`stage stage--share${wide ? '' : ' stage--narrow'}`} data-testid="stage" ref={ref}>
        <div class="stage__main">{main}</div>
        <div class="stage__strip" style={style}>
          {more}
          {cams}
        </div>
      </div>
    );
  }
  const g = gridFor(n, box.w, box.h, GAP);
  const style = box.w ? { '--tile-w': `${g.tileWidth}px`, '--stage-cols': g.cols } : undefined;
  return (
    <div class="stage" data-testid="stage" ref={ref} style={style}>
      {n === 0 && <p class="muted stage__empty">{empty}</p>}
      {cams}
    </div>
  );
}

// How long a passing notice stays over the stage.
const NOTICE_MS = 6000;

// A notice over the top of the stage, so that it never pushes the tiles down; it goes by
// itself unless it is a lasting one.
function CallToast({ notice, onDismiss }: { notice: CallNotice; onDismiss: () => void }) {
  useEffect(() => {
    if (notice.lasting) return;
    const t = window.setTimeout(onDismiss, NOTICE_MS);
    return () => window.clearTimeout(t);
  }, [notice.key]);
  return (
    <div class="notice notice--info call__notice call__toast" role="status" data-testid="call-notice">
      <span>{notice.text}</span>
      {notice.link && (
        <a href={notice.link.href} target="_blank" rel="noopener">
          {notice.link.label}
        </a>
      )}
      <button type="button" class="icon-button" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}

// The end of a call that did not end by leaving: why, and the way back.
function CallOver({ s, onDone }: { s: CallState; onDone: () => void }) {
  const title =
    s.phase === 'displaced' ? 'You joined from another window' : s.phase === 'ended' ? 'The meeting has ended' : 'The call could not start';
  return (
    <section class="card call-over" aria-labelledby="over-title" data-testid="call-over">
      <h2 id="over-title">{title}</h2>
      {s.phase === 'displaced' && (
        <p>This window has left the call: you are in it in your other window or device. Your camera and microphone are off here.</p>
      )}
      {s.error && <Notice tone="error">{s.error}</Notice>}
      <button type="button" class="button button--primary" onClick={onDone}>
        Back to rooms
      </button>
    </section>
  );
}

export function CallView({ call, onDone }: { call: Call; onDone: () => void }) {
  const s = useCall(call);
  const [tab, setTab] = useState<'chat' | 'people' | null>(() => (window.innerWidth > 900 ? 'chat' : null));
  const [settings, setSettings] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [chatTo, setChatTo] = useState('');

  // A rejoin drops every stream: until a member's streams are back (or for a few seconds after
  // the room is joined again, for members who send nothing) the tile says so, rather than
  // showing everybody as camera-off and muted.
  const [restoring, setRestoring] = useState(false);
  useEffect(() => {
    if (s.phase === 'left') onDone();
    if (s.phase === 'rejoining') setRestoring(true);
    if (s.phase !== 'live') return;
    const t = window.setTimeout(() => setRestoring(false), 5000);
    return () => window.clearTimeout(t);
  }, [s.phase]);
  useEffect(() => {
    document.title = s.room?.name ? `${s.room.name} · Velmo` : 'Velmo';
  }, [s.room?.name]);

  const act = (fn: () => Promise<unknown>, fail: string) => () =>
    void fn().then(
      () => setProblem(null),
      (e) => setProblem(describeError(e, fail)),
    );

  const toggleMic = async () => {
    if (s.mic) return call.setMic(!s.micOn);
    try {
      await call.replaceTrack('mic', await openTrack('audio', loadChoice().mic));
      await call.setMic(true);
    } catch (e) {
      setProblem(mediaProblem(e, 'microphone'));
    }
  };
  const toggleCam = async () => {
    if (s.cam) return call.setCam(!s.camOn);
    try {
      await call.replaceTrack('cam', await openTrack('video', loadChoice().cam));
      await call.setCam(true);
    } catch (e) {
      setProblem(mediaProblem(e, 'camera'));
    }
  };
  const toggleScreen = async () => {
    if (s.screen) return call.stopScreen();
    try {
      const st = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: false });
      await call.startScreen(st.getVideoTracks()[0]);
    } catch (e) {
      const p = screenProblem(e);
      if (p) setProblem(p);
    }
  };
  const whiteboard = () => {
    const href = call.openWhiteboard();
    if (href) window.open(href, '_blank', 'noopener');
  };
  const copyLink = async () => {
    if (!s.room) return;
    try {
      await navigator.clipboard.writeText(roomLink(s.room.uuid));
      setCopied(true);
      window.setTimeout(() => setCopied(false), 2000);
    } catch {
      window.prompt('Room link', roomLink(s.room.uuid));
    }
  };

  if (s.phase === 'failed' || s.phase === 'ended' || s.phase === 'displaced') return <CallOver s={s} onDone={onDone} />;

  // A member's tiles: the first video consumer is the camera, later ones are screens.
  const videoOf = new Map<string, MediaStreamTrack[]>();
  const pausedOf = new Map<string, boolean>();
  for (const r of s.remotes) {
    if (r.kind !== 'video') continue;
    if (!videoOf.has(r.memberId)) {
      videoOf.set(r.memberId, []);
      pausedOf.set(r.memberId, r.paused);
    }
    videoOf.get(r.memberId)!.push(r.track);
  }
  const micOffOf = (id: string) => {
    const a = s.remotes.find((r) => r.memberId === id && r.kind === 'audio');
    return !a || a.paused;
  };
  // Tiles for members who send or may send: with streams, and everybody present who may send
  // (in a webinar only its host), shown with their initial until their video comes.
  const maySend = (m: Member) => s.canSend && (!s.room?.webinar || m.owner);
  const ids = [...new Set([...s.members.filter(maySend).map((m) => m.id), ...s.remotes.map((r) => r.memberId)])];
  const shown = ids.map((id) => ({ id, name: s.names[id] ?? 'Guest' }));
  const cams: VNode[] = [];
  const screens: VNode[] = [];
  if (s.canSend)
    cams.push(<Tile key="self" self name={s.myName} memberId={s.me ?? undefined} track={s.cam} camOff={!s.camOn} micOff={!s.micOn} mirrored level={s.levels[s.me ?? '']} speaker={!!s.me && s.speaker === s.me} />);
  if (s.screen) screens.push(<Tile key="self-screen" self screen name={s.myName} track={s.screen} />);
  for (const m of shown) {
    const [cam, ...more] = videoOf.get(m.id) ?? [];
    const reconnecting = restoring && !s.remotes.some((r) => r.memberId === m.id);
    cams.push(
      <Tile key={m.id} name={m.name} memberId={m.id} track={cam ?? null} camOff={!cam || pausedOf.get(m.id)} micOff={micOffOf(m.id)} reconnecting={reconnecting} level={s.levels[m.id]} speaker={s.speaker === m.id} />,
    );
    more.forEach((t, i) => screens.push(<Tile key={`${m.id}-s${i}`} screen name={m.name} memberId={m.id} track={t} />));
  }
  // A remote screen goes first on the large place: it is what the others are looking at.
  screens.sort((a, b) => Number(a.key === 'self-screen') - Number(b.key === 'self-screen'));

  return (
    <div class={`call${tab ? ' call--side' : ''}`} data-testid="call" data-phase={s.phase}>
      <div class="call__head">
        <div class="call__heading">
          <h2 class="call__title" data-testid="room-title">
            {s.room?.name || 'Meeting'}
          </h2>
          <p class="muted call__sub">
            {s.members.length + 1} in the room
            {s.room?.recording && (
              <span class="rec-badge" role="status">
                ● Recording
              </span>
            )}
          </p>
        </div>
        <button type="button" class="button button--ghost button--small call__copy" onClick={() => void copyLink()}>
          {copied ? 'Link copied' : 'Copy room link'}
        </button>
      </div>
      {s.phase === 'rejoining' && (
        <Notice tone="warning">
          <span data-testid="call-reconnecting">The connection was lost. Joining the room again…</span>
        </Notice>
      )}
      {s.phase === 'live' && s.mediaReconnecting && (
        <Notice tone="warning">
          <span data-testid="call-media-reconnecting">The media connection was lost. Reconnecting…</span>
        </Notice>
      )}
      {s.phase === 'joining' && <Notice tone="info">Joining the room…</Notice>}
      {s.phase === 'waiting' && (
        <Notice tone="info">
          <span data-testid="call-waiting">Waiting for the host: the room closed while you were away, and only its owner can open it again. You join as soon as they are back.</span>
        </Notice>
      )}
      {problem && <Notice tone="warning">{problem}</Notice>}
      <div class="call__body">
        {s.notices.length > 0 && (
          <div class="call__toasts">
            {s.notices.map((nt) => (
              <CallToast key={nt.key} notice={nt} onDismiss={() => call.dismissNotice(nt.key)} />
            ))}
          </div>
        )}
        <Stage cams={cams} screens={screens} empty={s.phase === 'live' ? 'Waiting for the host to start sending…' : null} />
        {tab && (
          <aside class="side" aria-label="Chat and people">
            <div class="side__tabs" role="tablist">
              <button type="button" role="tab" id="tab-chat" aria-selected={tab === 'chat'} aria-controls="panel-chat" class="side__tab" onClick={() => setTab('chat')}>
                Chat
              </button>
              <button type="button" role="tab" id="tab-people" aria-selected={tab === 'people'} aria-controls="panel-people" class="side__tab" onClick={() => setTab('people')}>
                People ({s.members.length + 1})
              </button>
              <button type="button" class="icon-button side__close" aria-label="Close the side panel" onClick={() => setTab(null)}>
                ×
              </button>
            </div>
            <ChatPanel call={call} s={s} hidden={tab !== 'chat'} to={chatTo} setTo={setChatTo} />
            <PeoplePanel
              s={s}
              hidden={tab !== 'people'}
              onMessage={(m) => {
                setChatTo(m.id);
                setTab('chat');
                window.setTimeout(() => document.getElementById('chat-input')?.focus(), 0);
              }}
            />
          </aside>
        )}
      </div>
      {s.remotes
        .filter((r) => r.kind === 'audio')
        .map((r) => (
          <RemoteAudio key={r.consumerId} track={r.track} />
        ))}
      {settings && <Settings call={call} s={s} onClose={() => setSettings(false)} />}
      <div class="controls" role="toolbar" aria-label="Call controls">
        {s.canSend && (
          <>
            <button type="button" class={`control${s.micOn ? '' : ' control--off'}`} aria-pressed={!s.micOn} onClick={() => void toggleMic()}>
              {s.micOn ? 'Mute' : 'Unmute'}
            </button>
            <button type="button" class={`control${s.camOn ? '' : ' control--off'}`} aria-pressed={!s.camOn} onClick={() => void toggleCam()}>
              {s.camOn ? 'Stop video' : 'Start video'}
            </button>
            {'getDisplayMedia' in (navigator.mediaDevices ?? {}) && (
              <button type="button" class={`control${s.screen ? ' control--active' : ''}`} aria-pressed={!!s.screen} onClick={() => void toggleScreen()}>
                {s.screen ? 'Stop sharing' : 'Share screen'}
              </button>
            )}
            <button type="button" class="control" aria-expanded={settings} onClick={() => setSettings(!settings)}>
              Devices
            </button>
          </>
        )}
        <button type="button" class={`control${tab === 'chat' ? ' control--active' : ''}`} aria-pressed={tab === 'chat'} onClick={() => setTab(tab === 'chat' ? null : 'chat')}>
          Chat{s.unread > 0 && tab !== 'chat' ? ` (${s.unread})` : ''}
        </button>
        <button type="button" class={`control${tab === 'people' ? ' control--active' : ''}`} aria-pressed={tab === 'people'} onClick={() => setTab(tab === 'people' ? null : 'people')}>
          People
        </button>
        <button type="button" class="control" onClick={whiteboard}>
          Open whiteboard
        </button>
        {s.room?.owner && (
          <button type="button" class={`control${s.room.recording ? ' control--rec' : ''}`} onClick={act(() => call.toggleRecording(), 'Recording could not be started or stopped.')}>
            {s.room.recording ? 'Stop recording' : 'Start recording'}
          </button>
        )}
        <button type="button" class="control control--leave" onClick={() => void call.leave()}>
          Leave
        </button>
      </div>
    </div>
  );
}
