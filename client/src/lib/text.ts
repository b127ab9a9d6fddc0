// Small text helpers shared by the pages.

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function isUuid(s: string | null | undefined): s is string {
  return !!s && UUID.test(s);
}

// Length in UTF-8 bytes: the server's limits count bytes, not characters.
export function utf8Length(s: string): number {
  return new TextEncoder().encode(s).length;
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

export function formatTime(ms: number | undefined): string {
  return typeof ms === 'number' && ms > 0 ? dateFormat.format(new Date(ms)) : '';
}

const graphemes = typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

// The first character as a person sees it (a whole emoji, a letter with its accents), upper-cased.
export function initialOf(name: string): string {
  const t = name.trim();
  if (!t) return '?';
  const first = graphemes ? (graphemes.segment(t)[Symbol.iterator]().next().value?.segment ?? t) : Array.from(t)[0];
  return first.toUpperCase();
}
