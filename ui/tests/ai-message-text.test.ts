// Which texts may be laid out with collapsible spaces: only those that collapsing leaves
// as they are (the window test compares both layouts of such texts in the real view).
import { describe, expect, it } from 'vitest';
import { whiteSpaceClass } from '../lib/ai/message-text';

describe('white space of a message', () => {
  it.each([
    ['', 'whitespace-pre-line'],
    ['流式测试000001abcdefghij流式测试000002abcdefghij', 'whitespace-pre-line'],
    ['One sentence. Another one, with single spaces.', 'whitespace-pre-line'],
    ['Para one.\n\nPara two:\n1. first\n2. second\n', 'whitespace-pre-line'],
    ['\nstarts and ends with line breaks\n', 'whitespace-pre-line'],
    ['two  spaces', 'whitespace-pre-wrap'],
    [' leading space', 'whitespace-pre-wrap'],
    ['trailing space ', 'whitespace-pre-wrap'],
    ['space before\n a break', 'whitespace-pre-wrap'],
    ['space after \na break', 'whitespace-pre-wrap'],
    ['code:\n    indented', 'whitespace-pre-wrap'],
    ['a\tb', 'whitespace-pre-wrap'],
    ['a\r\nb', 'whitespace-pre-wrap'],
    ['a\fb', 'whitespace-pre-wrap'],
  ])('%j is laid out with %s', (text, expected) => {
    expect(whiteSpaceClass(text)).toBe(expected);
  });
});
