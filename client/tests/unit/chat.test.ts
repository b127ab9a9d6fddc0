import assert from 'node:assert/strict';
import { test } from 'node:test';
import { textToMarkup } from '../../src/lib/chat';

test('typed text becomes markup with links and line breaks', () => {
  const cases: [string, unknown[]][] = [
    ['hello', ['hello']],
    ['   \n  ', []],
    ['see https://example.org/a?b=1.', ['see ', { t: 'A', a: { href: 'https://example.org/a?b=1' }, c: ['https://example.org/a?b=1'] }, '.']],
    ['(http://x.test/p)', ['(', { t: 'A', a: { href: 'http://x.test/p' }, c: ['http://x.test/p'] }, ')']],
    ['a\nb', ['a', { t: 'BR' }, 'b']],
    // Markup-looking text stays text: the server escapes it.
    ['<b>x</b> javascript:alert(1)', ['<b>x</b> javascript:alert(1)']],
    ['http://', ['http://']],
  ];
  for (const [text, want] of cases) assert.deepEqual(textToMarkup(text), want, JSON.stringify(text));
});
