// The room area: the room a link points at, a form for a new meeting or webinar, the user's
// recent rooms, and, once the user chose one, the check before joining and the call itself.
// Recordings that became ready are announced here too: the room closes, and its recording is
// composed, only after everybody left.
import { useEffect, useState } from 'preact/hooks';
import type { Channel } from '../../lib/channel';
import { readyRecording, withReady, type ReadyRecording } from '../../lib/recordings';
import { fetchRoomStatus, roomPath, type RoomStatus } from '../../lib/roomref';
import { formatTime } from '../../lib/text';
import type { CurrentUser, RoomHistoryEntry } from '../../lib/user';
import { Field } from '../../ui/Field';
import { Notice } from '../../ui/Notice';
import { Call, type JoinRequest } from '../call/call';
import { CallView } from '../call/CallView';
import { PreJoin } from '../call/PreJoin';

export interface RoomAreaProps {
  channel: Channel;
  user: CurrentUser | null;
  roomRef: string | null;
}

type Intent = { kind: 'create'; name: string; type: 'meeting' | 'webinar' } | { kind: 'join'; uuid: string; name?: string };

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
  return (
    <section class="card room-linked" aria-labelledby="linked-title" data-testid="linked-room">
      <p class="card__kicker">Room link</p>
      <h2 id="linked-title">{status?.name || (status || failed ? 'Unnamed room' : 'Looking up the room…')}</h2>
      {status && <p class="muted">{status.active ? 'The room is open.' : 'The room is not open right now; if it is yours, joining opens it again.'}</p>}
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
      await channel.request('history_rooms_remove', { room: uuid });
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

function ReadyRecordings({ list, onDismiss }: { list: ReadyRecording[]; onDismiss: (cid: string) => void }) {
  return (
    <>
      {list.map((r) => (
        <div class="notice notice--success call__notice" role="status" key={r.cid} data-testid="recording-ready">
          <span>The recording of {r.name} is ready.</span>
          <a href={r.href} target="_blank" rel="noopener">
            Download the recording
          </a>
          <button type="button" class="icon-button" aria-label="Dismiss" onClick={() => onDismiss(r.cid)}>
            ×
          </button>
        </div>
      ))}
    </>
  );
}

export function RoomArea({ channel, user, roomRef }: RoomAreaProps) {
  const [intent, setIntent] = useState<Intent | null>(null);
  const [call, setCall] = useState<Call | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A failed join gave its devices up: the check before joining opens them afresh.
  const [attempt, setAttempt] = useState(0);
  const [recordings, setRecordings] = useState<ReadyRecording[]>([]);

  useEffect(
    () =>
      channel.on('WRC_EVT_ROOM_RECORDING_PP', (e) => {
        const r = readyRecording(e);
        if (r) setRecordings((list) => withReady(list, r));
      }),
    [channel],
  );

  // A guest came for the room of its link only: straight to the check before joining.
  useEffect(() => {
    if (user?.guest && roomRef && !intent && !call) setIntent({ kind: 'join', uuid: roomRef });
  }, [user?.guest, roomRef]);
  useEffect(() => () => call?.dispose(), [call]);

  const choose = (i: Intent | null) => {
    setError(null);
    setIntent(i);
  };

  const join = (memberName: string, media: { mic: MediaStreamTrack | null; cam: MediaStreamTrack | null }) => {
    if (!intent) return;
    const req: JoinRequest =
      intent.kind === 'create' ? { name: intent.name, type: intent.type, memberName } : { uuid: intent.uuid, memberName };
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
      // The address names the room, so a reload or a copied address comes back to it.
      if (s.room && roomRef !== s.room.uuid) history.replaceState(null, '', roomPath(s.room.uuid));
      setCall(c);
    });
    c.start();
  };

  const done = () => {
    setCall(null);
    setIntent(null);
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
