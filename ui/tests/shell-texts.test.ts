// Dictionaries, language choice, placeholders and formatting.
import { afterEach, describe, expect, it } from 'vitest';
import { formatBytes, formatDuration } from '../lib/format';
import {
  dictionaryKeys,
  DICTIONARIES,
  fillPlaceholders,
  i18n,
  normalizeLanguage,
  startLanguage,
  t,
  translateMessage,
} from '../lib/i18n';

afterEach(async () => {
  await i18n.changeLanguage('en-US');
});

describe('dictionaries', () => {
  it('hold the same keys in both languages', () => {
    expect(dictionaryKeys(DICTIONARIES['zh-CN']).sort()).toEqual(dictionaryKeys(DICTIONARIES['en-US']).sort());
  });

  it('map every Chinese source text of uiMessages to itself', () => {
    for (const [key, value] of Object.entries(DICTIONARIES['zh-CN'].uiMessages)) expect(value).toBe(key);
  });
});

describe('language', () => {
  it.each([
    ['en', 'en-US'],
    ['EN_gb', 'en-US'],
    ['en-AU', 'en-US'],
    ['zh_TW', 'zh-CN'],
    ['ZH', 'zh-CN'],
    ['zh-Hant-HK', 'zh-CN'],
    ['fr', null],
    ['english', null],
    ['zhx', null],
    ['', null],
    [null, null],
  ])('normalises %s to %s', (input, expected) => {
    expect(normalizeLanguage(input)).toBe(expected);
  });

  it('starts from the stored choice, else the library key, else English', () => {
    const store = (values: Record<string, string>) => ({ getItem: (k: string) => values[k] ?? null });
    expect(startLanguage(store({ language: 'zh_TW', i18nextLng: 'en' }))).toBe('zh-CN');
    expect(startLanguage(store({ language: 'fr', i18nextLng: 'zh' }))).toBe('zh-CN');
    expect(startLanguage(store({ language: 'fr' }))).toBe('en-US');
    expect(startLanguage(store({}))).toBe('en-US');
    expect(
      startLanguage({
        getItem: () => {
          throw new Error('denied');
        },
      }),
    ).toBe('en-US');
  });
});

describe('texts', () => {
  it('t fills placeholders without escaping and falls back to English', async () => {
    expect(t('layout.compatApiFailed', { method: 'getLogs', error: '<b>&</b>' })).toBe(
      'Brask API getLogs failed: <b>&</b>',
    );
    await i18n.changeLanguage('zh-CN');
    expect(t('nav.dashboard')).toBe('仪表盘');
    expect(t('layout.tray.actionFailed', { action: '停止核心', error: 'x' })).toBe('停止核心失败: x');
  });

  it('translateMessage looks the Chinese source text up directly', async () => {
    expect(translateMessage('API请求失败: {{p0}} {{p1}}', { p0: 500, p1: 'x' })).toBe('API request failed: 500 x');
    expect(translateMessage('{{p0}}秒', { p0: 5 })).toBe('5s');
    expect(translateMessage('未收录的: {{p0}} {{name}}', { p0: 'a' })).toBe('未收录的: a {{name}}');
    expect(translateMessage('{{p0}}秒', { p0: null })).toBe('s');
    await i18n.changeLanguage('zh-CN');
    expect(translateMessage('{{p0}}秒', { p0: 5 })).toBe('5秒');
    expect(translateMessage('已连接')).toBe('已连接');
  });

  it('fills only the names it is given', () => {
    expect(fillPlaceholders('{{a}}-{{b}}-{{c}}', { a: 1, b: undefined })).toBe('1--{{c}}');
  });
});

describe('formatting', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [1073741824 * 1.234, '1.23 GB'],
  ])('formatBytes(%s) is %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it('formatDuration picks the largest unit pair', () => {
    expect(formatDuration(999)).toBe('Just now');
    expect(formatDuration(86_400_000 + 3_600_000 + 60_000 + 1000)).toBe('1d 1h');
    expect(formatDuration(3_600_000 * 2 + 60_000 * 5)).toBe('2h 5m');
    expect(formatDuration(61_000)).toBe('1m 1s');
    expect(formatDuration(5_400)).toBe('5s');
  });
});
