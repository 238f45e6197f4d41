// Page logic of the settings page.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  accentTriplet,
  backgroundFrom,
  backupMegabytes,
  CallFailure,
  callMember,
  clampDelay,
  codeGroups,
  coreBytes,
  deleteState,
  dnsForSave,
  editExclude,
  errorTextOf,
  hostsFromObject,
  hostsFromText,
  isActiveCore,
  isCancelled,
  isManaged,
  isPhone,
  lightweightDelay,
  normalizeCoreVersion,
  overrideFlagOf,
  permissionOf,
  pressKey,
  progressPhase,
  readMtu,
  receiverCode,
  repositoryAddress,
  restoreTextKey,
  runtimeBadge,
  saveMessageKey,
  saveOverrides,
  selectionIsCurrent,
  shownAppearance,
  shownError,
  SlowHint,
  splitHijack,
  splitPorts,
  switchOffered,
  webdavComplete,
  type OverrideState,
} from '../routes/settings/logic';

describe('general tab values', () => {
  it.each([
    ['#123456', '210 65% 20%'],
    ['#000000', '0 0% 0%'],
    ['#ffffff', '0 0% 100%'],
    ['#808080', '0 0% 50%'],
    ['#ff0000', '0 100% 50%'],
    // red and green tie: the hue is taken from red
    ['#ffff00', '60 100% 50%'],
    // green and blue tie: the hue is taken from green
    ['#00ffff', '180 100% 50%'],
    ['#3b82f6', '217 91% 60%'],
  ])('colour %s has the triplet %s', (color, triplet) => {
    expect(accentTriplet(color)).toBe(triplet);
  });

  it.each(['#12345', '123456', '#12345g', '#1234567', ''])('colour field text %j applies nothing', (text) => {
    expect(accentTriplet(text)).toBeNull();
  });

  it.each([
    ['5', 10],
    ['1000', 600],
    ['', 60],
    ['abc', 60],
    ['120', 120],
  ])('typed delay %j is stored as %d', (text, stored) => {
    expect(clampDelay(text)).toBe(stored);
  });

  it.each([
    [0, 60],
    ['x', 60],
    [undefined, 60],
    [300, 300],
  ])('read delay %j shows %d', (value, shown) => {
    expect(lightweightDelay(value)).toBe(shown);
  });

  it('forces solid without advanced backdrops', () => {
    expect(shownAppearance('dynamic', false)).toEqual({ mode: 'solid', store: true });
    expect(shownAppearance('acrylic', false)).toEqual({ mode: 'solid', store: true });
    expect(shownAppearance('custom', false)).toEqual({ mode: 'custom', store: false });
    expect(shownAppearance(undefined, false)).toEqual({ mode: 'solid', store: false });
    expect(shownAppearance('dynamic', true)).toEqual({ mode: 'dynamic', store: false });
  });

  it('reads the background with its defaults', () => {
    expect(backgroundFrom(undefined)).toEqual({ imagePath: '', opacity: 80, blur: 0 });
    expect(backgroundFrom({ imagePath: '/a/b.png', opacity: 'x', blur: 7 })).toEqual({ imagePath: '/a/b.png', opacity: 80, blur: 7 });
  });

  it('builds the repository address from the release web base', () => {
    expect(repositoryAddress('http://127.0.0.1:9/')).toBe('http://127.0.0.1:9/Wexo318/Quorvi');
  });
});

describe('errors', () => {
  it.each([
    [new Error('boom'), 'boom'],
    ['plain', 'plain'],
    [{ error: 'e' }, 'e'],
    [{ message: 'm' }, 'm'],
    [{ data: { error: 'd' } }, 'd'],
    [null, ''],
  ])('reads %j as %j', (value, text) => {
    expect(errorTextOf(value)).toBe(text);
  });

  it('replaces the runtime-missing and empty texts', () => {
    expect(shownError('x Brask runtime is not available', 'U', 'K')).toBe('U');
    expect(shownError('', 'U', 'K')).toBe('K');
    expect(shownError('setAutoLaunch is not implemented in the Brask runtime yet', 'U', 'K')).toBe(
      'setAutoLaunch is not implemented in the Brask runtime yet',
    );
  });

  it('treats rejections, failed replies and missing members as failures', async () => {
    const api = {
      rejects: () => Promise.reject('refused'),
      fails: async () => ({ success: false, error: 'nope' }),
      fallback: async () => ({ success: false, error: 'x is not implemented in the Brask runtime yet' }),
      works: async () => ({ success: true, value: 1 }),
    };
    await expect(callMember(api, 'rejects')).rejects.toMatchObject({ message: 'refused', missing: false });
    await expect(callMember(api, 'fails')).rejects.toMatchObject({ message: 'nope' });
    await expect(callMember(api, 'fallback')).rejects.toMatchObject({ message: 'x is not implemented in the Brask runtime yet' });
    await expect(callMember(api, 'absent')).rejects.toMatchObject({ missing: true });
    await expect(callMember(api, 'works')).resolves.toEqual({ success: true, value: 1 });
  });
});

describe('kernel tab', () => {
  const pinned = { coreType: 'mihomo-specific', specificVersion: 'v1.18.5' };
  const installed = [
    { type: 'mihomo', version: '1.19.2', path: '/b/mihomo', source: 'bundled' },
    { type: 'mihomo-specific', version: 'v1.18.5', path: '/d/1.18.5', managed: true },
  ];

  it('normalises versions', () => {
    expect(normalizeCoreVersion(' v1.2.3 ')).toBe('1.2.3');
    expect(normalizeCoreVersion('V1.2.3')).toBe('1.2.3');
    expect(normalizeCoreVersion('vv1')).toBe('v1');
  });

  it('marks the pinned current build active and its rows undeletable', () => {
    expect(selectionIsCurrent('mihomo', '1.18.5', pinned)).toBe(true);
    expect(selectionIsCurrent('mihomo', 'latest', pinned)).toBe(false);
    expect(isActiveCore(installed[1], pinned, '')).toBe(true);
    expect(isActiveCore(installed[0], pinned, '')).toBe(false);
    expect(deleteState(installed[1], true)).toEqual({ enabled: false, title: 'core.activeCoreCannotDelete' });
    expect(deleteState(installed[0], false)).toEqual({ enabled: false, title: 'core.bundledCoreCannotDelete' });
    expect(deleteState(installed[1], false)).toEqual({ enabled: true, title: 'core.delete' });
  });

  it.each([
    // type, version, offered
    ['mihomo', '1.18.5', false],
    ['mihomo', 'latest', true],
    ['mihomo', '1.19.0', false],
    ['mihomo-alpha', 'latest', false],
  ])('switch for %s %s shows: %s', (type, version, offered) => {
    expect(switchOffered(type, version, pinned, installed)).toBe(offered);
  });

  it('reads managed from the flag, else the source', () => {
    expect(isManaged({ type: 'x', path: 'p', managed: false, source: 'managed' })).toBe(false);
    expect(isManaged({ type: 'x', path: 'p', source: 'bundled' })).toBe(false);
    expect(isManaged({ type: 'x', path: 'p' })).toBe(true);
  });

  it.each([
    [{ phase: 'verifying', progress: 10 }, 'verifying'],
    [{ progress: 100 }, 'extracting'],
    [{ progress: 40 }, 'downloading'],
    [null, 'downloading'],
  ])('progress %j is in phase %s', (payload, phase) => {
    expect(progressPhase(payload)).toBe(phase);
  });

  it('shows the slow hint after 30 s in one non-downloading phase, restarting on a new phase', () => {
    vi.useFakeTimers();
    try {
      const shown: boolean[] = [];
      const hint = new SlowHint((on) => shown.push(on));
      hint.update('downloading');
      vi.advanceTimersByTime(60000);
      expect(shown.at(-1)).toBe(false);
      hint.update('switching');
      vi.advanceTimersByTime(29999);
      expect(shown.at(-1)).toBe(false);
      hint.update('restarting');
      vi.advanceTimersByTime(29999);
      expect(shown.at(-1)).toBe(false);
      vi.advanceTimersByTime(1);
      expect(shown.at(-1)).toBe(true);
      hint.reset();
      expect(shown.at(-1)).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [5 * 1024 ** 3, '5 GB'],
    [1234567, '1.18 MB'],
  ])('%d bytes read %s', (n, text) => {
    expect(coreBytes(n)).toBe(text);
  });

  it.each([
    [{ runningMode: 'sidecar', controllerAvailable: true }, 'core.controllerReady'],
    [{ runningMode: 'sidecar', controllerAvailable: false }, 'core.controllerUnavailable'],
    [{}, 'core.modeNotRunning'],
    [null, 'core.modeNotRunning'],
  ])('runtime %j shows %s', (state, badge) => {
    expect(runtimeBadge(state)).toBe(badge);
  });
});

describe('override tab', () => {
  it('parses hosts lines', () => {
    expect(hostsFromText('a.example = 1.1.1.1, 2.2.2.2\n\nb.example=3.3.3.3\nno-equals\n=4.4.4.4\nc.example=\nd=5=6')).toEqual([
      { domain: 'a.example', value: ['1.1.1.1', '2.2.2.2'] },
      { domain: 'b.example', value: '3.3.3.3' },
      { domain: 'd', value: '5' },
    ]);
    expect(hostsFromObject({ x: ['1', '2'], y: '3' })).toEqual([
      { domain: 'x', value: ['1', '2'] },
      { domain: 'y', value: '3' },
    ]);
  });

  it('splits ports and hijack items', () => {
    expect(splitPorts(' 80, ,443,')).toEqual(['80', '443']);
    expect(splitHijack('any:53, ,tcp://8.8.8.8:53')).toEqual(['any:53', 'tcp://8.8.8.8:53']);
  });

  it('drops blank list lines and sets enable with the override on', () => {
    expect(dnsForSave({ nameserver: ['1.1.1.1', '', '  ', '8.8.8.8'] }, true)).toEqual({ nameserver: ['1.1.1.1', '8.8.8.8'], enable: true });
    expect(dnsForSave({ enable: false }, true)).toEqual({ enable: false });
    expect(dnsForSave({}, false)).toEqual({});
  });

  it('reads the override flag as the answered member, true only when exactly true', () => {
    expect(overrideFlagOf({ dnsOverrideEnabled: true })).toBe(true);
    expect(overrideFlagOf({ dnsOverrideEnabled: 'true' })).toBe(false);
    expect(overrideFlagOf({ overrideEnabled: true })).toBe(false);
  });

  const texts = {
    failed: (step: string) => step,
    unavailable: 'UNAVAILABLE',
    blocked: 'BLOCKED',
    text: (e: CallFailure) => e.message,
  };
  const base: OverrideState = {
    kernel: { 'mixed-port': 7890 },
    dns: { 'use-hosts': true, nameserver: ['1.1.1.1', ''] },
    overrideEnabled: true,
    hosts: [{ domain: 'a', value: '1' }],
    sniffer: {},
    loadErrors: [],
  };
  const recorder = (answers: Record<string, unknown> = {}) => {
    const calls: Array<[string, unknown[]]> = [];
    const api: Record<string, (...a: unknown[]) => Promise<unknown>> = {};
    for (const name of ['saveKernelConfig', 'saveDnsConfig', 'saveHostsConfig', 'saveSnifferConfig']) {
      api[name] = async (...args: unknown[]) => {
        calls.push([name, args]);
        return name in answers ? answers[name] : { success: true, restarted: true };
      };
    }
    return { api, calls };
  };

  it('saves in order, applying (one restart) only with the last save', async () => {
    const { api, calls } = recorder({ saveSnifferConfig: { success: true, restarted: false } });
    const outcome = await saveOverrides(api, base, texts);
    expect(calls.map((c) => c[0])).toEqual(['saveKernelConfig', 'saveDnsConfig', 'saveHostsConfig', 'saveSnifferConfig']);
    expect(calls[0][1]).toEqual([{ 'mixed-port': 7890 }, { apply: false }]);
    expect(calls[1][1]).toEqual([{ 'use-hosts': true, nameserver: ['1.1.1.1'], enable: true }, { overrideEnabled: true, apply: false }]);
    expect(calls[2][1]).toEqual([[{ domain: 'a', value: '1' }], { apply: false }]);
    expect(calls[3][1]).toEqual([{}]);
    expect(outcome).toEqual({ ok: true, restarted: [false] });
    expect(saveMessageKey([true, true, true, false])).toBe('overrideSettings.allConfigSavedManualRestart');
    expect(saveMessageKey([true, true])).toBe('overrideSettings.allConfigSaved');
  });

  it('skips hosts with the override off', async () => {
    const { api, calls } = recorder();
    await saveOverrides(api, { ...base, overrideEnabled: false }, texts);
    expect(calls.map((c) => c[0])).toEqual(['saveKernelConfig', 'saveDnsConfig', 'saveSnifferConfig']);
    expect(calls[1][1][1]).toEqual({ overrideEnabled: false, apply: false });
  });

  it('is blocked by a load error and sends nothing', async () => {
    const { api, calls } = recorder();
    const outcome = await saveOverrides(api, { ...base, loadErrors: ['dns failed'] }, texts);
    expect(outcome).toEqual({ ok: false, blocked: true, error: 'BLOCKED\ndns failed' });
    expect(calls).toEqual([]);
  });

  it('stops at the first failing step, keeping the ones done', async () => {
    const { api, calls } = recorder({ saveDnsConfig: { success: false, error: 'bad dns' } });
    const outcome = await saveOverrides(api, base, texts);
    expect(outcome).toEqual({ ok: false, error: 'dnsConfigSaveFailed: bad dns' });
    expect(calls.map((c) => c[0])).toEqual(['saveKernelConfig', 'saveDnsConfig']);
    const rejected = await saveOverrides({ ...api, saveKernelConfig: () => Promise.reject('plain text') }, base, texts);
    expect(rejected).toEqual({ ok: false, error: 'kernelConfigSaveFailed: plain text' });
  });
});

describe('TUN tab', () => {
  it('reads the MTU and exclude rows', () => {
    expect(readMtu('abc')).toBe(1500);
    expect(readMtu('9000')).toBe(9000);
    expect(editExclude(['a', 'b', 'c'], 1, '')).toEqual(['a', 'c']);
    expect(editExclude(['a', 'b'], 0, 'x')).toEqual(['x', 'b']);
  });

  it.each([
    [{ success: true, hasPermission: true }, 'granted'],
    [{ success: true, hasPermission: false }, 'not_granted'],
    [{ success: false, hasPermission: true }, 'unknown'],
    [{ success: true }, 'unknown'],
  ])('permission reply %j reads %s', (reply, state) => {
    expect(permissionOf(reply)).toBe(state);
  });
});

describe('backup tab', () => {
  it.each([
    [{ runtimeReload: { reloaded: true } }, 'backup.restoreSuccessReloaded'],
    [{ activeConfig: 'a.yaml', runtimeReload: { skipped: true } }, 'backup.restoreSuccessPending'],
    [{ runtimeReload: { skipped: true } }, 'backup.restoreSuccess'],
    [{}, 'backup.restoreSuccess'],
  ])('restore reply %j reads %s', (reply, key) => {
    expect(restoreTextKey(reply)).toBe(key);
  });

  it('recognises cancelled dialogs', () => {
    expect(isCancelled({ canceled: true })).toBe(true);
    expect(isCancelled({ success: false, error: '用户取消' })).toBe(true);
    expect(isCancelled(null, '用户取消')).toBe(true);
    expect(isCancelled({ success: false, error: 'disk full' })).toBe(false);
  });

  it('shows sizes in megabytes and needs the whole WebDAV login', () => {
    expect(backupMegabytes(1572864)).toBe('1.50 MB');
    expect(backupMegabytes(undefined)).toBe('0.00 MB');
    expect(webdavComplete({ uri: 'u', username: 'n', password: '' })).toBe(false);
    expect(webdavComplete({ uri: 'u', username: 'n', password: 'p' })).toBe(true);
  });

  it.each([
    [{ deviceType: 'tablet', platform: 'linux' }, true],
    [{ deviceType: 'laptop', platform: 'ios' }, true],
    [{ deviceType: 'desktop', platform: 'android' }, false],
    [{ platform: 'linux', name: 'My Android' }, false],
    [{ platform: 'other', name: 'iPhone 15' }, true],
    [{ name: 'lab-b' }, false],
  ])('device %j is a phone: %s', (device, phone) => {
    expect(isPhone(device)).toBe(phone);
  });

  it('keeps at most six digits on the keypad', () => {
    let code = '';
    for (const key of '1234567') code = pressKey(code, key);
    expect(code).toBe('123456');
    expect(pressKey('', 'delete')).toBe('');
    expect(pressKey('12', 'delete')).toBe('1');
    expect(pressKey('12', 'clear')).toBe('');
    expect(pressKey('12', 'x')).toBe('12');
  });

  it('shows the latest pairing code from the status, else the start reply', () => {
    expect(receiverCode({ pairingCode: '111111' }, { state: 'waiting', pairingCode: '222222', port: 1 })).toBe('222222');
    expect(receiverCode({ pairingCode: '111111' }, { state: 'waiting' })).toBe('111111');
    expect(codeGroups('123456')).toEqual(['123', '456']);
  });
});
