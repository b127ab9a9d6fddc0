// Chat text both ways. Outgoing text becomes the server's markup tree (strings, and elements
// {"t", "a", "c"}): web addresses become links, line breaks BR, everything else stays text.
// Incoming messages are HTML the server rendered from such trees; they are sanitised once
// more here before they reach the page.
import DOMPurify from 'dompurify';

export type Markup = string | { t: string; a?: Record<string, string>; c?: Markup[] };

const URL_RE = /\bhttps?:\/\/[^\s<>"']+/gi;
// Punctuation that closes a sentence rather than the address.
const TRAILING = /[.,;:!?)\]}]+$/;

function linkify(line: string, out: Markup[]): void {
  let last = 0;
  for (const m of line.matchAll(URL_RE)) {
    let url = m[0];
    const tail = TRAILING.exec(url);
    if (tail) url = url.slice(0, -tail[0].length);
    if (!url.replace(/^https?:\/\//i, '')) continue;
    const at = m.index ?? 0;
    if (at > last) out.push(line.slice(last, at));
    out.push({ t: 'A', a: { href: url }, c: [url] });
    last = at + url.length;
  }
  if (last < line.length) out.push(line.slice(last));
}

// The markup of a typed message; empty when there is nothing but blanks.
export function textToMarkup(text: string): Markup[] {
  const lines = text.replace(/\r\n?/g, '\n').trim().split('\n');
  const out: Markup[] = [];
  if (!lines.join('').trim()) return out;
  lines.forEach((line, i) => {
    if (i > 0) out.push({ t: 'BR' });
    linkify(line, out);
  });
  return out;
}

const ALLOWED_TAGS = ['a', 'b', 'i', 'em', 'strong', 'u', 's', 'code', 'pre', 'br', 'p', 'ul', 'ol', 'li', 'blockquote', 'span'];

// The server's message HTML as a fragment safe to insert: only plain formatting and links,
// links open in a new tab without access to this page.
export function sanitizeChatHtml(html: string): DocumentFragment {
  const frag = DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: ['href'],
    ALLOWED_URI_REGEXP: /^https?:\/\//i,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
  for (const a of frag.querySelectorAll('a')) {
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
  }
  return frag;
}
