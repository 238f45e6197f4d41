// The reachability test: panel runs, badges, the report, and the headline store.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { i18n } from '../lib/i18n';
import {
  ALL_GROUPS,
  badgeOf,
  getMediaTestState,
  importMediaTestResults,
  initialResults,
  MEDIA_SERVICE_GROUPS,
  MEDIA_SERVICES,
  reportFileName,
  reportHtml,
  resetMediaTest,
  resetMediaTestStoreForTests,
  runMediaTest,
  runPanel,
  servicesOf,
  UNAVAILABLE_MESSAGE,
  type MediaServiceResult,
} from '../lib/media-test';

afterEach(async () => {
  await i18n.changeLanguage('en-US');
  delete (window as any).vindrellAPI;
});

const ok = (extra: Record<string, unknown> = {}) => ({ available: true, fullSupport: true, message: '', ...extra });

function panelDeps(test: ((name: string, address: string) => Promise<unknown>) | null) {
  const toasts: [string, string][] = [];
  const sleeps: number[] = [];
  const progress: number[] = [];
  return {
    toasts,
    sleeps,
    progress,
    deps: {
      test,
      node: 'JP-1',
      sleep: async (ms: number) => {
        sleeps.push(ms);
      },
      toast: (type: string, message: string) => toasts.push([type, message]),
      update: (_: MediaServiceResult[], value: number) => progress.push(value),
    },
  };
}

describe('service list', () => {
  it('has thirty services in eight groups, each group non-empty', () => {
    expect(MEDIA_SERVICES).toHaveLength(30);
    expect(new Set(MEDIA_SERVICES.map((s) => s.name)).size).toBe(30);
    for (const group of MEDIA_SERVICE_GROUPS) expect(servicesOf(group).length).toBeGreaterThan(0);
    expect(MEDIA_SERVICE_GROUPS.reduce((n, g) => n + servicesOf(g).length, 0)).toBe(30);
    expect(servicesOf('日本')).toEqual(['U-NEXT', 'WOWOW', 'AbemaTV', 'Niconico']);
  });

  it('takes check addresses from the shell table, the two Bilibili rows sharing one', () => {
    (window as any).__BRASK__ = { invoke: async () => null, endpoints: { mediaCheckUnext: 'https://127.0.0.1:9/unext' } };
    try {
      const results = initialResults();
      expect(results.find((r) => r.name === 'U-NEXT')!.checkUrl).toBe('https://127.0.0.1:9/unext');
      expect(results.find((r) => r.name === 'Netflix')!.checkUrl).toMatch(/\/title\/80018499$/);
      const [hk, tw] = results.filter((r) => r.name.startsWith('Bilibili'));
      expect(hk.checkUrl).toBe(tw.checkUrl);
    } finally {
      delete (window as any).__BRASK__;
    }
  });
});

describe('panel run', () => {
  it('tests only the filtered group, in order, 300 ms apart, and allows no report', async () => {
    const calls: string[] = [];
    const { deps, toasts, sleeps } = panelDeps(async (name, address) => {
      calls.push(`${name} ${address}`);
      return name === 'WOWOW' ? ok({ available: false, fullSupport: false }) : ok({ region: 'JP' });
    });
    const outcome = await runPanel(initialResults(), '日本', deps);
    expect(calls.map((c) => c.split(' ')[0])).toEqual(['U-NEXT', 'WOWOW', 'AbemaTV', 'Niconico']);
    expect(sleeps).toEqual([300, 300, 300, 300]);
    expect(outcome.reportAllowed).toBe(false);
    expect(outcome.aborted).toBe(false);
    expect(outcome.results.filter((r) => r.status !== 'idle').map((r) => r.status)).toEqual([
      'success',
      'error',
      'success',
      'success',
    ]);
    expect(outcome.results.find((r) => r.name === 'WOWOW')!.message).toBe('Not supported');
    expect(toasts).toEqual([['warning', 'Media tests complete: 3 supported or partially supported, 1 failed']]);
  });

  it('stops at an unavailable runtime: the rest fail with one toast and no summary', async () => {
    let n = 0;
    const { deps, toasts, progress } = panelDeps(async () => {
      n++;
      if (n === 3) throw 'Brask runtime is not available';
      return ok();
    });
    const outcome = await runPanel(initialResults(), ALL_GROUPS, deps);
    expect(n).toBe(3);
    expect(outcome.aborted).toBe(true);
    expect(outcome.reportAllowed).toBe(false);
    const unavailable = 'Media testing is unavailable. Use this feature in the Quorvi desktop app.';
    expect(outcome.results.slice(0, 2).map((r) => r.status)).toEqual(['success', 'success']);
    expect(outcome.results.slice(2).every((r) => r.status === 'error' && r.message === unavailable)).toBe(true);
    expect(toasts).toEqual([['error', unavailable]]);
    expect(progress[progress.length - 1]).toBe(100);
  });

  it.each([
    ['the fallback reply', { success: false, error: 'testMediaStreaming is not implemented in the Brask runtime yet' }],
    ['a refusal text', { success: false, error: 'API不可用' }],
  ])('treats %s as an unavailable runtime', async (_, reply) => {
    const { deps } = panelDeps(async () => reply);
    const outcome = await runPanel(initialResults(), ALL_GROUPS, deps);
    expect(outcome.aborted).toBe(true);
    expect(outcome.results.every((r) => r.message === UNAVAILABLE_MESSAGE || r.status === 'error')).toBe(true);
  });

  it('marks only the failing service for other errors and goes on', async () => {
    const replies: Record<string, unknown> = {
      Netflix: { success: false, error: 'upstream reset' },
      'Disney+': null,
      'YouTube Premium': { available: 'yes' },
    };
    const { deps, toasts, sleeps } = panelDeps(async (name) => (name in replies ? replies[name] : ok()));
    const outcome = await runPanel(initialResults(), '热门国际', deps);
    const byName = (name: string) => outcome.results.find((r) => r.name === name)!;
    expect(byName('Netflix')).toMatchObject({ status: 'error', message: 'API request failed: upstream reset' });
    expect(byName('Disney+').message).toBe('API request failed: The API returned an empty result');
    expect(byName('YouTube Premium').message).toBe('API request failed: The API returned an unexpected format');
    expect(byName('HBO Max').status).toBe('success');
    // failed calls skip the pause
    expect(sleeps).toHaveLength(2);
    expect(toasts[0][0]).toBe('warning');
  });

  it('without the bridge member fails every tested service at once', async () => {
    const { deps, toasts } = panelDeps(null);
    const outcome = await runPanel(initialResults(), '英国', deps);
    expect(outcome.results.filter((r) => r.status === 'error').map((r) => r.name)).toEqual(servicesOf('英国'));
    expect(toasts).toHaveLength(1);
  });

  it('allows the report after a full run and keeps reply details and log text', async () => {
    const { deps, toasts } = panelDeps(async (name) =>
      name === 'Hulu'
        ? ok({ fullSupport: false, region: 'US', checkTime: 420, dnsStatus: { resolved: true }, logPath: '/tmp/x.log' })
        : ok(),
    );
    const outcome = await runPanel(initialResults(), ALL_GROUPS, deps);
    expect(outcome.reportAllowed).toBe(true);
    const hulu = outcome.results.find((r) => r.name === 'Hulu')!;
    expect(hulu).toMatchObject({ status: 'partial', message: 'Partial support', region: 'US', checkTime: 420, dnsStatus: { resolved: true } });
    expect(hulu.logContent).toMatch(/^Current node: JP-1\nLog path: \/tmp\/x.log\n\nResult: \{\n {2}"available": true/);
    expect(toasts).toEqual([['success', 'Media tests complete: 30 supported or partially supported']]);
  });
});

describe('badges', () => {
  const badge = (name: string, status: any, message = '', region?: string) => badgeOf({ name, status, message, region });
  it.each([
    [badge('Netflix', 'partial', '仅支持自制剧', 'US'), 'yellow', 'Originals only(US)'],
    [badge('Netflix', 'success', '解锁所有内容', 'JP'), 'green', 'Fully unlocked(JP)'],
    [badge('Netflix', 'partial', '解锁非自制剧'), 'yellow', 'Non-original content'],
    [badge('Netflix', 'success', 'ok'), 'yellow', 'Unlocked'],
    [badge('Disney+', 'success', '', 'SG'), 'green', 'Unlocked (SG)'],
    [badge('Disney+', 'partial'), 'yellow', 'Some regions'],
    [badge('HBO Max', 'partial'), 'yellow', 'Some content'],
    [badge('Hulu', 'partial'), 'yellow', 'Partial support'],
    [badge('Hulu', 'error'), 'red', 'Unavailable'],
    [badge('Hulu', 'timeout'), 'grey', 'Timed out'],
    [badge('Hulu', 'idle'), 'lightgrey', ''],
  ])('%#', (b, colour, text) => {
    expect(b.colour).toBe(colour);
    expect(b.text).toBe(text);
  });

  it('uses the Chinese texts in Chinese', async () => {
    await i18n.changeLanguage('zh-CN');
    expect(badge('Netflix', 'partial', '仅支持自制剧', 'US').text).toBe('仅自制剧(US)');
  });
});

describe('report', () => {
  it('escapes every inserted text and lists only finished services, two to a row', () => {
    const results = initialResults().map((r, i) =>
      i === 0
        ? { ...r, status: 'success' as const, region: '<b>"JP"</b>' }
        : i === 1
          ? { ...r, status: 'partial' as const }
          : i === 2
            ? { ...r, status: 'timeout' as const }
            : r,
    );
    const html = reportHtml({ results, node: `<img src=x onerror='1'>&`, endTime: null, language: 'en-US', logo: null, now: new Date(2026, 11, 17) });
    expect(html).not.toContain('<img src=x');
    expect(html).toContain('&lt;img src=x onerror=&#39;1&#39;&gt;&amp;');
    expect(html).toContain('&lt;b&gt;&quot;JP&quot;&lt;/b&gt;');
    expect(html).toContain('Powered by Quorvi • 2026-12-17');
    expect(html.match(/display:flex;gap:12px;margin-bottom:10px/g)).toHaveLength(2);
    expect(html).toContain('Unknown');
  });

  it('names the file by language and date', async () => {
    const date = new Date(2026, 0, 5);
    expect(reportFileName(date)).toBe('Quorvi_media_report_2026-01-05.png');
    await i18n.changeLanguage('zh-CN');
    expect(reportFileName(date)).toBe('Quorvi流媒体测试报告_2026-01-05.png');
  });
});

describe('headline store', () => {
  beforeEach(() => resetMediaTestStoreForTests());

  const statuses = () => Object.fromEntries(getMediaTestState().results.map((e) => [e.id, e.status]));

  it('derives statuses, lets a verdict win, and fails bad replies', async () => {
    const replies: Record<string, unknown> = {
      Netflix: { available: true, fullSupport: false, message: '仅支持自制剧', region: 'US' },
      ChatGPT: { available: true, fullSupport: true, message: 'ok', verdict: 'restricted' },
      'Disney+': { available: 'maybe' },
    };
    (window as any).vindrellAPI = { testMediaStreaming: vi.fn(async (name: string) => replies[name]) };
    await runMediaTest();
    expect(statuses()).toEqual({ netflix: 'partial', chatgpt: 'restricted', disney: 'failed' });
    expect(getMediaTestState().results[0].region).toBe('US');
    expect(getMediaTestState().running).toBe(false);
    expect((window as any).vindrellAPI.testMediaStreaming.mock.calls.map((c: unknown[]) => c.length)).toEqual([1, 1, 1]);
  });

  it.each([
    ['检测超时', 'failed'],
    ['Unknown region', 'unknown'],
    ['无法判断', 'unknown'],
    ['fine', 'supported'],
  ])('message %s gives %s', async (message, status) => {
    (window as any).vindrellAPI = { testMediaStreaming: async () => ({ available: true, fullSupport: true, message }) };
    await runMediaTest('netflix');
    expect(statuses().netflix).toBe(status);
  });

  it('tests one service alone, and a reset during the test leaves all pending', async () => {
    let answer: (v: unknown) => void = () => {};
    (window as any).vindrellAPI = { testMediaStreaming: () => new Promise((resolve) => (answer = resolve)) };
    const run = runMediaTest('disney');
    expect(statuses()).toEqual({ netflix: 'pending', chatgpt: 'pending', disney: 'testing' });
    resetMediaTest();
    answer(ok());
    await run;
    expect(statuses()).toEqual({ netflix: 'pending', chatgpt: 'pending', disney: 'pending' });
    expect(getMediaTestState().running).toBe(false);
  });

  it('takes a panel run over, and a run still in flight writes nothing more', async () => {
    const answers: ((v: unknown) => void)[] = [];
    (window as any).vindrellAPI = { testMediaStreaming: () => new Promise((resolve) => answers.push(resolve)) };
    const run = runMediaTest();
    const panel = initialResults().map((r) =>
      r.name === 'ChatGPT'
        ? { ...r, status: 'partial' as const, region: 'US' }
        : r.name === 'Netflix'
          ? { ...r, status: 'error' as const, message: 'API调用失败: timeout' }
          : r,
    );
    importMediaTestResults(panel);
    expect(statuses()).toEqual({ netflix: 'failed', chatgpt: 'partial', disney: 'pending' });
    expect(getMediaTestState().running).toBe(false);
    for (const answer of answers) answer(ok());
    await run;
    expect(statuses()).toEqual({ netflix: 'failed', chatgpt: 'partial', disney: 'pending' });
  });

  it('maps a plain error to restricted', () => {
    importMediaTestResults(initialResults().map((r) => (r.name === 'Disney+' ? { ...r, status: 'error' as const, message: 'Not supported' } : r)));
    expect(statuses().disney).toBe('restricted');
  });
});
