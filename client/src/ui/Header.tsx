// The signed-in header: brand, links, the live-channel state and the user with sign-out.
// Signing out is a POST of /logout (a page of another site cannot send it), then the sign-in page.
import type { ComponentChildren } from 'preact';
import type { ChannelState } from '../lib/channel';
import { forgetName } from '../lib/user';
import { Brand } from './Logo';

const stateText: Record<ChannelState, string> = {
  connecting: 'Connecting…',
  open: 'Live',
  reconnecting: 'Reconnecting…',
  unavailable: 'Offline',
  closed: 'Offline',
};

export function ChannelBadge({ state }: { state: ChannelState }) {
  return (
    <span class={`badge badge--${state}`} role="status" aria-live="polite" title="Live connection to the server">
      <span class="badge__dot" aria-hidden="true" />
      {stateText[state]}
    </span>
  );
}

async function signOut(ev: Event): Promise<void> {
  ev.preventDefault();
  forgetName();
  try {
    await fetch('/logout', { method: 'POST', cache: 'no-store' });
  } finally {
    window.location.assign('/login.html');
  }
}

export interface HeaderProps {
  subtitle?: string;
  userName: string | null;
  guest?: boolean;
  channel?: ChannelState;
  links?: ComponentChildren;
}

export function Header({ subtitle, userName, guest, channel, links }: HeaderProps) {
  const shown = guest ? 'Guest' : userName ?? '';
  return (
    <header class="topbar">
      <a class="topbar__home" href="/" aria-label="Velmo home">
        <Brand subtitle={subtitle} />
      </a>
      <nav class="topbar__nav" aria-label="Main">
        {links}
      </nav>
      <div class="topbar__end">
        {channel && <ChannelBadge state={channel} />}
        {shown && (
          <span class="user" data-testid="user-name">
            {!guest && userName && (
              <span class="user__avatar" aria-hidden="true">
                <img src={`/monster/${encodeURIComponent(userName)}`} alt="" />
              </span>
            )}
            <span class="user__name">{shown}</span>
          </span>
        )}
        <a class="button button--ghost" href="/login.html" onClick={signOut}>
          Sign out
        </a>
      </div>
    </header>
  );
}
