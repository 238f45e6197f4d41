#!/usr/bin/env python3
"""Writes the full-reply cases of the golden corpus (<Record>/full*.json and .out).

Each body is built the way the core sends it (its key spelling and order, unknown keys
mixed in); the expected text is built here from the record tables (written key, table
order, absent values omitted or null), not by the reader under test. Re-run after
changing a table: python3 tests/model/full_bodies.py
"""
import json
import os
import random

ROOT = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20261216)


def compact(value):
    return json.dumps(value, separators=(',', ':'), ensure_ascii=False)


def write_case(record, name, body, expected):
    os.makedirs(os.path.join(ROOT, record), exist_ok=True)
    with open(os.path.join(ROOT, record, name + '.json'), 'w') as f:
        f.write(body)
    with open(os.path.join(ROOT, record, name + '.out'), 'w') as f:
        f.write(expected + '\n')


def shuffled(d):
    items = list(d.items())
    rng.shuffle(items)
    return dict(items)


# ---- proxies: (read key, written key, required?) in table order
PROXY = [('all', 'all', 0), ('expectedStatus', 'expectedStatus', 0), ('fixed', 'fixed', 0), ('hidden', 'hidden', 0),
         ('icon', 'icon', 0), ('now', 'now', 0), ('testUrl', 'testUrl', 0), ('id', 'id', 0), ('alive', 'alive', 1),
         ('history', 'history', 1), ('extra', 'extra', 1), ('name', 'name', 1), ('udp', 'udp', 1), ('uot', 'uot', 1),
         ('type', 'type', 1), ('xudp', 'xudp', 1), ('tfo', 'tfo', 1), ('mptcp', 'mptcp', 1), ('smux', 'smux', 1),
         ('interface', 'interface', 1), ('dialer-proxy', 'dialerProxy', 1), ('routing-mark', 'routingMark', 1),
         ('provider-name', 'providerName', 1)]


def history(n):
    return [{"time": "2026-12-16T10:%02d:00.123+08:00" % i, "delay": rng.choice([0, 87, 120, 65535])} for i in range(n)]


def written_history(h):
    return [{"time": x["time"], "delay": x["delay"]} for x in h]


def make_proxy(name, kind, group_members=None, provider=''):
    """Answers (body object, expected text) of one proxy or group."""
    body = {"alive": rng.random() > 0.2, "history": history(rng.randint(0, 3)), "extra": {}, "name": name,
            "udp": True, "uot": False, "type": kind, "xudp": kind in ("Vless", "Vmess"), "tfo": False,
            "mptcp": False, "smux": False, "interface": "", "dialer-proxy": "", "routing-mark": rng.choice([0, -1, 255]),
            "provider-name": provider, "id": "%08x" % rng.getrandbits(32)}
    if rng.random() > 0.5:
        body["extra"]["https://www.gstatic.com/generate_204"] = {"alive": True, "history": history(1)}
    if group_members is not None:
        body.update({"all": group_members, "now": group_members[0], "testUrl": "https://cp.cloudflare.com",
                     "expectedStatus": "204", "hidden": False, "icon": "", "fixed": ""})
    if rng.random() > 0.6:
        body["udpOverTcpVersion"] = 2  # a key a newer core adds
    body = shuffled(body)
    parts = []
    for read, written, _ in PROXY:
        if read not in body:
            continue
        value = body[read]
        if read == 'history':
            value = written_history(value)
        elif read == 'extra':
            value = {k: {"alive": v.get("alive", False), "history": written_history(v.get("history", []))}
                     for k, v in value.items()}
        parts.append(compact(written) + ':' + compact(value))
    for key, value in body.items():
        if key not in {r for r, _, _ in PROXY}:
            parts.append(compact(key) + ':' + compact(value))
    return body, '{' + ','.join(parts) + '}'


def proxies_case():
    kinds = ["Shadowsocks", "Vmess", "Vless", "Trojan", "Hysteria2", "Tuic", "WireGuard", "Socks5", "Http", "AnyTLS",
             "Snell", "Ssh", "Mieru", "ShadowsocksR", "Hysteria", "Masque", "Sudoku", "Direct", "Reject", "SomethingNew"]
    names = ["🇭🇰 HK %02d" % i for i in range(1, 11)] + ["🇯🇵 JP \"%02d\"" % i for i in range(1, 9)] + ["DIRECT", "REJECT"]
    entries = []
    for name, kind in zip(names, kinds):
        entries.append((name,) + make_proxy(name, kind))
    groups = [("Proxy", "Selector", ["Auto", "Fallback"] + names[:18]),
              ("Auto", "URLTest", names[:10]),
              ("Fallback", "Fallback", names[10:18])]
    group_entries = [(n,) + make_proxy(n, k, members) for n, k, members in groups]
    all_entries = group_entries + entries
    body = '{"proxies":{' + ','.join(compact(n) + ':' + compact(b) for n, b, _ in all_entries) + '}}'
    expected = '{"proxies":{' + ','.join(compact(n) + ':' + e for n, _, e in all_entries) + '}}'
    write_case('Proxies', 'full_3_groups_20_proxies', body, expected)
    gbody = '{"proxies":[' + ','.join(compact(b) for _, b, _ in group_entries) + ']}'
    gexpected = '{"proxies":[' + ','.join(e for _, _, e in group_entries) + ']}'
    write_case('Groups', 'full', gbody, gexpected)
    return entries


# ---- connections
METADATA = ["network", "type", "sourceIP", "destinationIP", "sourceGeoIP", "destinationGeoIP", "sourceIPASN",
            "destinationIPASN", "sourcePort", "destinationPort", "inboundIP", "inboundPort", "inboundName",
            "inboundUser", "host", "dnsMode", "uid", "process", "processPath", "specialProxy", "specialRules",
            "remoteDestination", "dscp", "sniffHost"]
CONNECTION = ["id", "metadata", "upload", "download", "start", "chains", "providerChains", "rule", "rulePayload"]


def ordered(obj, keys, null_for_absent):
    parts = []
    for k in keys:
        if k in obj:
            parts.append(compact(k) + ':' + (obj[k] if isinstance(obj[k], str) and obj[k].startswith('\0')
                                              else compact(obj[k])).lstrip('\0'))
        elif null_for_absent:
            parts.append(compact(k) + ':null')
    for k, v in obj.items():
        if k not in keys:
            parts.append(compact(k) + ':' + compact(v))
    return '{' + ','.join(parts) + '}'


def connections_case():
    conns, texts = [], []
    for i in range(50):
        md = {"network": rng.choice(["tcp", "udp", "quic"]),
              "type": rng.choice(["HTTP", "Socks5", "Tun", "Mixed", "ShadowSocks"]),
              "sourceIP": "198.18.0.%d" % (i + 1), "destinationIP": "104.16.%d.%d" % (i, i),
              "sourceIPASN": "", "destinationIPASN": "AS13335 Cloudflare, Inc.",
              "sourcePort": str(40000 + i), "destinationPort": rng.choice(["443", "80", "53"]),
              "inboundIP": "127.0.0.1", "inboundPort": "7890", "inboundName": "DEFAULT-MIXED", "inboundUser": "",
              "host": "h%d.example.com" % i, "dnsMode": rng.choice(["normal", "fake-ip", "redir-host", "hosts", ""]),
              "uid": rng.choice([0, 1000, 4294967295]), "process": "firefox", "processPath": "/usr/lib/firefox/firefox",
              "specialProxy": "", "specialRules": "", "remoteDestination": "", "dscp": rng.choice([0, 46, 255]),
              "sniffHost": rng.choice(["", "sniffed.example"])}
        geo = rng.randint(0, 3)
        if geo == 1:
            md["destinationGeoIP"] = ["US", "CN"]
        elif geo == 2:
            md["sourceGeoIP"] = None
            md["destinationGeoIP"] = []
        if i % 7 == 0:
            md["newMetadataField"] = {"nested": [1, 2.5, None]}
        md = shuffled(md)
        conn = {"id": "%08x-%04x-4%03x-8%03x-%012x" % (rng.getrandbits(32), i, i, i, rng.getrandbits(48)),
                "metadata": md, "upload": rng.choice([0, 1024, 18446744073709551615]),
                "download": rng.randint(0, 10 ** 12), "start": "2026-12-16T10:00:%02d.%06dZ" % (i % 60, i),
                "chains": ["🇭🇰 HK 01", "Proxy"] if i % 2 else ["DIRECT"],
                "rule": rng.choice(["Match", "DomainSuffix", "RuleSet"]), "rulePayload": rng.choice(["", "google.com", "ads"])}
        if i % 3 == 0:
            conn["providerChains"] = ["airport"] if i % 2 else []
        if i % 11 == 0:
            conn["providerChains"] = None
        if i % 10 == 0:
            conn["lastActivity"] = "2026-12-16T10:01:00Z"
        conns.append(conn)
        md_text = ordered({k: v for k, v in md.items() if v is not None}, METADATA, True)
        c_obj = dict(conn)
        c_obj["metadata"] = '\0' + md_text
        if c_obj.get("providerChains", 0) is None:
            del c_obj["providerChains"]
        texts.append(ordered(c_obj, CONNECTION, True))
    body = compact({"downloadTotal": 123456789, "uploadTotal": 98765, "connections": conns, "memory": 52428800})
    expected = ('{"downloadTotal":123456789,"uploadTotal":98765,"connections":[' + ','.join(texts) + '],"memory":52428800}')
    write_case('Connections', 'full_50_connections', body, expected)


# ---- providers and rules
def providers_case(proxies):
    body_parts, out_parts = [], []
    for idx, (name, vehicle) in enumerate([("airport", "HTTP"), ("local", "File"), ("inline", "Inline")]):
        chosen = proxies[idx * 5: idx * 5 + 5]
        provider = {"name": name, "type": "Proxy", "vehicleType": vehicle, "proxies": [b for _, b, _ in chosen],
                    "testUrl": "https://www.gstatic.com/generate_204", "expectedStatus": "*"}
        out = ('{"name":%s,"type":"Proxy","vehicleType":%s,"proxies":[%s],"testUrl":"https://www.gstatic.com/generate_204",'
               '"expectedStatus":"*",' % (compact(name), compact(vehicle), ','.join(e for _, _, e in chosen)))
        if idx == 0:
            provider["updatedAt"] = "2026-12-16T09:59:59.5+08:00"
            provider["subscriptionInfo"] = {"Download": 5368709120, "Upload": 1073741824, "Total": 107374182400,
                                            "Expire": 1798761600, "Unknown": "skipped"}
            out += ('"updatedAt":"2026-12-16T09:59:59.5+08:00","subscriptionInfo":{"Upload":1073741824,'
                    '"Download":5368709120,"Total":107374182400,"Expire":1798761600}}')
        elif idx == 1:
            provider["updatedAt"] = "2026-12-16T08:00:00Z"
            provider["subscriptionInfo"] = None
            out += '"updatedAt":"2026-12-16T08:00:00Z","subscriptionInfo":null}'
        else:
            provider["vehicleType"] = {"Inline": None}
            provider["healthCheck"] = {"enable": False}
            out += '"updatedAt":null,"subscriptionInfo":null,"healthCheck":{"enable":false}}'
        body_parts.append(compact(name) + ':' + compact(shuffled(provider)))
        out_parts.append(compact(name) + ':' + out)
    write_case('ProxyProviders', 'full_with_subscription_info', '{"providers":{' + ','.join(body_parts) + '}}',
               '{"providers":{' + ','.join(out_parts) + '}}')
    write_case('ProxyProvider', 'full', body_parts[0].split(':', 1)[1], out_parts[0].split(':', 1)[1])


RULE_PROVIDER = ["behavior", "format", "name", "ruleCount", "type", "updatedAt", "vehicleType"]


def rule_providers_case():
    body, out = [], []
    for name, behavior, fmt, vehicle in [("reject", "Domain", "MrsRule", "HTTP"), ("cncidr", "IPCIDR", "YamlRule", "File"),
                                         ("apps", "Classical", "TextRule", "Inline")]:
        rp = {"behavior": behavior, "format": fmt, "name": name, "ruleCount": rng.randint(0, 4294967295),
              "type": "Rule", "updatedAt": "2026-12-16T00:00:00Z", "vehicleType": vehicle}
        if name == "apps":
            rp["payloadPreview"] = ["PROCESS-NAME,curl"]
        body.append(compact(name) + ':' + compact(shuffled(rp)))
        out.append(compact(name) + ':' + ordered(rp, RULE_PROVIDER, True))
    write_case('RuleProviders', 'full', '{"providers":{' + ','.join(body) + '}}', '{"providers":{' + ','.join(out) + '}}')


RULE = ["type", "index", "payload", "proxy", "size"]


def rules_case():
    types = ["Domain", "DomainSuffix", "DomainKeyword", "GeoSite", "GeoIP", "IPCIDR", "SrcIPCIDR", "DstPort",
             "ProcessName", "RuleSet", "AND", "OR", "NOT", "SubRules", "Match", "Foo", ""]
    body, out = [], []
    for i in range(40):
        r = {"type": rng.choice(types), "index": i, "payload": "payload-%d" % i, "proxy": rng.choice(["Proxy", "DIRECT", "REJECT"]),
             "size": rng.choice([-1, 0, 12345])}
        if i % 9 == 0:
            r["extra"] = {"disabled": False, "hitCount": i}
        body.append(compact(shuffled(r)))
        out.append(ordered(r, RULE, True))
    write_case('Rules', 'full', '{"rules":[' + ','.join(body) + ']}', '{"rules":[' + ','.join(out) + ']}')


if __name__ == '__main__':
    entries = proxies_case()
    connections_case()
    providers_case(entries)
    rule_providers_case()
    rules_case()
