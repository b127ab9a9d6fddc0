// Gauge samples into chart columns: step values, the window's start, bad samples.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { GaugeSample } from '../../src/admin/api';
import { latest, toColumns } from '../../src/admin/gauges';

test('each gauge holds its value until its next sample', () => {
  const s: GaugeSample[] = [
    [200, 1, 7],
    [100, 1, 5],
    [150, 2, 3],
  ];
  assert.deepEqual(toColumns(s, 0), [
    [100, 150, 200],
    [5, 5, 7],
    [null, 3, 3],
    [null, null, null],
    [null, null, null],
  ]);
});

test('samples before the window give the value at its start', () => {
  const s: GaugeSample[] = [
    [90, 1, 1],
    [100, 1, 5],
    [150, 2, 3],
    [200, 1, 7],
  ];
  const cols = toColumns(s, 160);
  assert.deepEqual(cols[0], [160, 200]);
  assert.deepEqual(cols[1], [5, 7]);
  assert.deepEqual(cols[2], [3, 3]);
});

test('malformed samples are left out and the newest value of each gauge wins', () => {
  const s = [[100, 1, 2], [120, 1], 'x', [130, 4, Number.NaN], [110, 8, 4], [105, 1, 9]] as unknown as GaugeSample[];
  assert.deepEqual(toColumns(s, 0)[0], [100, 105, 110]);
  assert.deepEqual([...latest(s)], [
    [1, 9],
    [8, 4],
  ]);
  assert.deepEqual(toColumns([], 0), [[], [], [], [], []]);
});
