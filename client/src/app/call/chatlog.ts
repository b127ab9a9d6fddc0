// The call's chat: the room's history once joined, the lines members send (to everybody or
// privately), the farewells the room passes on, and how many lines came in unread.
import type { Channel, ChannelEvent } from '../../lib/channel';
import { textToMarkup } from '../../lib/chat';
import { CMD } from '../../lib/commands';
import { playSound } from './sounds';
import { str, type CallStore, type ChatLine } from './state';

export class ChatLog {
  constructor(
    private readonly channel: Channel,
    private readonly store: CallStore,
  ) {}

  private toLine(m: unknown, mine: boolean): ChatLine | null {
    if (!Array.isArray(m) || m.length < 5) return null;
    const [ts, from, fromName, to, html] = m as unknown[];
    return {
      key: this.store.key(),
      ts: typeof ts === 'number' ? ts : Date.now(),
      from: typeof from === 'string' ? from : null,
      fromName: str(fromName),
      to: typeof to === 'string' ? to : null,
      html: str(html),
      mine: mine || (typeof from === 'string' && from === this.store.state.me),
    };
  }

  onMessage(m: unknown, mine: boolean): void {
    const line = this.toLine(m, mine);
    if (!line) return;
    this.store.set({ chat: [...this.store.state.chat, line], unread: this.store.state.unread + (line.mine ? 0 : 1) });
    if (!line.mine) playSound('chat_message');
  }

  // A member's farewell: HTML text the server escaped, shown like chat.
  onBroadcast(e: ChannelEvent): void {
    const text = str(e.message);
    if (!text) return;
    const line: ChatLine = { key: this.store.key(), ts: Date.now(), from: str(e.member), fromName: str(e.member_name), to: null, html: text, mine: false, system: true };
    this.store.set({ chat: [...this.store.state.chat, line] });
  }

  async loadHistory(): Promise<void> {
    try {
      const r = await this.channel.request(CMD.room_messages);
      const lines = (Array.isArray(r.messages) ? r.messages : []).map((m) => this.toLine(m, false)).filter((l): l is ChatLine => !!l);
      // Whatever arrived meanwhile stays after the history.
      if (lines.length) this.store.set({ chat: [...lines, ...this.store.state.chat] });
    } catch {
      // The history is a nicety; the call goes on without it.
    }
  }

  async sendChat(text: string, recipient: string | null): Promise<void> {
    const message = textToMarkup(text);
    if (!message.length) return;
    const r = await this.channel.request(CMD.room_message, recipient ? { message, recipient } : { message });
    this.onMessage(r.message, true);
  }

  markRead(): void {
    if (this.store.state.unread) this.store.set({ unread: 0 });
  }
}
