// The whiteboard page's board copy: the element merge rule it shares with the server, relays,
// syncs after a reconnect, refused elements, collaborators, and the wire helpers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { backoff, Board, type BoardElement, cidFromHash, elementMessages, mergePatch, socketUrl, wins } from '../../src/whiteboard/board';

const el = (id: string, version?: number, versionNonce?: number, extra: Record<string, unknown> = {}): BoardElement => ({
  id,
  ...(version === undefined ? {} : { version }),
  ...(versionNonce === undefined ? {} : { versionNonce }),
  ...extra,
});

test('an element replaces the stored one only when it is newer, as the server decides', () => {
  const cases: [BoardElement | undefined, BoardElement, boolean, string][] = [
    [undefined, el('a'), true, 'nothing stored: even without versions'],
    [el('a', 5, 10), el('a', 6, 1), true, 'higher version'],
    [el('a', 5, 10), el('a', 5, 11), true, 'same version, greater nonce'],
    [el('a', 5, 10), el('a', 5, 10), false, 'the same element'],
    [el('a', 5, 10), el('a', 5, 9), false, 'same version, smaller nonce'],
    [el('a', 5, 10), el('a', 4, 99), false, 'lower version'],
    [el('a', 5, -3), el('a', 5, -2), true, 'negative nonces compare as signed'],
    [el('a'), el('a', 9, 9), false, 'stored without versions'],
    [el('a', 5, 10), el('a', 6), false, 'incoming without a nonce'],
    [el('a', 5, 10), el('a', 6.5, 1), false, 'not an integer'],
    [el('a', 5, 10), { id: 'a', version: '6', versionNonce: 1 } as unknown as BoardElement, false, 'a string'],
  ];
  for (const [stored, incoming, want, what] of cases) assert.equal(wins(stored, incoming), want, what);
});

test('merge patches merge objects, drop nulls and replace the rest', () => {
  assert.deepEqual(mergePatch({ a: 1, b: { c: 2, d: 3 }, e: [1] }, { b: { c: null, x: 1 }, e: [2], f: 'n' }), {
    a: 1,
    b: { d: 3, x: 1 },
    e: [2],
    f: 'n',
  });
  assert.equal(mergePatch({ a: 1 }, 'text'), 'text');
});

test('relayed elements apply only when newer, merged into what the board holds', () => {
  const b = new Board();
  b.receive({ sync: { e: { r1: { version: 3, versionNonce: 5, x: 1, strokeColor: 'red' } }, c: {} }, readonly: false });
  const older = b.receive({ e: { r1: { version: 2, versionNonce: 50, x: 9 } }, c: {} });
  assert.deepEqual(older.changed, []);
  assert.equal(b.elements.get('r1')!.x, 1);
  const newer = b.receive({ e: { r1: { version: 4, versionNonce: 1, x: 2 }, n1: { x: 7 } } });
  assert.deepEqual(newer.changed.sort(), ['n1', 'r1']);
  assert.deepEqual(b.elements.get('r1'), { id: 'r1', version: 4, versionNonce: 1, x: 2, strokeColor: 'red' });
  assert.equal(b.elements.get('n1')!.id, 'n1', 'the key names the element: the server strips "id"');
});

test('local changes are sent once per version, even when the editor changes its elements in place', () => {
  const b = new Board();
  b.receive({ sync: { e: { a: { version: 2, versionNonce: 1 } }, c: {} }, readonly: false });
  const drawn = el('r', 1, 7, { x: 0 });
  assert.deepEqual(b.local([drawn, el('a', 2, 1)]).map((e) => e.id), ['r'], 'an unchanged element is not sent');
  assert.deepEqual(b.local([drawn]), [], 'nor is the same version twice');
  drawn.version = 2; // the editor bumps the version of the object it already handed over
  drawn.x = 10;
  const sent = b.local([drawn]);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].x, 10);
  assert.notEqual(sent[0], drawn, 'the board keeps a copy');
});

test('a sync after a reconnect takes newer server elements and resends what the server lacks', () => {
  const b = new Board();
  b.receive({ sync: { e: {}, c: {} }, readonly: false });
  b.local([el('mine', 3, 1), el('both', 2, 2), el('offline', 1, 1)]);
  const r = b.receive({
    sync: { e: { mine: { version: 1, versionNonce: 1 }, both: { version: 5, versionNonce: 0, x: 1 }, theirs: { version: 1, versionNonce: 1 } }, c: {} },
    readonly: false,
  });
  assert.deepEqual(r.changed.sort(), ['both', 'theirs']);
  assert.deepEqual(r.resend.map((e) => e.id).sort(), ['mine', 'offline']);
  assert.equal(b.elements.get('both')!.x, 1);
});

test('refused elements are taken from the server unless ours has moved past them', () => {
  const b = new Board();
  b.receive({ sync: { e: {}, c: {} }, readonly: false });
  b.local([el('a', 2, 1, { x: 'ours' }), el('b', 9, 1, { x: 'ours' })]);
  const r = b.receive({ pong: true, e: { a: { version: 4, versionNonce: 1, x: 'kept' }, b: { version: 4, versionNonce: 1, x: 'kept' } } });
  assert.deepEqual(r.changed, ['a']);
  assert.equal(b.elements.get('a')!.x, 'kept');
  assert.equal(b.elements.get('b')!.x, 'ours', 'a later edit of ours is on its way and decides');
});

test('collaborators join, change, leave, and a sync replaces them all', () => {
  const b = new Board();
  b.receive({ sync: { e: {}, c: { '1': { username: 'Ann' } } }, readonly: false });
  b.receive({ c: { '2': { username: 'Ben' } } });
  b.receive({ e: {}, c: { '2': { pointer: { x: 1, y: 2 }, button: 'down' } } });
  assert.deepEqual(b.collaborators.get('2'), { username: 'Ben', pointer: { x: 1, y: 2 }, button: 'down' });
  b.receive({ c: { '1': { isDeleted: true } } });
  assert.deepEqual([...b.collaborators.keys()], ['2']);
  b.receive({ sync: { e: {}, c: { '3': {} } }, readonly: false });
  assert.deepEqual([...b.collaborators.keys()], ['3']);
});

test('a read-only board sends nothing and keeps no drawings of its own', () => {
  const b = new Board();
  assert.deepEqual(b.local([el('x', 1, 1)]), [], 'read-only until the server says otherwise');
  const r = b.receive({ sync: { e: { a: { version: 1, versionNonce: 1 } }, c: {} }, readonly: true });
  assert.equal(r.readonly, true);
  assert.deepEqual(b.local([el('a', 2, 1), el('y', 1, 1)]), []);
  assert.deepEqual(r.resend, []);
});

test('the scene keeps the editor objects it did not change and adds new ones last', () => {
  const b = new Board();
  b.receive({ sync: { e: {}, c: {} }, readonly: false });
  const keep = el('k', 1, 1);
  const old = el('c', 1, 1);
  const r = b.receive({ e: { c: { version: 2, versionNonce: 1 }, n: { version: 1, versionNonce: 1 } } });
  const scene = b.scene([keep, old], r.changed);
  assert.equal(scene[0], keep);
  assert.equal(scene[1].version, 2);
  assert.notEqual(scene[1], b.elements.get('c'), 'the editor gets a copy it may change in place');
  assert.deepEqual(scene.map((e) => e.id), ['k', 'c', 'n']);
});

test('element messages stay under the frame limit and carry every element once', () => {
  const els = Array.from({ length: 40 }, (_, i) => el(`e${i}`, 1, i, { pad: 'x'.repeat(100) }));
  const msgs = elementMessages(els, 1000);
  assert.ok(msgs.length > 1);
  const ids: string[] = [];
  for (const m of msgs) {
    assert.ok(m.length <= 1000, `${m.length} bytes`);
    ids.push(...Object.keys(JSON.parse(m).e));
  }
  assert.deepEqual(ids, els.map((e) => e.id));
  assert.equal(elementMessages([el('big', 1, 1, { pad: 'y'.repeat(5000) })], 1000).length, 1, 'too large alone: sent alone');
  assert.deepEqual(elementMessages([], 1000), []);
});

test('the board address comes from the fragment; names are encoded into the query', () => {
  const cid = '0b8e9d36-5f0c-4c39-9a55-2f7d0d8b1c2a';
  const cases: [string, string | null][] = [
    [`#${cid}`, cid],
    [`#${cid.toUpperCase()}`, cid],
    [cid, cid],
    [`#${cid}x`, null],
    ['#../ws', null],
    ['', null],
  ];
  for (const [hash, want] of cases) assert.equal(cidFromHash(hash), want, hash);
  assert.equal(socketUrl({ protocol: 'https:', host: 'h:8443' }, cid, 'Ann & Ben?#'), `wss://h:8443/whiteboard/ws/${cid}?username=Ann%20%26%20Ben%3F%23`);
  assert.equal(socketUrl({ protocol: 'http:', host: '127.0.0.1:1' }, cid, null), `ws://127.0.0.1:1/whiteboard/ws/${cid}`);
});

test('reconnect pauses grow to a cap, less some jitter', () => {
  assert.deepEqual([0, 1, 2, 10, 60].map((n) => backoff(n, 500, 15000, () => 0)), [500, 1000, 2000, 15000, 15000]);
  assert.equal(backoff(3, 500, 15000, () => 1), 2800);
});
