'use client';
// The override tab: the core keys, DNS (with its override switch and hosts) and the
// sniffer that are laid over every profile, loaded together and saved together.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { isRuntimeMissing } from '../../lib/friendly-error';
import { forwardRef, useCallback, useEffect, useImperativeHandle, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { generateSecret } from '../../lib/secret';
import { bridge, isRecord } from '../../lib/bridge';
import {
  callMember,
  CallFailure,
  dropBlankLines,
  errorTextOf,
  hostsFromObject,
  hostsFromText,
  hostsToText,
  overrideFlagOf,
  readInteger,
  saveMessageKey,
  saveOverrides,
  splitPorts,
  type HostEntry,
} from './logic';
import { BTN, CARD, FIELD, Row, Switch, type Notify } from './parts';

export interface OverrideHandle {
  saveAll: () => Promise<void>;
}

const SUBTABS = ['basic', 'port', 'controller', 'dns', 'sniffer', 'advanced'] as const;
type SubTab = (typeof SUBTABS)[number];

const FINGERPRINTS: Array<[string, string]> = [
  ['', 'overrideSettings.disabled'],
  ['random', 'overrideSettings.random'],
  ['chrome', 'Chrome'],
  ['firefox', 'Firefox'],
  ['safari', 'Safari'],
  ['ios', 'iOS'],
  ['android', 'Android'],
  ['edge', 'Edge'],
  ['360', '360'],
  ['qq', 'QQ'],
];

const asLines = (v: unknown) => (Array.isArray(v) ? v.join('\n') : '');

const OverrideTab = forwardRef<OverrideHandle, { notify: Notify }>(function OverrideTab({ notify }, ref) {
  const { t } = useTranslation();
  const [kernel, setKernel] = useState<Record<string, any>>({});
  const [dns, setDns] = useState<Record<string, any>>({});
  const [flag, setFlag] = useState(false);
  const [hosts, setHosts] = useState<HostEntry[]>([]);
  const [hostsText, setHostsText] = useState('');
  const [sniffer, setSniffer] = useState<Record<string, any>>({});
  const [errors, setErrors] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [sub, setSub] = useState<SubTab>('basic');
  const state = useRef({ kernel, dns, flag, hosts, sniffer, errors });
  state.current = { kernel, dns, flag, hosts, sniffer, errors };

  const apiText = useCallback(
    (error: unknown, unavailable: string) => {
      if (error instanceof CallFailure && error.missing) return t(unavailable);
      const text = errorTextOf(error);
      if (isRuntimeMissing(text)) return t('overrideSettings.apiUnavailable');
      return text;
    },
    [t],
  );

  const load = useCallback(async () => {
    setLoading(true);
    const api = bridge();
    const found: string[] = [];
    const part = async (method: string, failKey: string, unavailable: string) => {
      try {
        return await callMember(api, method);
      } catch (error) {
        const text = apiText(error, unavailable);
        found.push(error instanceof CallFailure && error.missing ? text : `${t(failKey)}: ${text}`);
        return null;
      }
    };
    const [k, d, s] = await Promise.all([
      part('getKernelConfig', 'overrideSettings.loadKernelConfigFailed', 'overrideSettings.apiUnavailable'),
      part('getDnsConfig', 'overrideSettings.loadDnsConfigFailed', 'overrideSettings.dnsApiUnavailable'),
      part('getSnifferConfig', 'overrideSettings.loadSnifferConfigFailed', 'overrideSettings.apiUnavailable'),
    ]);
    if (k) setKernel(isRecord(k.config) ? k.config : {});
    if (d) {
      setDns(isRecord(d.config) ? d.config : {});
      setFlag(overrideFlagOf(d));
      const list = hostsFromObject(d.hosts);
      setHosts(list);
      setHostsText(hostsToText(list));
    }
    if (s) setSniffer(isRecord(s.config) ? s.config : {});
    setErrors(found);
    setLoading(false);
  }, [apiText, t]);

  useEffect(() => {
    void load();
  }, [load]);

  useImperativeHandle(ref, () => ({
    saveAll: async () => {
      const st = state.current;
      const outcome = await saveOverrides(
        bridge(),
        { kernel: st.kernel, dns: st.dns, overrideEnabled: st.flag, hosts: st.hosts, sniffer: st.sniffer, loadErrors: st.errors },
        {
          failed: (step) => t(`overrideSettings.${step}`),
          unavailable: t('overrideSettings.apiUnavailable'),
          blocked: t('overrideSettings.saveBlockedByLoadError'),
          text: (e) => apiText(e, 'overrideSettings.apiUnavailable'),
        },
      );
      if (outcome.ok) {
        window.dispatchEvent(new CustomEvent('profile-updated', { detail: { source: 'override-settings' } }));
        notify(t('common.success'), t(saveMessageKey(outcome.restarted)), 'success');
      } else {
        notify(t('common.error'), `${t('overrideSettings.saveConfigFailed')}: ${outcome.error}`, 'error');
      }
    },
  }));

  if (loading) return <div className={`${CARD} text-sm opacity-70`}>{t('overrideSettings.loading')}</div>;
  if (errors.length) {
    return (
      <div className="rounded-[20px] border border-red-500/40 bg-red-500/10 p-5 text-sm" data-load-error="">
        <div className="font-semibold text-red-700 dark:text-red-300">{t('overrideSettings.loadConfigFailedTitle')}</div>
        <div className="mt-1">{t('overrideSettings.saveBlockedByLoadError')}</div>
        {errors.map((e) => (
          <div key={e}>- {e}</div>
        ))}
        <button type="button" className={`${BTN} mt-3`} onClick={() => void load()}>
          {t('overrideSettings.reloadConfig')}
        </button>
      </div>
    );
  }

  const k = (key: string) => kernel[key];
  const setK = (key: string, value: unknown) => setKernel((o) => ({ ...o, [key]: value }));
  const setD = (key: string, value: unknown) => setDns((o) => ({ ...o, [key]: value }));
  const setS = (key: string, value: unknown) => setSniffer((o) => ({ ...o, [key]: value }));
  const profile = isRecord(kernel.profile) ? kernel.profile : {};
  const sniff = isRecord(sniffer.sniff) ? sniffer.sniff : {};
  const sniffPorts = (proto: string) => (isRecord(sniff[proto]) && Array.isArray(sniff[proto].ports) ? sniff[proto].ports.join(',') : '');
  const setSniffPorts = (proto: string, text: string) =>
    setSniffer((o) => {
      const sn = isRecord(o.sniff) ? o.sniff : {};
      const entry = isRecord(sn[proto]) ? sn[proto] : {};
      return { ...o, sniff: { ...sn, [proto]: { ...entry, ports: splitPorts(text) } } };
    });

  const L = (key: string) => t(`overrideSettings.${key}`);
  const D = (key: string) => t(`overrideSettings.${key}Desc`);
  const sw = (label: string, checked: boolean, onChange: (v: boolean) => void, disabled = false) => (
    <Row title={L(label)} desc={D(label)} name={label}>
      <Switch checked={checked} label={L(label)} onChange={onChange} disabled={disabled} />
    </Row>
  );
  const num = (label: string, key: string, shown: number) => (
    <Row title={L(label)} desc={D(label)} name={label}>
      <input className={`${FIELD} w-28`} inputMode="numeric" value={k(key) ?? shown} onChange={(e) => setK(key, readInteger(e.target.value, shown))} />
    </Row>
  );
  const area = (label: string, value: unknown, onText: (text: string) => void, placeholder = '', disabled = false) => (
    <AreaField key={label} name={label} label={L(label)} desc={D(label)} value={typeof value === 'string' ? value : asLines(value)} placeholder={placeholder} disabled={disabled} onChange={onText} />
  );
  const text = (label: string, value: unknown, onText: (text: string) => void, placeholder = '', disabled = false) => (
    <Row title={L(label)} desc={D(label)} name={label}>
      <input className={`${FIELD} w-64`} value={typeof value === 'string' ? value : ''} placeholder={placeholder} disabled={disabled} onChange={(e) => onText(e.target.value)} />
    </Row>
  );
  const select = (label: string, value: string, options: Array<[string, string]>, onPick: (v: string) => void, disabled = false) => (
    <Row title={L(label)} desc={D(label)} name={label}>
      <select className={`${FIELD} w-44`} value={value} disabled={disabled} onChange={(e) => onPick(e.target.value)}>
        {options.map(([v, key]) => (
          <option key={v} value={v}>
            {key.startsWith('overrideSettings.') ? t(key) : key}
          </option>
        ))}
      </select>
    </Row>
  );
  const dnsOff = !flag;

  return (
    <div className="flex flex-col gap-3" data-tab-body="override">
      <div className="flex flex-wrap gap-1 rounded-[14px] bg-black/5 p-1 dark:bg-white/10">
        {SUBTABS.map((id) => (
          <button key={id} type="button" data-subtab={id} onClick={() => setSub(id)} className={`rounded-[10px] px-3 py-1.5 text-sm ${sub === id ? 'bg-accent-blue font-medium text-white shadow-sm' : 'opacity-70'}`}>
            {L(id)}
          </button>
        ))}
      </div>
      <div className={`${CARD} divide-y divide-black/5 dark:divide-white/10`}>
        {sub === 'basic' ? (
          <>
            {sw('ipv6', k('ipv6') === true, (v) => setK('ipv6', v))}
            {select(
              'logLevel',
              typeof k('log-level') === 'string' ? k('log-level') : 'info',
              ['silent', 'error', 'warning', 'info', 'debug'].map((v) => [v, `overrideSettings.${v}`]),
              (v) => setK('log-level', v),
            )}
          </>
        ) : null}
        {sub === 'port' ? (
          <>
            {num('mixedPort', 'mixed-port', 7890)}
            {num('socksPort', 'socks-port', 0)}
            {num('httpPort', 'port', 0)}
            {sw('allowLan', k('allow-lan') === true, (v) => setK('allow-lan', v))}
            {k('allow-lan') === true ? (
              <>
                {area('lanAllowedIps', k('lan-allowed-ips'), (x) => setK('lan-allowed-ips', dropBlankLines(x)), '192.168.1.0/24 10.0.0.0/8')}
                {area('lanDisallowedIps', k('lan-disallowed-ips'), (x) => setK('lan-disallowed-ips', dropBlankLines(x)), '192.168.1.100/32')}
              </>
            ) : null}
            {area('authentication', k('authentication'), (x) => setK('authentication', dropBlankLines(x)))}
            {area('skipAuthPrefixes', k('skip-auth-prefixes') ?? ['127.0.0.1/32'], (x) => setK('skip-auth-prefixes', dropBlankLines(x)), '127.0.0.1/32')}
          </>
        ) : null}
        {sub === 'controller' ? (
          <>
            {text('externalController', k('external-controller'), (x) => setK('external-controller', x), t('overrideSettings.externalControllerPlaceholder'))}
            <Row title={L('secret')} desc={D('secret')} name="secret">
              <input
                className={`${FIELD} w-72`}
                type="password"
                autoComplete="off"
                value={typeof k('secret') === 'string' ? k('secret') : ''}
                placeholder={t('overrideSettings.secretPlaceholder')}
                data-field="secret"
                onChange={(e) => setK('secret', e.target.value)}
              />
              <button type="button" className={BTN} data-action="generate-secret" onClick={() => setK('secret', generateSecret())}>
                {L('generateSecret')}
              </button>
            </Row>
          </>
        ) : null}
        {sub === 'dns' ? (
          <>
            {sw('dnsOverride', flag, (v) => {
              setFlag(v);
              if (v) setD('enable', true);
            })}
            {dnsOff ? <div className="py-3 text-sm text-amber-600">{t('overrideSettings.dnsOverrideOffHint')}</div> : null}
            <div className={dnsOff ? 'pointer-events-none opacity-50' : ''}>
              {sw('dnsIpv6', dns.ipv6 === true, (v) => setD('ipv6', v), dnsOff)}
              {select(
                'enhancedMode',
                typeof dns['enhanced-mode'] === 'string' ? dns['enhanced-mode'] : 'fake-ip',
                [
                  ['normal', 'overrideSettings.normal'],
                  ['fake-ip', 'overrideSettings.fakeIp'],
                  ['redir-host', 'overrideSettings.redirHost'],
                ],
                (v) => setD('enhanced-mode', v),
                dnsOff,
              )}
              {text('fakeIpRange', dns['fake-ip-range'], (x) => setD('fake-ip-range', x), '198.18.0.1/16', dnsOff)}
              {area('fakeIpFilter', dns['fake-ip-filter'], (x) => setD('fake-ip-filter', x.split('\n')), '', dnsOff)}
              {sw('respectRules', dns['respect-rules'] === true, (v) => setD('respect-rules', v), dnsOff)}
              {sw('useSystemHosts', dns['use-system-hosts'] !== false, (v) => setD('use-system-hosts', v), dnsOff)}
              {area('defaultNameserver', dns['default-nameserver'], (x) => setD('default-nameserver', x.split('\n')), '', dnsOff)}
              {area('nameserver', dns.nameserver, (x) => setD('nameserver', x.split('\n')), '', dnsOff)}
              {area('proxyServerNameserver', dns['proxy-server-nameserver'], (x) => setD('proxy-server-nameserver', x.split('\n')), '', dnsOff)}
              {area('directNameserver', dns['direct-nameserver'], (x) => setD('direct-nameserver', x.split('\n')), '', dnsOff)}
              {sw('useHosts', dns['use-hosts'] === true, (v) => setD('use-hosts', v), dnsOff)}
              {dns['use-hosts'] === true
                ? area(
                    'hostsMapping',
                    hostsText,
                    (x) => {
                      setHostsText(x);
                      setHosts(hostsFromText(x));
                    },
                    '',
                    dnsOff,
                  )
                : null}
            </div>
          </>
        ) : null}
        {sub === 'sniffer' ? (
          <>
            {sw('enableSniffer', sniffer.enable === true, (v) => setS('enable', v))}
            {sw('parsePureIp', sniffer['parse-pure-ip'] === true, (v) => setS('parse-pure-ip', v))}
            {sw('forceDnsMapping', sniffer['force-dns-mapping'] === true, (v) => setS('force-dns-mapping', v))}
            {sw('overrideDestination', sniffer['override-destination'] === true, (v) => setS('override-destination', v))}
            <PortsField label={L('httpPorts')} desc={D('httpPorts')} value={sniffPorts('HTTP')} placeholder="80,443" onChange={(x) => setSniffPorts('HTTP', x)} />
            <PortsField label={L('tlsPorts')} desc={D('tlsPorts')} value={sniffPorts('TLS')} placeholder="443" onChange={(x) => setSniffPorts('TLS', x)} />
            <PortsField label={L('quicPorts')} desc={D('quicPorts')} value={sniffPorts('QUIC')} placeholder="443" onChange={(x) => setSniffPorts('QUIC', x)} />
            {area('skipDomain', sniffer['skip-domain'], (x) => setS('skip-domain', dropBlankLines(x)), '+.push.apple.com')}
            {area('forceDomain', sniffer['force-domain'], (x) => setS('force-domain', dropBlankLines(x)))}
            {area('skipDstAddress', sniffer['skip-dst-address'], (x) => setS('skip-dst-address', dropBlankLines(x)), '91.105.192.0/23')}
            {area('skipSrcAddress', sniffer['skip-src-address'], (x) => setS('skip-src-address', dropBlankLines(x)), '192.168.1.0/24')}
          </>
        ) : null}
        {sub === 'advanced' ? (
          <>
            {sw('storeSelected', profile['store-selected'] === true, (v) => setK('profile', { ...profile, 'store-selected': v }))}
            {sw('storeFakeIp', profile['store-fake-ip'] === true, (v) => setK('profile', { ...profile, 'store-fake-ip': v }))}
            {sw('unifiedDelay', k('unified-delay') === true, (v) => setK('unified-delay', v))}
            {sw('tcpConcurrent', k('tcp-concurrent') === true, (v) => setK('tcp-concurrent', v))}
            {sw('disableKeepAlive', k('disable-keep-alive') === true, (v) => setK('disable-keep-alive', v))}
            {num('keepAliveInterval', 'keep-alive-interval', 15)}
            {num('keepAliveIdle', 'keep-alive-idle', 15)}
            {select(
              'globalClientFingerprint',
              typeof k('global-client-fingerprint') === 'string' ? k('global-client-fingerprint') : '',
              FINGERPRINTS,
              (v) => setK('global-client-fingerprint', v),
            )}
            {select(
              'findProcessMode',
              typeof k('find-process-mode') === 'string' ? k('find-process-mode') : 'strict',
              [
                ['off', 'overrideSettings.off'],
                ['strict', 'overrideSettings.strict'],
                ['always', 'overrideSettings.always'],
              ],
              (v) => setK('find-process-mode', v),
            )}
            {text('interfaceName', k('interface-name'), (x) => setK('interface-name', x), t('overrideSettings.interfaceNamePlaceholder'))}
          </>
        ) : null}
      </div>
    </div>
  );
});

// A list edited one item per line: the text stays as typed (so a new line can be started)
// while the stored value follows the field's rule.
function AreaField(props: { name: string; label: string; desc: string; value: string; placeholder: string; disabled: boolean; onChange: (text: string) => void }) {
  const [text, setText] = useState(props.value);
  return (
    <div className="py-3" data-setting={props.name}>
      <div className="text-sm font-medium">{props.label}</div>
      <div className="mb-1 text-xs opacity-60">{props.desc}</div>
      <textarea
        className={`${FIELD} min-h-[80px] font-mono`}
        value={text}
        placeholder={props.placeholder}
        disabled={props.disabled}
        data-field={props.name}
        onChange={(e) => {
          setText(e.target.value);
          props.onChange(e.target.value);
        }}
      />
    </div>
  );
}

// A comma-separated port list: the typed text stays as typed while the stored list is split.
function PortsField({ label, desc, value, placeholder, onChange }: { label: string; desc: string; value: string; placeholder: string; onChange: (text: string) => void }) {
  const [text, setText] = useState(value);
  return (
    <Row title={label} desc={desc}>
      <input
        className={`${FIELD} w-44`}
        value={text}
        placeholder={placeholder}
        onChange={(e) => {
          setText(e.target.value);
          onChange(e.target.value);
        }}
      />
    </Row>
  );
}

export default OverrideTab;
