// The administration console (admin.js), loaded by the shell "/admin".
import { render } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Channel, type ChannelState } from '../lib/channel';
import { toLogin } from '../lib/http';
import { loadCurrentUser, type CurrentUser } from '../lib/user';
import { Header } from '../ui/Header';
import { GaugesPanel } from './GaugesPanel';
import { UpdatePanel } from './UpdatePanel';
import { UsersPanel } from './UsersPanel';

function Console() {
  const channel = useMemo(() => new Channel({ onSignedOut: toLogin }), []);
  const [state, setState] = useState<ChannelState>(channel.state);
  const [user, setUser] = useState<CurrentUser | null>(null);
  useEffect(() => {
    loadCurrentUser().then(setUser, () => undefined);
    const off = channel.onState(setState);
    channel.start();
    return () => {
      off();
      channel.stop();
    };
  }, [channel]);
  return (
    <div class="app">
      <a class="skip-link" href="#main">
        Skip to content
      </a>
      <Header
        subtitle="Administration"
        userName={user?.name ?? null}
        channel={state}
        links={
          <a class="topbar__link" href="/">
            Back to rooms
          </a>
        }
      />
      <main id="main" class="console" tabIndex={-1}>
        <GaugesPanel channel={channel} />
        <UsersPanel selfName={user?.name ?? null} />
        <UpdatePanel />
      </main>
    </div>
  );
}

document.title = 'Administration · Velmo';
const root = document.createElement('div');
root.id = 'root';
document.body.appendChild(root);
render(<Console />, root);
