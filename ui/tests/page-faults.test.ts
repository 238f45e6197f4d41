// What the pages show for failures, odd payloads and odd stamps: one friendly text per
// page for a core that cannot be reached, notices only for payloads of the right shape,
// dates for date-only stamps.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setNoticeLayerMounted } from '../lib/notice';
import { noticeForStartFailed, startFailureShownByPage } from '../lib/shell-events';
import { DICTIONARIES, i18n, t, translateMessage } from '../lib/i18n';
import { friendlyError } from '../lib/friendly-error';
import { friendlyError as connectionsText } from '../routes/connections/logic';
import { friendlyResourceError } from '../routes/external-resources/logic';
import { friendlyRuleError } from '../routes/match-rules/logic';
import { friendlyError as nodesText } from '../routes/nodes/loading';
import { friendlyProviderError } from '../routes/providers/logic';
import { age } from '../routes/overrides/logic';
import { readPort } from '../routes/converter/logic';
import { emojiMarkup, emojiTextOnFailure } from '../routes/nodes/view';

afterEach(async () => {
  await i18n.changeLanguage('en-US');
});

// What the controller client throws with the core stopped.
const SOCKET_GONE = 'API request failed: Unknown status failed to connect unix socket /tmp/quorvi/mihomo.sock: No such file or directory';

describe('friendly failure texts', () => {
  const pages: Array<[string, (error: unknown) => string, string]> = [
    ['proxy groups', (e) => nodesText(e), 'nodes.serviceUnavailable'],
    ['providers', (e) => friendlyProviderError(e, t), 'providers.serviceUnavailable'],
    ['rules', (e) => friendlyRuleError(e, t), 'matchRules.serviceUnavailable'],
    ['resources', (e) => friendlyResourceError(e, t), 'externalResources.serviceUnavailable'],
    ['connections', (e) => connectionsText(e, t, 'f'), 'connections.mihomoNotRunning'],
  ];

  it.each(pages)('%s: a stopped core reads as a sentence in both languages', async (_page, text, key) => {
    for (const language of ['en-US', 'zh-CN']) {
      await i18n.changeLanguage(language);
      for (const error of [new Error(SOCKET_GONE), SOCKET_GONE, { success: false, error: SOCKET_GONE }, new Error('Failed to fetch')]) {
        const shown = text(error);
        expect(shown).toBe(t(key));
        expect(shown).not.toMatch(/socket|API request/);
      }
    }
  });

  it.each(pages)('%s: a missing bridge and a plain failure keep their meaning', (_page, text) => {
    expect(text(new Error('getX is not implemented in the Brask runtime yet'))).toMatch(/unavailable/i);
    expect(text(new Error('API request failed: 500 boom'))).toBe('API request failed: 500 boom');
  });

  it('falls back for a failure without text and keeps a plain value', () => {
    const texts = { apiUnavailable: 'A', serviceUnavailable: 'S', fallback: 'F' };
    expect(friendlyError(null, texts)).toBe('F');
    expect(friendlyError({}, texts)).toBe('F');
    expect(friendlyError(42, texts)).toBe('42');
    expect(friendlyError({ text: ' x ' }, texts)).toBe('x');
    expect(friendlyError(new Error('timed out'), texts)).toBe('timed out');
  });
});

describe('stamps and names', () => {
  it('shows a date-only stamp as its date and a full stamp as a relative time', () => {
    const noon = new Date(2026, 11, 19, 12, 1).getTime();
    expect(age('2026-12-19', noon, 'en-US')).toEqual({ text: new Date(2026, 11, 19).toLocaleDateString('en-US') });
    expect(age('2026-12-19', noon, 'zh-CN')).toEqual({ text: '2026/12/19' });
    expect(age(new Date(noon - 60_000).toISOString(), noon)).toEqual({ key: 'overrides.minutesAgo', values: { minutes: 1 } });
    expect(age(noon - 3 * 3_600_000, noon)).toEqual({ key: 'overrides.hoursAgo', values: { hours: 3 } });
    expect(age('', noon)).toEqual({ key: 'overrides.unknown' });
  });

  it('shows the emoji text where its image cannot load', () => {
    const host = document.createElement('span');
    host.innerHTML = emojiMarkup('🇯🇵 JP-02', 'http://127.0.0.1:9/');
    document.body.appendChild(host);
    const release = emojiTextOnFailure(host);
    const img = host.querySelector('img.emoji')!;
    expect(img).not.toBeNull();
    img.dispatchEvent(new Event('error'));
    expect(host.querySelector('img')).toBeNull();
    expect(host.textContent).toBe('🇯🇵 JP-02');
    release();
    host.remove();
  });
});

describe('texts', () => {
  // Every English text is English; the one exception is the name of the Chinese language.
  it('no English text is Chinese', () => {
    const chinese: string[] = [];
    const walk = (tree: object, path: string) => {
      for (const [name, value] of Object.entries(tree)) {
        const key = path ? `${path}.${name}` : name;
        if (typeof value === 'string') {
          if (/[\u4e00-\u9fff]/.test(value) && key !== 'settings.simplifiedChinese') chinese.push(`${key} = ${value}`);
        } else if (value && typeof value === 'object') walk(value, key);
      }
    };
    walk(DICTIONARIES['en-US'], '');
    expect(chinese).toEqual([]);
  });

  it('counts, headings and labels read in the interface language', async () => {
    expect(t('subscriptions.totalConfigs', { count: 1 })).toBe('1 configuration');
    expect(t('subscriptions.totalConfigs', { count: 3 })).toBe('3 configurations');
    expect(translateMessage('Mihomo 默认模板')).toBe('Mihomo default template');
    expect(translateMessage('最小化')).toBe('Minimize');
    await i18n.changeLanguage('zh-CN');
    expect(t('providers.title')).toBe('提供者');
    expect(t('subscriptions.totalConfigs', { count: 1 })).toBe('共 1 个配置');
    for (const label of ['最小化', '最大化', '还原', '关闭', '菜单', '通知', '复制', '发送', '停止']) {
      expect(translateMessage(label)).toBe(label);
    }
  });
});

describe('converter port', () => {
  it.each([
    ['59998', 59998],
    [' 1024 ', 1024],
    ['65535', 65535],
    ['70000', null],
    ['1023', null],
    ['0', null],
    ['12ab', null],
    ['', 59999],
    ['abc', 59999],
  ])('the field %j reads as %s', (text, port) => {
    expect(readPort(text)).toBe(port);
  });
});

describe('start failures', () => {
  it('are shown by the shell only when they say something and no page shows them itself', () => {
    const shown: string[] = [];
    const record = (e: Event) => shown.push((e as CustomEvent).detail.message);
    setNoticeLayerMounted(true);
    window.addEventListener('quorvi:toast', record);
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    noticeForStartFailed({});
    noticeForStartFailed({ error: '  ' });
    noticeForStartFailed('died');
    noticeForStartFailed({ error: 'Core: died' }, 1000);
    startFailureShownByPage(5000, 1000);
    noticeForStartFailed({ error: 'Core: died again' }, 2000);
    startFailureShownByPage(0);
    noticeForStartFailed({ error: 'Core: died later' }, 3000);
    quiet.mockRestore();
    window.removeEventListener('quorvi:toast', record);
    setNoticeLayerMounted(false);
    expect(shown).toEqual(['Core: died', 'Core: died later']);
  });
});
