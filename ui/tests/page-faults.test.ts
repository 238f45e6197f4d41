// What the pages show for failures, odd payloads and odd stamps: one friendly text per
// page for a core that cannot be reached, notices only for payloads of the right shape,
// dates for date-only stamps.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterEach, describe, expect, it } from 'vitest';
import { i18n, t } from '../lib/i18n';
import { friendlyError } from '../lib/friendly-error';
import { friendlyError as connectionsText } from '../routes/connections/logic';
import { friendlyResourceError } from '../routes/external-resources/logic';
import { friendlyRuleError } from '../routes/match-rules/logic';
import { friendlyError as nodesText } from '../routes/nodes/loading';
import { friendlyProviderError } from '../routes/providers/logic';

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
