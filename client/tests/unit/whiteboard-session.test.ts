// The whiteboard page's connection against a scripted socket: silence before the sync,
// throttled sending, refusals, and what a reconnect sends.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { BoardElement } from '../../src/whiteboard/board';
import { type SessionStatus, WhiteboardSession } from '../../src/whiteboard/session';

class FakeSocket {
  static all: FakeSocket[] = [];
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: ((e?: unknown) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(t: string) {
    this.sent.push(t);
  }
  close() {}
  // The server's side.
  open() {
    this.onopen?.();
  }
  push(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
  drop() {
    this.onclose?.();
  }
}

const g = globalThis as Record<string, unknown>;
g.window = globalThis;
g.location = { protocol: 'http:', host: '127.0.0.1:8080' };
g.WebSocket = FakeSocket;

const CID = '0b8e9d36-5f0c-4c39-9a55-2f7d0d8b1c2a';
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const el = (id: string, version: number): BoardElement => ({ id, version, versionNonce: 1, type: 'rectangle' });
const sync = (e: Record<string, unknown> = {}, readonly = false) => ({ sync: { e, c: {} }, readonly });

function session(t: { after: (fn: () => void) => void }) {
  FakeSocket.all = [];
  const statuses: SessionStatus[] = [];
  const s = new WhiteboardSession({
    cid: CID,
    username: 'Ann',
    onReceived: () => {},
    onStatus: (st) => statuses.push(st),
    elementDelayMs: 5,
    stateDelayMs: 5,
    retryBaseMs: 1,
    retryMaxMs: 2,
  });
  s.start();
  t.after(() => s.stop()); // its timers would keep the run alive
  return { s, statuses, ws: () => FakeSocket.all.at(-1)! };
}

test('nothing is sent before the sync; then changes go out throttled, the latest pointer only', async (t) => {
  const { s, ws } = session(t);
  assert.equal(ws().url, `ws://127.0.0.1:8080/whiteboard/ws/${CID}?username=Ann`);
  ws().open();
  ws().push({ title: 'Room' });
  s.sceneChanged([el('a', 1)]);
  s.stateChanged({ pointer: { x: 1, y: 1 } });
  await sleep(20);
  assert.deepEqual(ws().sent, [], 'the server closes connections that talk before their board is loaded');
  ws().push(sync());
  s.sceneChanged([el('b', 1)]);
  s.sceneChanged([el('b', 2), el('c', 1)]);
  s.stateChanged({ pointer: { x: 2, y: 2 } });
  s.stateChanged({ pointer: { x: 3, y: 3 }, button: 'down' });
  await sleep(30);
  const msgs = ws().sent.map((t) => JSON.parse(t));
  const els = msgs.filter((m) => m.e);
  assert.equal(els.length, 1, `one element message, got ${ws().sent.join(' ')}`);
  assert.deepEqual(Object.keys(els[0].e).sort(), ['b', 'c'], 'read-only until the first sync says otherwise');
  assert.equal(els[0].e.b.version, 2);
  const states = msgs.filter((m) => m.s);
  assert.deepEqual(states.at(-1).s, { pointer: { x: 3, y: 3 }, button: 'down' });
  assert.ok(states.length <= 2, `pointer updates are throttled, got ${states.length}`);
});

test('connections closed before their sync are refusals: after three the page says so, a sync clears it', async (t) => {
  const { statuses, ws } = session(t);
  for (let i = 0; i < 3; i++) {
    ws().open(); // the server upgrades, then closes a connection it refuses
    ws().drop();
    await sleep(10);
  }
  assert.equal(statuses.at(-1), 'unavailable', statuses.join(' '));
  assert.equal(FakeSocket.all.length, 4, 'it keeps trying');
  ws().open();
  ws().push({ title: 'Room' });
  ws().push(sync());
  assert.equal(statuses.at(-1), 'open');
  ws().drop();
  assert.equal(statuses.at(-1), 'reconnecting', 'a drop after a sync is no refusal');
});

test('after a reconnect the board resends what the server lacks; a read-only board sends nothing', async (t) => {
  const { s, ws } = session(t);
  ws().open();
  ws().push(sync({ a: { version: 1, versionNonce: 1 } }));
  ws().drop();
  s.sceneChanged([el('a', 1), el('offline', 1)]);
  await sleep(10);
  ws().open();
  ws().push(sync({ a: { version: 1, versionNonce: 1 } }));
  await sleep(20);
  assert.deepEqual(ws().sent.map((t) => Object.keys(JSON.parse(t).e ?? {})), [['offline']]);

  ws().drop();
  await sleep(10);
  ws().open();
  ws().push(sync({}, true));
  s.sceneChanged([el('x', 1)]);
  s.stateChanged({ pointer: { x: 1, y: 1 } });
  await sleep(20);
  assert.deepEqual(ws().sent, [], 'nothing from a read-only board');
});
