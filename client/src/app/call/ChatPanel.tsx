// The chat tab of the call's side panel: the lines so far, newest at the bottom, and the
// form that sends to everybody or privately to one member. Chat HTML is inserted only
// through the sanitiser.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { sanitizeChatHtml } from '../../lib/chat';
import { DISK_FULL_TEXT, isDiskFull } from '../../lib/http';
import { Notice } from '../../ui/Notice';
import type { Call } from './call';
import type { CallState, ChatLine } from './state';

function ChatHtml({ html }: { html: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el) el.replaceChildren(sanitizeChatHtml(html));
  }, [html]);
  return <div class="chat__text" ref={ref} />;
}

const timeFormat = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' });

export function ChatPanel({ call, s, hidden, to, setTo }: { call: Call; s: CallState; hidden: boolean; to: string; setTo: (id: string) => void }) {
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const list = useRef<HTMLOListElement>(null);
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [s.chat.length, hidden]);
  useEffect(() => {
    if (!hidden) call.markRead();
  }, [hidden, s.unread]);
  // A recipient who left: back to everybody.
  useEffect(() => {
    if (to && !s.members.some((m) => m.id === to)) setTo('');
  }, [s.members, to]);

  const nameOf = (id: string | null) => (id === s.me ? 'you' : s.members.find((m) => m.id === id)?.name ?? 'somebody who left');
  const send = async (e: Event) => {
    e.preventDefault();
    if (!text.trim()) return;
    setError(null);
    try {
      await call.sendChat(text, to || null);
      setText('');
    } catch (e) {
      setError(isDiskFull(e) ? DISK_FULL_TEXT : 'The message was not sent. Try again.');
    }
  };
  const line = (l: ChatLine) => {
    const priv = !!l.to && !l.system;
    return (
      <li key={l.key} class={`chat__line${l.mine ? ' chat__line--mine' : ''}${priv ? ' chat__line--private' : ''}`} data-testid="chat-line">
        <div class="chat__meta">
          <span class="chat__from">{l.mine ? 'You' : l.fromName || 'Somebody'}</span>
          {priv && <span class="chat__private">{l.mine ? `privately to ${nameOf(l.to)}` : 'privately to you'}</span>}
          <time class="muted" dateTime={new Date(l.ts).toISOString()}>
            {timeFormat.format(new Date(l.ts))}
          </time>
        </div>
        <ChatHtml html={l.html} />
      </li>
    );
  };
  return (
    <section class="side__panel" id="panel-chat" role="tabpanel" aria-labelledby="tab-chat" hidden={hidden}>
      <ol class="chat" ref={list} aria-live="polite" aria-label="Chat messages" data-testid="chat">
        {s.chat.length === 0 && <li class="muted chat__empty">No messages yet.</li>}
        {s.chat.map(line)}
      </ol>
      <form class="chat__form" onSubmit={send}>
        {error && <Notice tone="error">{error}</Notice>}
        <label class="chat__to">
          To
          <select class="select" value={to} onChange={(e) => setTo((e.target as HTMLSelectElement).value)} aria-label="Send to">
            <option value="">Everybody</option>
            {s.members.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name} (private)
              </option>
            ))}
          </select>
        </label>
        <div class="chat__compose">
          <label class="sr-only" for="chat-input">
            Message
          </label>
          <textarea
            id="chat-input"
            class="chat__input"
            rows={2}
            maxLength={4000}
            placeholder="Write a message"
            value={text}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                (e.currentTarget as HTMLTextAreaElement).form?.requestSubmit();
              }
            }}
          />
          <button type="submit" class="button button--primary" disabled={!text.trim()}>
            Send
          </button>
        </div>
      </form>
    </section>
  );
}
