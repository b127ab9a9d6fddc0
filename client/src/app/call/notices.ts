// The call's notices over the stage: recording started, stopped, ready or failed, and the
// whiteboard opened. The last few are kept; a ready recording's stays until dismissed.
import type { ChannelEvent } from '../../lib/channel';
import { failedRecording, readyRecording } from '../../lib/recordings';
import { playSound } from './sounds';
import { str, type CallNotice, type CallStore } from './state';

export class Notices {
  constructor(private readonly store: CallStore) {}

  private notice(n: Omit<CallNotice, 'key'>): void {
    this.store.set({ notices: [...this.store.state.notices, { ...n, key: this.store.key() }].slice(-5) });
  }

  dismissNotice(key: string): void {
    this.store.set({ notices: this.store.state.notices.filter((n) => n.key !== key) });
  }

  onRecording(on: boolean): void {
    if (!this.store.state.room || this.store.state.room.recording === on) return;
    this.store.set({ room: { ...this.store.state.room, recording: on }, recorded: this.store.state.recorded || on });
    if (on) playSound('recording_started');
    this.notice({ text: on ? 'Recording has started.' : 'Recording has stopped.' });
  }

  onRecordingReady(e: ChannelEvent): void {
    const r = readyRecording(e);
    if (r) this.notice({ text: `The recording of ${r.name} is ready.`, link: { href: r.href, label: 'Download the recording' }, lasting: true });
  }

  onRecordingFailed(e: ChannelEvent): void {
    const r = failedRecording(e);
    if (r) this.notice({ text: `The recording of ${r.name} could not be put together: ${r.failed}.` });
  }

  onWhiteboardInit(e: ChannelEvent): void {
    const href = this.store.state.room?.whiteboard;
    this.notice({ text: `${str(e.name) || 'Somebody'} opened the whiteboard.`, link: href ? { href, label: 'Open whiteboard' } : undefined });
  }
}
