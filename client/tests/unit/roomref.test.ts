// Room references from the address: the fragment first, then the query, uuids only.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { roomPath, roomRefFromLocation } from '../../src/lib/roomref';

const U = '0b8e9d36-5f0c-4c39-9a55-2f7d0d8b1c2a';
const at = (hash: string, search = '') => ({ hash, search }) as Location;

test('a room reference is read from the fragment or the query, and only when it is a uuid', () => {
  const cases: [Location, string | null][] = [
    [at(`#ref=${U}`), U],
    [at(`#ref=${U.toUpperCase()}`), U],
    [at('', `?ref=${U}`), U],
    [at('#ref=not-a-room', `?ref=${U}`), U],
    [at(`#ref=${U}x`), null],
    [at(''), null],
  ];
  for (const [loc, want] of cases) assert.equal(roomRefFromLocation(loc), want, `${loc.hash} ${loc.search}`);
  assert.equal(roomPath(U), `/#ref=${U}`);
  assert.equal(roomPath(null), '/');
});
