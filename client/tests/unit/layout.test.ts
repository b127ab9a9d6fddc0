// The stage's grid, initials of names, and room links that name no room.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { gridFor } from '../../src/app/call/layout';
import { layerFor, layerWidths } from '../../src/app/call/views';
import { badRoomRef } from '../../src/lib/roomref';
import { initialOf } from '../../src/lib/text';

test('the grid makes the largest tiles of the kept aspect that fit the stage', () => {
  const cases: [number, number, number, number][] = [
    // tiles, stage width, stage height, columns
    [1, 1000, 500, 1],
    [2, 1000, 500, 2],
    [3, 868, 560, 2],
    [6, 1280, 600, 3],
    [6, 370, 700, 1],
    [6, 370, 500, 2],
    [2, 370, 700, 1],
  ];
  for (const [n, w, h, cols] of cases) {
    const g = gridFor(n, w, h, 10);
    assert.equal(g.cols, cols, `${n} tiles in ${w}x${h}`);
    const rows = Math.ceil(n / g.cols);
    assert.ok(g.tileWidth * g.cols + 10 * (g.cols - 1) <= w, 'fits the width');
    assert.ok((g.tileWidth / (16 / 9)) * rows + 10 * (rows - 1) <= h + 1, 'fits the height');
  }
  assert.equal(gridFor(0, 100, 100).cols, 1);
});

test('a tile asks for the smallest layer at least as wide as it is, else the widest', () => {
  const widths = layerWidths(3, 1280);
  assert.deepEqual(widths, [320, 640, 1280]);
  const cases: [number, number][] = [
    // tile width in device pixels, layer
    [1, 0],
    [229, 0],
    [320, 0],
    [321, 1],
    [496, 1],
    [992, 2],
    [3840, 2],
  ];
  for (const [w, layer] of cases) assert.equal(layerFor(w, widths), layer, `a tile ${w} px wide`);
  // A stream of two layers: the widest two.
  assert.equal(layerFor(500, layerWidths(2, 1280)), 0);
  assert.equal(layerFor(700, layerWidths(2, 1280)), 1);
});

test('an initial is the first grapheme, whole', () => {
  assert.equal(initialOf('🦊 Fox'), '🦊');
  assert.equal(initialOf('  ana'), 'A');
  assert.equal(initialOf('👩🏽‍💻 Dev'), '👩🏽‍💻');
  assert.equal(initialOf('e\u0301mile'), 'E\u0301');
  assert.equal(initialOf(' '), '?');
});

test('a room reference that names no room is told apart from no reference', () => {
  const at = (hash: string, search = '') => ({ hash, search }) as Location;
  assert.equal(badRoomRef(at('#ref=abc')), true);
  assert.equal(badRoomRef(at('#ref=')), true);
  assert.equal(badRoomRef(at('', '?ref=0b8e9d36')), true);
  assert.equal(badRoomRef(at('#ref=0b8e9d36-5f0c-4c39-9a55-2f7d0d8b1c2a')), false);
  assert.equal(badRoomRef(at('')), false);
});
