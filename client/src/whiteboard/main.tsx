/** @jsxImportSource react */
// The whiteboard page: the drawing board of one room session ("/whiteboard/#<cid>"), shared
// with the other members through the server. The drawing library brings React for this page
// only. Names and titles reach the page as text.
import { Excalidraw } from '@excalidraw/excalidraw';
import type { ExcalidrawElement } from '@excalidraw/excalidraw/types/element/types';
import type { AppState, Collaborator, ExcalidrawImperativeAPI } from '@excalidraw/excalidraw/types/types';
import { StrictMode, useEffect, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { isUuid } from '../lib/text';
import { type Board, type BoardElement, cidFromHash, type Received, type State } from './board';
import { type SessionStatus, WhiteboardSession } from './session';

// The signed-in user's name, shown to the others next to the pointer. Without one (signed out,
// or a public board) the server makes the page read-only.
// Where the drawing library lays itself out for a phone (its own thresholds): its top bar
// there has room for a dot only, so the page shows the title in a bar of its own.
const PHONE_QUERY = '(max-width: 729px), (max-height: 499px) and (max-width: 999px)';

function usePhone(): boolean {
  const [phone, setPhone] = useState(() => window.matchMedia(PHONE_QUERY).matches);
  useEffect(() => {
    const mq = window.matchMedia(PHONE_QUERY);
    const on = () => setPhone(mq.matches);
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, []);
  return phone;
}

async function userName(): Promise<string | null> {
  try {
    const res = await fetch('/users/init', { credentials: 'same-origin', cache: 'no-store', redirect: 'manual' });
    if (!res.ok) return null;
    const a = (await res.json()) as { name?: unknown };
    if (typeof a.name !== 'string' || !a.name) return null;
    if (!isUuid(a.name)) return a.name;
    // Guests' accounts are named by uuid: the sign-in page remembered the name they gave.
    let remembered: string | null = null;
    try {
      remembered = localStorage.getItem('velmo.user');
    } catch {
      // storage off
    }
    return remembered && !isUuid(remembered) ? remembered : 'Guest';
  } catch {
    return null;
  }
}

const STATUS_TEXT: Record<SessionStatus, string> = {
  connecting: 'Connecting…',
  open: 'Live',
  reconnecting: 'Reconnecting…',
  unavailable: 'Cannot open this whiteboard',
};

function collaborators(board: Board): Map<string, Collaborator> {
  const out = new Map<string, Collaborator>();
  for (const [id, s] of board.collaborators) {
    const c: Collaborator = { id };
    if (typeof s.username === 'string') c.username = s.username;
    const p = s.pointer as State | undefined;
    if (p && typeof p.x === 'number' && typeof p.y === 'number') c.pointer = { x: p.x, y: p.y, tool: p.tool === 'laser' ? 'laser' : 'pointer' };
    if (s.button === 'down' || s.button === 'up') c.button = s.button;
    const sel = s.selectedElementIds;
    if (sel && typeof sel === 'object' && !Array.isArray(sel)) {
      const ids: Record<string, true> = {};
      for (const [k, v] of Object.entries(sel)) if (v === true) ids[k] = true;
      c.selectedElementIds = ids;
    }
    out.set(id, c);
  }
  return out;
}

function Whiteboard({ cid }: { cid: string }) {
  const [api, setApi] = useState<ExcalidrawImperativeAPI | null>(null);
  const [title, setTitle] = useState('');
  const [status, setStatus] = useState<SessionStatus>('connecting');
  const [readonly, setReadonly] = useState(true);
  const [synced, setSynced] = useState(false);
  const [peers, setPeers] = useState(0);
  const session = useRef<WhiteboardSession | null>(null);
  const lastSelection = useRef('{}');

  useEffect(() => {
    if (!api) return;
    let live = true;
    let s: WhiteboardSession | null = null;
    const onReceived = (r: Received, board: Board) => {
      if (r.title !== undefined) {
        setTitle(r.title);
        document.title = r.title ? `${r.title} · Whiteboard` : 'Whiteboard';
      }
      if (r.readonly !== undefined) setReadonly(r.readonly);
      if (r.synced) setSynced(true);
      const scene: { elements?: ExcalidrawElement[]; collaborators?: Map<string, Collaborator>; commitToHistory: boolean } = {
        commitToHistory: false,
      };
      if (r.changed.length) {
        scene.elements = board.scene(api.getSceneElementsIncludingDeleted() as unknown as BoardElement[], r.changed) as unknown as ExcalidrawElement[];
      }
      if (r.collaborators) {
        scene.collaborators = collaborators(board);
        setPeers(scene.collaborators.size);
      }
      if (scene.elements || scene.collaborators) api.updateScene(scene);
    };
    void userName().then((username) => {
      if (!live) return;
      s = new WhiteboardSession({ cid, username, onReceived, onStatus: setStatus });
      session.current = s;
      s.start();
    });
    return () => {
      live = false;
      s?.stop();
      session.current = null;
    };
  }, [api, cid]);

  const onChange = (elements: readonly ExcalidrawElement[], appState: AppState) => {
    const s = session.current;
    if (!s || !synced || readonly) return;
    s.sceneChanged(elements as unknown as BoardElement[]);
    const sel = JSON.stringify(appState.selectedElementIds);
    if (sel !== lastSelection.current) {
      lastSelection.current = sel;
      s.stateChanged({ selectedElementIds: appState.selectedElementIds as State });
    }
  };

  const onPointerUpdate = (p: { pointer: { x: number; y: number; tool: 'pointer' | 'laser' }; button: 'down' | 'up' }) => {
    session.current?.stateChanged({ pointer: { x: p.pointer.x, y: p.pointer.y, tool: p.pointer.tool }, button: p.button });
  };

  const statusText = `${STATUS_TEXT[status]}${status === 'open' && peers > 0 ? ` · ${peers} other${peers === 1 ? '' : 's'}` : ''}`;
  const phone = usePhone();
  const topRight = (isMobile: boolean) =>
    isMobile && phone ? (
      // Beside the phone's toolbar there is room for a dot only.
      <span className={`wb-dot wb-badge--${status}`} role='status' aria-label={statusText} title={statusText} data-testid='wb-status' />
    ) : (
      <div className='wb-bar' data-testid='wb-bar'>
        <span className='wb-title' data-testid='wb-title' title={title}>
          {title || 'Whiteboard'}
        </span>
        {synced && readonly && (
          <span className='wb-badge wb-badge--readonly' data-testid='wb-readonly'>
            View only
          </span>
        )}
        <span className={`wb-badge wb-badge--${status}`} role='status' data-testid='wb-status'>
          {statusText}
        </span>
      </div>
    );

  return (
    <div className='wb-root'>
      <Excalidraw
        excalidrawAPI={setApi}
        onChange={onChange}
        onPointerUpdate={onPointerUpdate}
        isCollaborating
        viewModeEnabled={readonly || !synced}
        langCode='en'
        renderTopRightUI={topRight}
        UIOptions={{ tools: { image: false }, canvasActions: { loadScene: false, saveToActiveFile: false } }}
      />
      {phone && (
        <div className='wb-phonebar' data-testid='wb-bar'>
          <span className='wb-title' data-testid='wb-title' title={title}>
            {title || 'Whiteboard'}
          </span>
          {synced && readonly && (
            <span className='wb-badge wb-badge--readonly' data-testid='wb-readonly'>
              View only
            </span>
          )}
          {/* A read-only board shows no drawing tools, and with them no dot. */}
          {readonly && <span className={`wb-badge wb-badge--${status}`}>{statusText}</span>}
        </div>
      )}
      {status === 'unavailable' && (
        <div className='wb-notice' role='alert'>
          This whiteboard cannot be opened. Only members of the room can open it: sign in, or ask for a new link.
        </div>
      )}
    </div>
  );
}

function Invalid() {
  return (
    <div className='wb-notice' role='alert'>
      This whiteboard link is not complete. Open the whiteboard from its room.
    </div>
  );
}

const root = document.getElementById('root') ?? document.body.appendChild(document.createElement('div'));
const cid = cidFromHash(window.location.hash);
createRoot(root).render(<StrictMode>{cid ? <Whiteboard cid={cid} /> : <Invalid />}</StrictMode>);
// A different room's link in the same tab: start over on that board.
window.addEventListener('hashchange', () => window.location.reload());
