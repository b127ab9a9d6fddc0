// The room area: the room a link points at, a form for a new meeting or webinar, the user's
// recent rooms, and, once the user chose one, the check before joining and the call itself.
// Recordings that became ready are announced here too: the room closes, and its recording is
// composed, only after everybody left.
import { useEffect, useState } from 'preact/hooks';
import type { Channel } from '../../lib/channel';
import { CMD } from '../../lib/commands';
import { failedRecording, readyRecording, RECORDING_FAILED, RECORDING_WAIT, withReady, type ReadyRecording } from '../../lib/recordings';
import { fetchRoomStatus, roomPath, type RoomStatus } from '../../lib/roomref';
import { formatTime } from '../../lib/text';
import type { CurrentUser, RoomHistoryEntry } from '../../lib/user';
import { Field } from '../../ui/Field';
import { Notice } from '../../ui/Notice';
import { getJson } from '../../lib/http';
import { Call, type JoinRequest } from '../call/call';
import { loadChoice, openLocal } from '../call/media';
import { CallView } from '../call/CallView';
import { PreJoin } from '../call/PreJoin';

export interface RoomAreaProps {
  channel: Channel;
  user: CurrentUser | null;
  roomRef: string | null;
  // A call ended: the room it was in now heads the user's history, which the page had loaded before.
  onLeft?: () => void;
}

type Intent = { kind: 'create'; name: string; type: 'meeting' | 'webinar' } | { kind: 'join'; uuid: string; name?: string };

// The call this tab is in, kept for the tab's life: after a reload the room area offers to
// go straight back in.
interface OngoingCall {
  room: string;
  roomName: string;
  memberName: string;
  mic: boolean;
  cam: boolean;
}

const ONGOING_KEY = 'velmo.ongoingCall';

function loadOngoing(): OngoingCall | null {
  try {
    const v = JSON.parse(sessionStorage.getItem(ONGOING_KEY) ?? 'null') as OngoingCall | null;
    return v && typeof v.room === 'string' && typeof v.memberName === 'string' ? v : null;
  } catch {
    return null;
  }
}

function saveOngoing(v: OngoingCall | null): void {
  try {
    if (v) sessionStorage.setItem(ONGOING_KEY, JSON.stringify(v));
    else sessionStorage.removeItem(ONGOING_KEY);
  } catch {
    // storage off: no offer after a reload
  }
}

function RejoinOffer({ call, busy, onRejoin, onDismiss }: { call: OngoingCall; busy: boolean; onRejoin: () => void; onDismiss: () => void }) {
  return (
    <section class="card room-linked" aria-labelledby="rejoin-title" data-testid="rejoin-offer">
      <p class="card__kicker">You were in a call</p>
      <h2 id="rejoin-title">{call.roomName || 'Your call'}</h2>
      <p class="muted">The page was reloaded. Go back in as {call.memberName}, with your camera and microphone as they were.</p>
      <div class="actions">
        <button type="button" class="button button--primary" onClick={onRejoin} disabled={busy}>
          {busy ? 'Joining…' : 'Rejoin now'}
        </button>
        <button type="button" class="button button--ghost" onClick={onDismiss} disabled={busy}>
          Not now
        </button>
      </div>
    </section>
  );
}

interface RecordingInfo {
  url?: string;
  status?: string;
  reason?: string;
  // "space" while the composition waits for disk space on the server.
  wait?: string;
}

// A history entry's recording as /room/info tells it: ready with its link, being prepared (or
// waiting for disk space), or failed (and why); a ready or failure message for it changes it
// at once.
function HistoryRecording({ cid, channel }: { cid: string; channel: Channel }) {
  const [rec, setRec] = useState<RecordingInfo | null>(null);
  useEffect(() => {
    const ctl = new AbortController();
    getJson<{ recording?: RecordingInfo }>(`/room/info?ref=${encodeURIComponent(cid)}`, ctl.signal).then(
      (r) => setRec(r.recording ?? null),
      () => undefined,
    );
    const offs = [
      channel.on('WRC_EVT_ROOM_RECORDING_PP', (e) => {
        const r = readyRecording(e);
        if (r?.cid === cid) setRec({ url: r.href, status: 'success' });
      }),
      channel.on(RECORDING_FAILED, (e) => {
        const r = failedRecording(e);
        if (r?.cid === cid) setRec({ url: r.href, status: 'failed', reason: r.failed });
      }),
      channel.on(RECORDING_WAIT, (e) => {
        const r = readyRecording(e);
        if (r?.cid === cid && e.wait === 'space') setRec({ url: r.href, status: 'pending', wait: 'space' });
      }),
    ];
    return () => {
      ctl.abort();
      offs.forEach((off) => off());
    };
  }, [cid, channel]);
  if (!rec?.url) return null;
  const href = /^\/rec\/[0-9a-f-]{36}$/i.test(rec.url) ? rec.url : null;
  if (rec.status === 'success' && href)
    return (
      <a class="history__rec" href={href} target="_blank" rel="noopener" data-testid="history-recording">
        Download the recording
      </a>
    );
  const text =
    rec.status === 'failed'
      ? rec.reason
        ? `The recording failed: ${rec.reason}`
        : 'The recording failed'
      : rec.wait === 'space'
        ? 'Recording waits for disk space on the server'
        : 'Recording being prepared';
  return (
    <span class="history__rec muted" data-testid="history-recording" title={rec.status === 'failed' ? rec.reason : undefined}>
      {text}
    </span>
  );
}

function LinkedRoom({ roomRef, onJoin }: { roomRef: string; onJoin: (name?: string) => void }) {
  const [status, setStatus] = useState<RoomStatus | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const ctl = new AbortController();
    setStatus(null);
    setFailed(false);
    fetchRoomStatus(roomRef, ctl.signal).then(setStatus, () => !ctl.signal.aborted && setFailed(true));
    return () => ctl.abort();
  }, [roomRef]);
  // The server names every room it knows to a signed-in user (hidden rooms aside): no name
  // and not open is most likely no room at all. Joining stays possible for a hidden one's owner.
  const unknown = !!status && !status.active && !status.name;
  return (
    <section class="card room-linked" aria-labelledby="linked-title" data-testid="linked-room">
      <p class="card__kicker">Room link</p>
      <h2 id="linked-title">{status?.name || (unknown ? 'No such room' : status || failed ? 'Unnamed room' : 'Looking up the room…')}</h2>
      {status && !unknown && <p class="muted">{status.active ? 'The room is open.' : 'The room is not open right now; if it is yours, joining opens it again.'}</p>}
      {unknown && (
        <Notice tone="error">
          <span data-testid="unknown-room">No room has this link: it may be mistyped or cut off. Check it with whoever sent it to you.</span>
        </Notice>
      )}
      <div class="actions">
        <button type="button" class="button button--primary" onClick={() => onJoin(status?.name)} disabled={!status && !failed}>
          Join
        </button>
      </div>
    </section>
  );
}

function NewRoom({ onCreate }: { onCreate: (name: string, type: 'meeting' | 'webinar') => void }) {
  const [name, setName] = useState('');
  const [type, setType] = useState<'meeting' | 'webinar'>('meeting');
  return (
    <section class="card" aria-labelledby="new-title" data-testid="new-room">
      <h2 id="new-title">Start a room</h2>
      <form
        class="new-room"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) onCreate(name.trim(), type);
        }}
      >
        <Field label="Room name" value={name} maxLength={200} required placeholder="Weekly planning" onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <fieldset class="kind">
          <legend>Kind</legend>
          <label class="switch">
            <input type="radio" name="room-type" checked={type === 'meeting'} onChange={() => setType('meeting')} />
            Meeting <span class="muted">— everybody talks and shows video</span>
          </label>
          <label class="switch">
            <input type="radio" name="room-type" checked={type === 'webinar'} onChange={() => setType('webinar')} />
            Webinar <span class="muted">— only you send, the others watch</span>
          </label>
        </fieldset>
        <div class="actions">
          <button type="submit" class="button button--primary" disabled={!name.trim()}>
            Create room
          </button>
        </div>
      </form>
    </section>
  );
}

function History({ rooms, channel, onJoin }: { rooms: RoomHistoryEntry[]; channel: Channel; onJoin: (r: RoomHistoryEntry) => void }) {
  const [list, setList] = useState(rooms);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setList(rooms), [rooms]);
  if (!list.length) return null;
  const remove = async (uuid: string) => {
    setError(null);
    try {
      await channel.request(CMD.history_rooms_remove, { room: uuid });
      setList(list.filter((r) => r.uuid !== uuid));
    } catch {
      setError('The room could not be removed from your list. Try again.');
    }
  };
  return (
    <section class="card" aria-labelledby="history-title" data-testid="history">
      <h2 id="history-title">Recent rooms</h2>
      {error && <Notice tone="error">{error}</Notice>}
      <ul class="history">
        {list.map((r) => (
          <li key={r.uuid}>
            <a
              href={roomPath(r.uuid)}
              onClick={(e) => {
                e.preventDefault();
                onJoin(r);
              }}
            >
              {r.name || 'Unnamed room'}
            </a>
            <span class="history__end">
              {r.cid && <HistoryRecording cid={r.cid} channel={channel} />}
              <span class="muted">{formatTime(r.ts)}</span>
              <button type="button" class="button button--ghost button--small" aria-label={`Remove ${r.name || 'room'} from the list`} onClick={() => void remove(r.uuid)}>
                Remove
              </button>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}

// Where the link of a recording turns up: guests have no recent rooms, and the guests of a
// webinar are not sent the link at all.
function recordingWhere(guest: boolean, attendee: boolean): string {
  if (!guest) return 'Its link appears here and under Recent rooms.';
  if (attendee) return "Ask the room's owner for its link: it is not sent to a webinar's guests.";
  return 'Keep this page open: its link appears here. Guests have no list of recent rooms to find it in later.';
}

function ReadyRecordings({ list, onDismiss }: { list: ReadyRecording[]; onDismiss: (cid: string) => void }) {
  return (
    <>
      {list.map((r) => (
        <div
          class={`notice ${r.failed ? 'notice--error' : 'notice--success'} call__notice`}
          role={r.failed ? 'alert' : 'status'}
          key={r.cid}
          data-testid={r.failed ? 'recording-failed' : 'recording-ready'}
        >
          {r.failed ? (
            <span>
              The recording of {r.name} could not be put together: {r.failed}. Its recorded parts are kept on the server.
            </span>
          ) : (
            <>
              <span>The recording of {r.name} is ready.</span>
              <a href={r.href} target="_blank" rel="noopener">
                Download the recording
              </a>
            </>
          )}
          <button type="button" class="icon-button" aria-label="Dismiss" onClick={() => onDismiss(r.cid)}>
            ×
          </button>
        </div>
      ))}
    </>
  );
}

export function RoomArea({ channel, user, roomRef, onLeft }: RoomAreaProps) {
  const [intent, setIntent] = useState<Intent | null>(null);
  const [call, setCall] = useState<Call | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A failed join gave its devices up: the check before joining opens them afresh.
  const [attempt, setAttempt] = useState(0);
  const [recordings, setRecordings] = useState<ReadyRecording[]>([]);
  const [ongoing, setOngoing] = useState<OngoingCall | null>(loadOngoing);
  // The room just left was recorded: when its recording will be ready.
  const [leftRecorded, setLeftRecorded] = useState<{ name: string; cid: string; attendee: boolean } | null>(null);
  // Recordings whose composition waits for disk space on the server (by cid).
  const [waitingSpace, setWaitingSpace] = useState<string[]>([]);

  useEffect(
    () =>
      channel.on('WRC_EVT_ROOM_RECORDING_PP', (e) => {
        const r = readyRecording(e);
        if (r) setRecordings((list) => withReady(list, r));
      }),
    [channel],
  );
  useEffect(
    () =>
      channel.on(RECORDING_FAILED, (e) => {
        const r = failedRecording(e);
        if (r) setRecordings((list) => withReady(list, r));
      }),
    [channel],
  );
  useEffect(
    () =>
      channel.on(RECORDING_WAIT, (e) => {
        const r = readyRecording(e);
        if (r && e.wait === 'space') setWaitingSpace((list) => (list.includes(r.cid) ? list : [...list, r.cid].slice(-5)));
      }),
    [channel],
  );

  // A guest came for the room of its link only: straight to the check before joining (not
  // for another room's link, which its session cannot open).
  useEffect(() => {
    if (user?.guest && roomRef && (!user.room || user.room === roomRef) && !intent && !call) setIntent({ kind: 'join', uuid: roomRef });
  }, [user?.guest, user?.room, roomRef]);
  useEffect(() => () => call?.dispose(), [call]);

  const choose = (i: Intent | null) => {
    setError(null);
    setIntent(i);
  };

  const join = (memberName: string, media: { mic: MediaStreamTrack | null; cam: MediaStreamTrack | null }, to: Intent | null = intent) => {
    if (!to) return;
    // A room known by its uuid goes with the name this page knows (the link's status, the
    // history), so that its owner can open it again; the server keeps its stored kind.
    const req: JoinRequest =
      to.kind === 'create' ? { name: to.name, type: to.type, memberName } : { uuid: to.uuid, name: to.name, memberName };
    setBusy(true);
    const c = new Call(channel, req, media);
    const off = c.subscribe((s) => {
      if (s.phase === 'joining') return;
      off();
      setBusy(false);
      if (s.phase === 'failed') {
        setError(s.error);
        setAttempt((n) => n + 1);
        c.dispose();
        return;
      }
      if (s.room) {
        const o = { room: s.room.uuid, roomName: s.room.name, memberName, mic: s.micOn, cam: s.camOn };
        saveOngoing(o);
        setOngoing(null);
      }
      // The address names the room, so a reload or a copied address comes back to it.
      if (s.room && roomRef !== s.room.uuid) history.replaceState(null, '', roomPath(s.room.uuid));
      setCall(c);
    });
    c.start();
  };

  const rejoin = async (o: OngoingCall) => {
    setBusy(true);
    const m = await openLocal({ mic: o.mic, cam: o.cam }, loadChoice());
    const to: Intent = { kind: 'join', uuid: o.room, name: o.roomName || undefined };
    setIntent(to);
    join(o.memberName, m, to);
  };

  const done = () => {
    const st = call?.state;
    // A webinar's attendee has no send transport: it only watches.
    setLeftRecorded(
      st?.recorded && st.phase === 'left'
        ? { name: st.room?.name || 'the meeting', cid: st.room?.cid ?? '', attendee: !st.room?.owner && !st.canSend }
        : null,
    );
    saveOngoing(null);
    setOngoing(null);
    setCall(null);
    setIntent(null);
    onLeft?.();
    if (window.location.hash) history.replaceState(null, '', '/');
    window.dispatchEvent(new HashChangeEvent('hashchange'));
  };

  if (call) return <CallView call={call} onDone={done} />;
  if (intent)
    return (
      <PreJoin
        key={attempt}
        title={intent.kind === 'create' ? intent.name : intent.name || 'Join the room'}
        subtitle={intent.kind === 'create' ? (intent.type === 'webinar' ? 'New webinar' : 'New meeting') : undefined}
        defaultName={user && !user.guest ? user.name ?? '' : ''}
        action={intent.kind === 'create' ? 'Create and join' : 'Join now'}
        busy={busy}
        error={error}
        onJoin={join}
        onCancel={() => choose(null)}
      />
    );
  return (
    <div class="rooms" data-testid="room-area">
      <ReadyRecordings list={recordings} onDismiss={(cid) => setRecordings((list) => list.filter((r) => r.cid !== cid))} />
      {leftRecorded && !recordings.length && (
        <div class="notice notice--info call__notice" role="status" data-testid="recording-later">
          {waitingSpace.includes(leftRecorded.cid) ? (
            <span data-testid="recording-waits">
              The recording of {leftRecorded.name} waits for disk space: the server's disk is full, and the recording is put together as soon as there is room
              again. {recordingWhere(!!user?.guest, leftRecorded.attendee)}
            </span>
          ) : (
            <span>
              The recording of {leftRecorded.name} will be ready a few minutes after the room closes: the room closes once everybody has left it, and then the
              recording is put together. {recordingWhere(!!user?.guest, leftRecorded.attendee)}
            </span>
          )}
          <button type="button" class="icon-button" aria-label="Dismiss" onClick={() => setLeftRecorded(null)}>
            ×
          </button>
        </div>
      )}
      {ongoing && !user?.guest && (
        <RejoinOffer
          call={ongoing}
          busy={busy}
          onRejoin={() => void rejoin(ongoing)}
          onDismiss={() => {
            saveOngoing(null);
            setOngoing(null);
          }}
        />
      )}
      {roomRef && <LinkedRoom roomRef={roomRef} onJoin={(name) => choose({ kind: 'join', uuid: roomRef, name })} />}
      {user?.guest ? (
        !roomRef && <Notice tone="info">Guests join through a room link. Ask the room's owner for one.</Notice>
      ) : (
        <NewRoom onCreate={(name, type) => choose({ kind: 'create', name, type })} />
      )}
      {!user?.guest && <History rooms={user?.rooms ?? []} channel={channel} onJoin={(r) => choose({ kind: 'join', uuid: r.uuid, name: r.name })} />}
    </div>
  );
}
