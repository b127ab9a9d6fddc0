// What takes the call's place when it ended otherwise than by leaving: the meeting ended,
// the call could not start, or another window took this one's place.
import { Notice } from '../../ui/Notice';
import type { CallState } from './state';

// The end of a call that did not end by leaving: why, and the way back.
export function CallOver({ s, onDone }: { s: CallState; onDone: () => void }) {
  const title =
    s.phase === 'displaced' ? 'You joined from another window' : s.phase === 'ended' ? 'The meeting has ended' : 'The call could not start';
  return (
    <section class="card call-over" aria-labelledby="over-title" data-testid="call-over">
      <h2 id="over-title">{title}</h2>
      {s.phase === 'displaced' && (
        <p>This window has left the call: you are in it in your other window or device. Your camera and microphone are off here.</p>
      )}
      {s.error && <Notice tone="error">{s.error}</Notice>}
      <button type="button" class="button button--primary" onClick={onDone}>
        Back to rooms
      </button>
    </section>
  );
}
