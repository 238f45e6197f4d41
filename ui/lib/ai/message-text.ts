// How a message's text is laid out. Messages keep their line breaks and spaces as typed
// (pre-wrap). WebKit lays out preserved spaces several times slower than collapsible ones
// (a 40,000-character answer took over 100 ms against about 15 ms), so a text whose
// spaces would look the same collapsed is laid out with pre-line instead: it keeps every
// line break and draws the same lines.

// Collapsing changes a text only where a space is not a single one between two other
// characters of a line, or where it holds a tab, carriage return or form feed.
const CHANGED_BY_COLLAPSING = /[\t\r\f]| {2}|^ | $| \n|\n /;

export function whiteSpaceClass(text: string): 'whitespace-pre-line' | 'whitespace-pre-wrap' {
  return CHANGED_BY_COLLAPSING.test(text) ? 'whitespace-pre-wrap' : 'whitespace-pre-line';
}
