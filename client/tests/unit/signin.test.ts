// What a refused sign-in tells the person: the full disk by name, anything else by its status.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { DISK_FULL_TEXT, signInErrorText } from '../../src/lib/http';

test('a sign-in refused for the full disk says so; other refusals name their status', () => {
  assert.equal(signInErrorText(507), DISK_FULL_TEXT);
  assert.match(signInErrorText(500), /could not sign you in \(error 500\)/);
});
