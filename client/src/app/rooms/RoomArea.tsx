// The room area. For now it shows the room a link pointed at and the user's recent rooms;
// meetings (create, join, the call itself) plug in here, over the channel passed down.
import { useEffect, useState } from 'preact/hooks';
import type { Channel } from '../../lib/channel';
import { fetchRoomStatus, roomPath, type RoomStatus } from '../../lib/roomref';
import { formatTime } from '../../lib/text';
import type { CurrentUser } from '../../lib/user';

export interface RoomAreaProps {
  channel: Channel;
  user: CurrentUser | null;
  roomRef: string | null;
}

function LinkedRoom({ roomRef }: { roomRef: string }) {
  const [status, setStatus] = useState<RoomStatus | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const ctl = new AbortController();
    setStatus(null);
    fetchRoomStatus(roomRef, ctl.signal).then(setStatus, () => !ctl.signal.aborted && setFailed(true));
    return () => ctl.abort();
  }, [roomRef]);
  return (
    <section class="card room-linked" aria-labelledby="linked-title" data-testid="linked-room">
      <p class="card__kicker">Room link</p>
      <h2 id="linked-title">{status?.name || (status || failed ? 'Unnamed room' : 'Looking up the room…')}</h2>
      {status && <p class="muted">{status.active ? 'The room is open.' : 'The room is not open right now.'}</p>}
      <p class="muted">Joining calls from here arrives with the next version of Velmo.</p>
    </section>
  );
}

export function RoomArea({ user, roomRef }: RoomAreaProps) {
  const rooms = user?.rooms ?? [];
  return (
    <div class="rooms">
      {roomRef && <LinkedRoom roomRef={roomRef} />}
      <section class="card empty" aria-labelledby="rooms-title" data-testid="room-area">
        <div class="empty__art" aria-hidden="true">
          <span />
          <span />
          <span />
        </div>
        <h2 id="rooms-title">Rooms come next</h2>
        <p class="muted">
          Creating and joining meetings, video, chat and the whiteboard arrive here in the next version of Velmo.
        </p>
      </section>
      {rooms.length > 0 && (
        <section class="card" aria-labelledby="history-title">
          <h2 id="history-title">Recent rooms</h2>
          <ul class="history">
            {rooms.map((r) => (
              <li key={r.uuid}>
                <a href={roomPath(r.uuid)}>{r.name || 'Unnamed room'}</a>
                <span class="muted">{formatTime(r.ts)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}
