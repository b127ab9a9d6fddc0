// The stage of a call: the tiles of this member and the others, laid out to fill the space
// the side panel leaves; a shared screen takes the large place.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren, VNode } from 'preact';
import { gridFor } from './layout';
import type { CallState, Member, RemoteStream } from './state';
import { Tile } from './Tile';
import type { TileViews } from './views';

// The stage's content box, followed as the window and the side panel change it.
function useBox<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  const [box, setBox] = useState({ w: 0, h: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(([e]) => setBox({ w: Math.floor(e.contentRect.width), h: Math.floor(e.contentRect.height) }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return [ref, box] as const;
}

const GAP = 10;

// The tiles: a grid that fills the stage, or, while a screen is shared, the screen large with
// the cameras in a strip beside it (below it on a narrow screen).
export function Stage({ cams, screens, empty }: { cams: VNode[]; screens: VNode[]; empty: ComponentChildren }) {
  const [ref, box] = useBox<HTMLDivElement>();
  const n = cams.length + screens.length;
  if (screens.length) {
    const [main, ...more] = screens;
    // Beside the screen on a wide stage, below it on a narrow one; the strip's tiles are sized
    // so that all of them fit in it.
    const wide = box.w > 600;
    const strip = wide ? { w: Math.round(Math.min(300, Math.max(160, box.w * 0.22))), h: box.h } : { w: box.w, h: Math.round(box.h * 0.34) };
    // A little room around the strip's tiles for the speaker's ring.
    const g = gridFor(n - 1, strip.w - 8, strip.h - 8, GAP);
    const style = box.w ? { '--tile-w': `${g.tileWidth}px`, ...(wide ? { width: `${strip.w}px` } : { height: `${strip.h}px` }) } : undefined;
    return (
      <div class={`stage stage--share${wide ? '' : ' stage--narrow'}`} data-testid="stage" ref={ref}>
        <div class="stage__main">{main}</div>
        <div class="stage__strip" style={style}>
          {more}
          {cams}
        </div>
      </div>
    );
  }
  const g = gridFor(n, box.w, box.h, GAP);
  const style = box.w ? { '--tile-w': `${g.tileWidth}px`, '--stage-cols': g.cols } : undefined;
  return (
    <div class="stage" data-testid="stage" ref={ref} style={style}>
      {n === 0 && <p class="muted stage__empty">{empty}</p>}
      {cams}
    </div>
  );
}

// The tiles of the call: this member's camera and screen, and every other member's.
export function stageTiles(s: CallState, restoring: boolean, views?: TileViews): { cams: VNode[]; screens: VNode[] } {
  // A member's tiles: the first video consumer is the camera, later ones are screens.
  const videoOf = new Map<string, RemoteStream[]>();
  const pausedOf = new Map<string, boolean>();
  for (const r of s.remotes) {
    if (r.kind !== 'video') continue;
    if (!videoOf.has(r.memberId)) {
      videoOf.set(r.memberId, []);
      pausedOf.set(r.memberId, r.paused);
    }
    videoOf.get(r.memberId)!.push(r);
  }
  const micOffOf = (id: string) => {
    const a = s.remotes.find((r) => r.memberId === id && r.kind === 'audio');
    return !a || a.paused;
  };
  // Tiles for members who send or may send: with streams, and everybody present who may send
  // (in a webinar only its host), shown with their initial until their video comes.
  const maySend = (m: Member) => s.canSend && (!s.room?.webinar || m.owner);
  const ids = [...new Set([...s.members.filter(maySend).map((m) => m.id), ...s.remotes.map((r) => r.memberId)])];
  const shown = ids.map((id) => ({ id, name: s.names[id] ?? 'Guest' }));
  const cams: VNode[] = [];
  const screens: VNode[] = [];
  if (s.canSend)
    cams.push(<Tile key="self" self name={s.myName} memberId={s.me ?? undefined} track={s.cam} camOff={!s.camOn} micOff={!s.micOn} mirrored level={s.levels[s.me ?? '']} speaker={!!s.me && s.speaker === s.me} />);
  if (s.screen) screens.push(<Tile key="self-screen" self screen name={s.myName} track={s.screen} />);
  for (const m of shown) {
    const [cam, ...more] = videoOf.get(m.id) ?? [];
    const reconnecting = restoring && !s.remotes.some((r) => r.memberId === m.id);
    cams.push(
      <Tile key={m.id} name={m.name} memberId={m.id} track={cam?.track ?? null} consumerId={cam?.consumerId} views={views} camOff={!cam || pausedOf.get(m.id)} micOff={micOffOf(m.id)} reconnecting={reconnecting} level={s.levels[m.id]} speaker={s.speaker === m.id} />,
    );
    more.forEach((r, i) => screens.push(<Tile key={`${m.id}-s${i}`} screen name={m.name} memberId={m.id} track={r.track} consumerId={r.consumerId} views={views} />));
  }
  // A remote screen goes first on the large place: it is what the others are looking at.
  screens.sort((a, b) => Number(a.key === 'self-screen') - Number(b.key === 'self-screen'));
  return { cams, screens };
}
