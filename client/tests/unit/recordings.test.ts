// Recording-ready messages: what names a recording, and the list the lobby shows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { failedRecording, readyRecording, withReady } from '../../src/lib/recordings';

const C = '0b8e9d36-5f0c-4c39-9a55-2f7d0d8b1c2a';
const ev = (cid: unknown, name?: unknown) => ({ event: 'WRC_EVT_ROOM_RECORDING_PP', cid, name });

test('a ready message names a recording only with a well-formed cid', () => {
  const cases: [ReturnType<typeof ev>, string | null, string | null][] = [
    [ev(C, 'Weekly'), `/rec/${C}`, 'Weekly'],
    [ev(C, '<b>x</b>'), `/rec/${C}`, '<b>x</b>'],
    [ev(C), `/rec/${C}`, 'the meeting'],
    [ev(C, '  '), `/rec/${C}`, 'the meeting'],
    [ev(C, 42), `/rec/${C}`, 'the meeting'],
    [ev('../../etc/passwd-xxxxxxxxxxxxxxxxxxxxxxx', 'W'), null, null],
    [ev(`${C}/x`, 'W'), null, null],
    [ev(undefined, 'W'), null, null],
    [ev(7, 'W'), null, null],
  ];
  for (const [e, href, name] of cases) {
    const r = readyRecording(e);
    assert.equal(r?.href ?? null, href, String(e.cid));
    assert.equal(r?.name ?? null, name, String(e.cid));
  }
});

test('the list keeps one entry per recording, newest last, and only the last few', () => {
  const r = (n: number, name = `R${n}`) => ({ cid: `${C.slice(0, 35)}${n}`, name, href: `/rec/${n}` });
  let list = withReady([], r(1));
  list = withReady(list, r(2));
  list = withReady(list, r(1, 'again'));
  assert.deepEqual(list.map((x) => x.name), ['R2', 'again']);
  for (let i = 3; i <= 9; i++) list = withReady(list, r(i));
  assert.deepEqual(list.map((x) => x.name), ['R5', 'R6', 'R7', 'R8', 'R9']);
});

test('a failure message names its recording and a one-line reason', () => {
  const f = (cid: unknown, reason?: unknown) => ({ event: 'WRC_EVT_ROOM_RECORDING_FAILED', cid, name: 'Weekly', reason });
  assert.equal(failedRecording(f(C, 'No valid media to process'))?.failed, 'No valid media to process');
  assert.equal(failedRecording(f(C, 'Composition failed: x\ny'))?.failed, 'Composition failed: x');
  assert.equal(failedRecording(f(C))?.failed, 'the server gave no reason');
  assert.equal(failedRecording(f(C, 'a'.repeat(400)))?.failed?.length, 301);
  assert.equal(failedRecording(f('x', 'why')), null);
  // A failure replaces the entry of its recording in the lobby's list.
  const list = withReady([readyRecording(f(C))!], failedRecording(f(C, 'why'))!);
  assert.deepEqual(list.map((r) => r.failed), ['why']);
});
