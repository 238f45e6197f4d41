// Parsing 5,000 share links of every scheme against Base64-decoding and URL-parsing them.
import { fileURLToPath } from 'node:url';
import { best, inChildren, load, report } from './measure.mjs';

if (inChildren(fileURLToPath(import.meta.url))) process.exit(0);

const { parseShareLinks } = await load(process.argv[2], 'share-links.mjs');
const b64 = (s) => Buffer.from(s).toString('base64');
const lines = [];
for (let i = 0; lines.length < 5_000; i++) {
  const host = `10.${i % 250}.${i % 200}.${i % 100}`;
  lines.push(
    [
      `ss://${b64(`aes-256-gcm:pw${i}`)}@${host}:8388?plugin=obfs-local%3Bobfs%3Dtls#SS%20${i}`,
      `vmess://${b64(JSON.stringify({ ps: `vm${i}`, add: host, port: '443', id: 'uuid', aid: '0', net: 'ws', tls: 'tls', path: '/p', host: 'h' }))}`,
      `vless://uuid-${i}@${host}:443?type=grpc&security=reality&pbk=K&sid=S&serviceName=g#VL${i}`,
      `trojan://pass${i}@${host}:443?type=ws&host=w&path=%2Fws&sni=s#TR${i}`,
      `hy2://pw${i}@${host}:20000-30000/?sni=s&obfs=salamander&obfs-password=o#H${i}`,
      `tuic://uu${i}%3Apw@${host}:443?congestion_control=bbr&alpn=h3#T${i}`,
      `hysteria://${host}:443?protocol=udp&upmbps=10&downmbps=50&auth=a#HY${i}`,
    ][i % 7],
  );
}
const text = lines.join('\n');
if (parseShareLinks(text).length !== lines.length) throw new Error('a link did not parse');
const floor = () => {
  let n = 0;
  for (const line of lines) {
    const body = line.slice(line.indexOf('://') + 3).split(/[@?#]/)[0];
    try {
      n += atob(body.replace(/-/g, '+').replace(/_/g, '/')).length;
    } catch {
      n++;
    }
    try {
      n += new URL(line).port.length;
    } catch {
      n++;
    }
  }
  return n;
};
report('share_links_parse', best(() => parseShareLinks(text), 20), best(floor, 20), 4);
