// The call on screen: the heading, the stage, the control bar, and a side panel with the
// chat and the people in the room; the parts are in their own files.
import { useEffect, useState } from 'preact/hooks';
import { roomLink } from '../../lib/roomref';
import { Notice } from '../../ui/Notice';
import type { Call } from './call';
import { CallOver } from './CallOver';
import { CallToast } from './CallToast';
import { ChatPanel } from './ChatPanel';
import { Controls, type SideTab } from './Controls';
import { PeoplePanel } from './PeoplePanel';
import { Settings } from './Settings';
import { Stage, stageTiles } from './Stage';
import type { CallState } from './state';
import { RemoteAudio } from './Tile';

function useCall(call: Call): CallState {
  const [s, setS] = useState(call.state);
  useEffect(() => call.subscribe(setS), [call]);
  return s;
}

export function CallView({ call, onDone }: { call: Call; onDone: () => void }) {
  const s = useCall(call);
  const [tab, setTab] = useState<SideTab>(() => (window.innerWidth > 900 ? 'chat' : null));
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

  const { cams, screens } = stageTiles(s, restoring, call.views);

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
          <span data-testid="call-waiting">Waiting for the host: the room is closed, and only its owner can open it again. You join as soon as they are back.</span>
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
      <Controls call={call} s={s} tab={tab} setTab={setTab} settings={settings} setSettings={setSettings} setProblem={setProblem} />
    </div>
  );
}
