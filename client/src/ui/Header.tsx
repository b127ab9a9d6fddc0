// The signed-in header: brand, links, the live-channel state and the user with sign-out.
// Signing out is opening the sign-in page, which ends the session on the server.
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
            {!guest && userName && <img class="user__avatar" src={`/monster/${encodeURIComponent(userName)}`} alt="" />}
            <span class="user__name">{shown}</span>
          </span>
        )}
        <a class="button button--ghost" href="/login.html" onClick={() => forgetName()}>
          Sign out
        </a>
      </div>
    </header>
  );
}
