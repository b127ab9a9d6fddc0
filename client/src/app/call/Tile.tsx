// A video tile: one member's camera or screen, the name, a live level meter and the active
// speaker's ring. Remote sound plays through hidden audio elements of its own.
import { useEffect, useRef } from 'preact/hooks';
import { initialOf } from '../../lib/text';
import type { TileViews } from './views';

export function useTrack<T extends HTMLMediaElement>(track: MediaStreamTrack | null) {
  const ref = useRef<T>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.srcObject = track ? new MediaStream([track]) : null;
    if (track) void el.play().catch(() => {});
  }, [track]);
  return ref;
}

// dBov as the server reports it (-127 quiet .. 0 loud) to a 0..1 bar.
export function levelFraction(db: number | undefined): number {
  if (typeof db !== 'number') return 0;
  return Math.max(0, Math.min(1, (db + 70) / 55));
}

export interface TileProps {
  name: string;
  track: MediaStreamTrack | null;
  level?: number;
  speaker?: boolean;
  mirrored?: boolean;
  screen?: boolean;
  micOff?: boolean;
  camOff?: boolean;
  // The member's streams are being set up again after a rejoin: neither off nor muted yet.
  reconnecting?: boolean;
  self?: boolean;
  memberId?: string;
  // A remote tile's video consumer, watched so that it is sent what the tile shows.
  consumerId?: string;
  views?: TileViews;
}

export function Tile({ name, track, level, speaker, mirrored, screen, micOff, camOff, reconnecting, self, memberId, consumerId, views }: TileProps) {
  const video = useTrack<HTMLVideoElement>(track);
  const fig = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = fig.current;
    if (!views || !consumerId || !el) return;
    return views.observe(consumerId, el);
  }, [views, consumerId]);
  const showVideo = !!track && !camOff;
  const frac = levelFraction(level);
  const label = `${name}${self ? ' (you)' : ''}${screen ? ', screen' : ''}${speaker ? ', speaking' : ''}`;
  return (
    <figure
      ref={fig}
      class={`tile${speaker ? ' tile--speaker' : ''}${screen ? ' tile--screen' : ''}`}
      aria-label={label}
      data-testid={self ? 'tile-self' : 'tile-remote'}
      data-member={memberId}
    >
      <video ref={video} autoPlay playsInline muted class={`tile__video${mirrored ? ' tile__video--mirror' : ''}`} hidden={!showVideo} />
      {!showVideo && (
        <div class="tile__placeholder" data-testid="tile-placeholder">
          <span class="tile__initial" aria-hidden="true">
            {initialOf(name)}
          </span>
          <span class="tile__off">{reconnecting ? 'Reconnecting…' : screen ? 'Screen not shared' : 'Camera off'}</span>
        </div>
      )}
      <figcaption class="tile__caption">
        <span class="tile__name">
          {name}
          {self && <span class="muted"> (you)</span>}
          {screen && <span class="muted"> · screen</span>}
        </span>
        {!screen && (
          <span class="tile__level" aria-hidden="true" title={micOff && !reconnecting ? 'Microphone off' : 'Audio level'}>
            {micOff && !reconnecting ? <span class="tile__mic-off">Muted</span> : <span class="tile__level-bar" style={{ transform: `scaleX(${frac})` }} />}
          </span>
        )}
      </figcaption>
    </figure>
  );
}

export function RemoteAudio({ track }: { track: MediaStreamTrack }) {
  const ref = useTrack<HTMLAudioElement>(track);
  return <audio ref={ref} autoPlay data-testid="remote-audio" />;
}
