// Local times and dates read exactly as the browser's own toLocale* methods with the same
// options, in every language the pages use and for an invalid date.
import { describe, expect, it } from 'vitest';
import { localDate, localHoursMinutes } from '../lib/format';

const MOMENTS = [0, Date.UTC(2026, 11, 19, 17, 5, 9), Date.UTC(1999, 0, 1, 23, 59, 59), NaN];

describe('local dates and times', () => {
  it.each(['zh-CN', 'en', 'en-US', 'ru', 'fa', 'ja'])('%s', (language) => {
    for (const ms of [...MOMENTS, ...MOMENTS]) {
      expect(localHoursMinutes(ms, language)).toBe(
        new Date(ms).toLocaleTimeString(language, { hour: '2-digit', minute: '2-digit' }),
      );
      expect(localDate(ms, language)).toBe(new Date(ms).toLocaleDateString(language));
    }
  });

  it('a language that is no language fails as the methods do', () => {
    expect(() => localHoursMinutes(0, 'not a language!')).toThrow(RangeError);
    expect(() => localDate(0, 'not a language!')).toThrow(RangeError);
  });
});
