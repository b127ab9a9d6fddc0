// The people tab of the call's side panel: this member and the others, a dot for whoever is
// talking, and a way to message one of them privately. Names are inserted as text.
import type { CallState, Member } from './state';

export function PeoplePanel({ s, hidden, onMessage }: { s: CallState; hidden: boolean; onMessage: (m: Member) => void }) {
  const speaking = (id: string | null) => !!id && typeof s.levels[id] === 'number';
  return (
    <section class="side__panel" id="panel-people" role="tabpanel" aria-labelledby="tab-people" hidden={hidden}>
      <ul class="people" data-testid="member-list">
        <li class="people__row">
          <span class={`people__dot${speaking(s.me) ? ' people__dot--on' : ''}`} aria-hidden="true" />
          <span class="people__name">
            {s.myName} <span class="muted">(you{s.room?.owner ? ', owner' : ''})</span>
          </span>
        </li>
        {s.members.map((m) => (
          <li class="people__row" key={m.id}>
            <span class={`people__dot${speaking(m.id) ? ' people__dot--on' : ''}`} aria-hidden="true" />
            <span class="people__name">
              <span>{m.name}</span>
              {m.owner && <span class="muted"> (owner)</span>}
            </span>
            <button type="button" class="button button--ghost button--small" aria-label={`Message ${m.name} privately`} onClick={() => onMessage(m)}>
              Message
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
