import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import { test } from 'node:test';
import { WebRtc } from '../../src/app/call/webrtc';
import { CallStore, type CallState } from '../../src/app/call/state';

// The call's timers run on window.
(globalThis as unknown as { window: unknown }).window = globalThis;

// A receive transport whose consumes settle at once, or never (as one still queued when its
// transport closes).
class FakeRecv {
  closed = false;
  observer = new EventEmitter();
  consumed: string[] = [];
  connectionState = 'new';
  constructor(
    readonly id: string,
    readonly hang = false,
  ) {}
  on(): void {}
  consume(o: { id: string; producerId: string }): Promise<unknown> {
    this.consumed.push(o.id);
    if (this.hang) return new Promise(() => {});
    return Promise.resolve({ id: o.id, producerId: o.producerId, track: {}, on() {}, close() {} });
  }
  close(): void {
    this.closed = true;
    this.observer.emit('close');
  }
}

const settle = () => new Promise((res) => setTimeout(res, 20));
const announce = (id: string, transportId: string, producerId: string) =>
  ({ cmd: 'consumer', id, transportId, producerId, memberId: 'm', kind: 2, rtpParameters: {} }) as never;

function call(request: (cmd: string) => Promise<unknown> = () => Promise.resolve({})) {
  const store = new CallStore({ remotes: [] } as unknown as CallState);
  const rtc = new WebRtc({ state: 'open', request } as never, store);
  return { store, rtc, priv: rtc as unknown as Record<string, unknown> };
}

const shown = (store: CallStore) => store.state.remotes.map((r) => r.consumerId);

test('a consume cut off by its transport closing holds up no announcement after it', async () => {
  const { store, rtc, priv } = call();
  const old = new FakeRecv('T1', true);
  priv.recv = old;
  rtc.onConsumer(announce('c1', 'T1', 'p1'));
  await settle();
  old.close();
  const next = new FakeRecv('T2');
  priv.recv = next;
  rtc.onConsumer(announce('c2', 'T2', 'p1'));
  await settle();
  assert.deepEqual(next.consumed, ['c2']);
  assert.deepEqual(shown(store), ['c2']);
});

test('only announcements of the current receive transport are consumed, those of a new one once its reply came', async () => {
  let reply!: (r: unknown) => void;
  const { store, rtc, priv } = call((cmd) =>
    cmd === 'transports_init' ? new Promise((res) => (reply = res)) : Promise.resolve({}),
  );
  const made: FakeRecv[] = [];
  priv.device = { createRecvTransport: (o: { id: string }) => (made.push(new FakeRecv(o.id)), made[made.length - 1]) };
  const old = new FakeRecv('T1');
  priv.recv = old;
  (priv.replaceTransport as (t: unknown) => void).call(rtc, old);
  await settle();
  // The new transport's consumer is announced before the reply that names the transport.
  rtc.onConsumer(announce('c-new', 'T2', 'p1'));
  await settle();
  assert.deepEqual(old.consumed, []);
  reply({ recvTransport: { id: 'T2' } });
  await settle();
  // A late one of the old transport: it goes with it.
  rtc.onConsumer(announce('c-old', 'T1', 'p1'));
  await settle();
  assert.equal(made.length, 1);
  assert.deepEqual(made[0].consumed, ['c-new']);
  assert.deepEqual(old.consumed, []);
  assert.deepEqual(shown(store), ['c-new']);
});
