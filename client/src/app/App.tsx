// The app's frame: who is signed in, the live channel, and the room area. The channel is
// opened once per page and handed to the parts that speak over it.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Channel, type ChannelState } from '../lib/channel';
import { toLogin } from '../lib/http';
import { BAD_LINK_TEXT, badRoomRef, roomRefFromLocation } from '../lib/roomref';
import { enterAsGuest, loadCurrentUser, type CurrentUser } from '../lib/user';
import { Header } from '../ui/Header';
import { Notice } from '../ui/Notice';
import { RoomArea } from './rooms/RoomArea';

export function App() {
  const channel = useMemo(() => new Channel({ onSignedOut: toLogin }), []);
  const [state, setState] = useState<ChannelState>(channel.state);
  const [user, setUser] = useState<CurrentUser | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [roomRef, setRoomRef] = useState(roomRefFromLocation());
  const [badLink, setBadLink] = useState(badRoomRef());
  // The server sends a user who may not open the console back here with ?denied=admin.
  const [denied, setDenied] = useState(() => new URLSearchParams(window.location.search).get('denied') === 'admin');

  const [guestRefused, setGuestRefused] = useState(false);

  useEffect(() => {
    const off = channel.onState(setState);
    // A guest of another room comes in as this link's guest before the channel opens with its
    // session: the page starts again with the new one.
    const ref = roomRefFromLocation();
    let live = true;
    loadCurrentUser().then(
      async (u) => {
        if (u.guest && u.room && ref && u.room !== ref) {
          if (await enterAsGuest(ref)) return window.location.reload();
          setGuestRefused(true);
        }
        if (!live) return;
        setUser(u);
        channel.start();
      },
      () => {
        if (!live) return;
        setLoadError(true);
        channel.start();
      },
    );
    const onHash = () => {
      setRoomRef(roomRefFromLocation());
      setBadLink(badRoomRef());
    };
    window.addEventListener('hashchange', onHash);
    return () => {
      live = false;
      off();
      channel.stop();
      window.removeEventListener('hashchange', onHash);
    };
  }, [channel]);

  useEffect(() => {
    if (!denied) return;
    const u = new URL(window.location.href);
    u.searchParams.delete('denied');
    history.replaceState(null, '', `${u.pathname}${u.search}${u.hash}`);
  }, []);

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
        {denied && (
          <div class="notice notice--error call__notice" role="alert" data-testid="not-allowed">
            <span>You are not allowed to open the administration console: only administrators may. You are still signed in.</span>
            <button type="button" class="icon-button" aria-label="Dismiss" onClick={() => setDenied(false)}>
              ×
            </button>
          </div>
        )}
        {guestRefused && (
          <Notice tone="error">
            <span data-testid="guest-refused">This room is not open for guests right now. Ask its owner to start it, then open its link again.</span>
          </Notice>
        )}
        {badLink && (
          <Notice tone="error">
            <span data-testid="bad-link">{BAD_LINK_TEXT}</span>
          </Notice>
        )}
        <RoomArea channel={channel} user={user} roomRef={roomRef} onLeft={() => void loadCurrentUser().then(setUser, () => undefined)} />
      </main>
    </div>
  );
}
