'use client';
// The TUN tab: the core's TUN privileges and the TUN block.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRuntimeMissing } from '../../lib/friendly-error';
import { Plus, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { bridge, isRecord } from '../../lib/bridge';
import { queryPlatform } from '../../lib/platform';
import { translateMessage } from '../../lib/i18n';
import {
  callMember,
  CallFailure,
  DEFAULT_TUN,
  editExclude,
  errorTextOf,
  permissionOf,
  readMtu,
  splitHijack,
  type Permission,
  type TunConfig,
} from './logic';
import { BTN, BTN_PRIMARY, CARD, FIELD, Row, Switch, ToastView, useToast } from './parts';

const m = translateMessage;

export default function TunTab() {
  const { t } = useTranslation();
  const [config, setConfig] = useState<TunConfig>({ ...DEFAULT_TUN });
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState(false);
  const [permission, setPermission] = useState<Permission>('unknown');
  const [hijackText, setHijackText] = useState(DEFAULT_TUN.dnsHijack.join(', '));
  const [mtuText, setMtuText] = useState(String(DEFAULT_TUN.mtu));
  const { toast, show, close } = useToast();

  const failText = useCallback(
    (prefix: string, error: unknown) => {
      if (error instanceof CallFailure && error.missing) return t('tunSettings.apiUnavailable');
      const text = errorTextOf(error);
      if (isRuntimeMissing(text)) return t('tunSettings.apiUnavailable');
      return `${t(prefix)}: ${text}`;
    },
    [t],
  );
  const fail = useCallback((prefix: string, error: unknown) => show(t('tunSettings.error'), failText(prefix, error), 'error'), [show, failText, t]);

  const check = useCallback(async () => {
    try {
      const r = await callMember(bridge(), 'checkCorePermission');
      setPermission(permissionOf(r));
    } catch (error) {
      setPermission('unknown');
      fail('tunSettings.checkPermissionFailed', error);
    }
  }, [fail]);

  useEffect(() => {
    void (async () => {
      try {
        const r = await callMember(bridge(), 'getTunConfig');
        if (isRecord(r.config)) {
          const c = { ...DEFAULT_TUN, ...r.config } as TunConfig;
          setConfig(c);
          setHijackText(Array.isArray(c.dnsHijack) ? c.dnsHijack.join(', ') : '');
          setMtuText(String(c.mtu));
        }
      } catch (error) {
        fail('tunSettings.loadTunConfigFailed', error);
      }
    })();
    void check();
    void queryPlatform().catch((error) => fail('tunSettings.loadPlatformFailed', error));
  }, [check, fail]);

  const edit = (p: Partial<TunConfig>) => {
    setConfig((c) => ({ ...c, ...p }));
    setDirty(true);
  };

  const toggle = async () => {
    setBusy(true);
    try {
      if (permission === 'granted') {
        try {
          await callMember(bridge(), 'revokeCorePermission');
          show(t('tunSettings.success'), t('tunSettings.permissionsRevoked'), 'success');
        } catch (error) {
          fail('tunSettings.revokePermissionFailed', error);
        }
      } else {
        try {
          const r = await callMember(bridge(), 'grantTunPermissions');
          show(t('tunSettings.success'), (isRecord(r) && typeof r.message === 'string' && r.message) || t('tunSettings.tunPermissionGranted'), 'success');
        } catch (error) {
          fail('tunSettings.grantPermissionFailed', error);
        }
      }
      await check();
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    setBusy(true);
    try {
      await callMember(bridge(), 'saveTunConfig', config);
      window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: 'tun-settings' } }));
      show(t('tunSettings.success'), t('tunSettings.tunConfigSaved'), 'success');
      setDirty(false);
    } catch (error) {
      fail('tunSettings.saveTunConfigFailed', error);
    } finally {
      setBusy(false);
    }
  };

  const status =
    permission === 'granted'
      ? ['已授权（内核已获得 root 权限）', 'text-green-600']
      : permission === 'not_granted'
        ? ['未授权（需要授予内核 root 权限）', 'text-amber-600']
        : ['正在检查授权状态...', 'opacity-60'];

  return (
    <div className="flex flex-col gap-4" data-tab-body="tun">
      <div className={`${CARD} flex flex-col gap-2`}>
        <div className="text-sm font-medium">{m('TUN 模式权限')}</div>
        <div className="text-xs opacity-60">{m('Linux 需要授予内核 root 权限才能启用 TUN 模式。')}</div>
        <div className="flex items-center justify-between gap-3">
          <span className={`text-sm ${status[1]}`} data-permission={permission}>
            {m(status[0])}
          </span>
          <button type="button" className={BTN_PRIMARY} disabled={busy} onClick={() => void toggle()} data-action="permission">
            {busy ? t('tunSettings.saving') : permission === 'granted' ? t('tunSettings.revokePermission') : t('tunSettings.grantPermission')}
          </button>
        </div>
      </div>

      <div className={`${CARD} divide-y divide-black/5 dark:divide-white/10`}>
        <Row title={t('tunSettings.stack')}>
          {(
            [
              ['gvisor', 'gVisor'],
              ['mixed', t('tunSettings.mixedRecommended')],
              ['system', 'System'],
            ] as const
          ).map(([value, label]) => (
            <button key={value} type="button" data-stack={value} className={`${BTN} ${config.stack === value ? 'border-accent-blue text-accent-blue' : ''}`} onClick={() => edit({ stack: value })}>
              {label}
            </button>
          ))}
        </Row>
        <Row title={t('tunSettings.deviceName')}>
          <input className={`${FIELD} w-48`} value={config.device} placeholder="Mihomo" onChange={(e) => edit({ device: e.target.value })} />
        </Row>
        <Row title={t('tunSettings.mtu')}>
          <input
            className={`${FIELD} w-28`}
            value={mtuText}
            data-field="mtu"
            onChange={(e) => {
              setMtuText(e.target.value);
              edit({ mtu: readMtu(e.target.value) });
            }}
          />
        </Row>
        <Row title={t('tunSettings.dnsHijack')}>
          <input
            className={`${FIELD} w-64`}
            value={hijackText}
            placeholder="any:53"
            data-field="dns-hijack"
            onChange={(e) => {
              setHijackText(e.target.value);
              edit({ dnsHijack: splitHijack(e.target.value) });
            }}
          />
        </Row>
        <Row title={t('tunSettings.strictRoute')}>
          <Switch checked={config.strictRoute} label={t('tunSettings.strictRoute')} onChange={(v) => edit({ strictRoute: v })} />
        </Row>
        <Row title={t('tunSettings.autoRoute')}>
          <Switch checked={config.autoRoute} label={t('tunSettings.autoRoute')} onChange={(v) => edit({ autoRoute: v })} />
        </Row>
        <Row title={t('tunSettings.autoRedirect')} desc={t('tunSettings.autoRedirectDesc')}>
          <Switch checked={config.autoRedirect} label={t('tunSettings.autoRedirect')} onChange={(v) => edit({ autoRedirect: v })} />
        </Row>
        <Row title={t('tunSettings.autoDetectInterface')}>
          <Switch checked={config.autoDetectInterface} label={t('tunSettings.autoDetectInterface')} onChange={(v) => edit({ autoDetectInterface: v })} />
        </Row>
        <div className="flex flex-col gap-2 py-3">
          <div className="text-sm font-medium">{t('tunSettings.excludeAddress')}</div>
          {config.routeExcludeAddress.map((item, i) => (
            <div key={i} className="flex gap-2">
              <input
                className={FIELD}
                value={item}
                data-field="exclude"
                placeholder={t('tunSettings.excludeAddressPlaceholder')}
                onChange={(e) => edit({ routeExcludeAddress: editExclude(config.routeExcludeAddress, i, e.target.value) })}
              />
              <button type="button" className={BTN} aria-label="delete" onClick={() => edit({ routeExcludeAddress: config.routeExcludeAddress.filter((_, j) => j !== i) })}>
                <Trash2 size={14} />
              </button>
            </div>
          ))}
          <button type="button" className={`${BTN} self-start`} data-action="add-exclude" onClick={() => edit({ routeExcludeAddress: [...config.routeExcludeAddress, ''] })}>
            <Plus size={14} />
            {t('tunSettings.addExcludeAddress')}
          </button>
        </div>
        {dirty ? (
          <div className="flex items-center justify-between gap-3 pt-3">
            <span className="text-xs text-amber-600">{t('tunSettings.configNeedRestart')}</span>
            <button type="button" className={BTN_PRIMARY} disabled={busy} onClick={() => void save()} data-action="save-tun">
              {busy ? t('tunSettings.saving') : t('tunSettings.saveConfig')}
            </button>
          </div>
        ) : null}
      </div>
      <ToastView toast={toast} onClose={close} />
    </div>
  );
}
