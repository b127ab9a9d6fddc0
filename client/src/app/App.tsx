// The app's frame: who is signed in, the live channel, and the room area. The channel is
// opened once per page and handed to the parts that speak over it.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Channel, type ChannelState } from '../lib/channel';
import { toLogin } from '../lib/http';
import { roomRefFromLocation } from '../lib/roomref';
import { loadCurrentUser, type CurrentUser } from '../lib/user';
import { Header } from '../ui/Header';
import { Notice } from '../ui/Notice';
import { RoomArea } from './rooms/RoomArea';

export function App() {
  const channel = useMemo(() => new Channel({ onSignedOut: toLogin }), []);
  const [state, setState] = useState<ChannelState>(channel.state);
  const [user, setUser] = useState<CurrentUser | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [roomRef, setRoomRef] = useState(roomRefFromLocation());

  useEffect(() => {
    loadCurrentUser().then(setUser, () => setLoadError(true));
    const off = channel.onState(setState);
    channel.start();
    const onHash = () => setRoomRef(roomRefFromLocation());
    window.addEventListener('hashchange', onHash);
    return () => {
      off();
      channel.stop();
      window.removeEventListener('hashchange', onHash);
    };
  }, [channel]);

  useEffect(() => {
    document.title = user?.name && !user.guest ? `${user.name} · Velmo` : 'Velmo';
  }, [user]);

  const isAdmin = !!user?.perms.includes('admin');
  return (
    <div class="app">
      <a class="skip-link" href="#main">
        Skip to content
      </a>
      <Header
        userName={user?.name ?? null}
        guest={user?.guest}
        channel={state}
        links={isAdmin && (
          <a class="topbar__link" href="/admin">
            Administration
          </a>
        )}
      />
      <main id="main" class="app__main" tabIndex={-1}>
        {loadError && <Notice tone="error">Your account could not be loaded. Reload the page to try again.</Notice>}
        <RoomArea channel={channel} user={user} roomRef={roomRef} />
      </main>
    </div>
  );
}
