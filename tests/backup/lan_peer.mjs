// An independent peer of the LAN backup transfer, on Node's built-in modules only.
//
//   node lan_peer.mjs send HOST PORT PUBLIC_KEY SESSION_ID CODE CASE
//     sends a small archive-sized payload to a receiver, shaped by CASE, and prints
//     every line the receiver writes back (one JSON text per line).
//   node lan_peer.mjs receive CODE OUT
//     listens on 127.0.0.1, prints {"port","publicKey","sessionId"}, takes one transfer,
//     checks the proof, decrypts and writes the archive to OUT; prints the outcome.
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';

const MAGIC = 'QUORVI_LAN_BACKUP';
const LEGACY_MAGIC = 'PERNWICK_LAN_BACKUP';
const LABEL = 'quorvi-lan-pair';
const LEGACY_LABEL = 'pernwick-lan-pair';
// The DER prefix of an X25519 public key in SubjectPublicKeyInfo form.
const SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');

function publicKeyObject(raw) {
  return crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
}

function rawPublic(keyObject) {
  return keyObject.export({ format: 'der', type: 'spki' }).subarray(SPKI_PREFIX.length);
}

function deriveKeys(secret, sessionId, code, label) {
  const okm = Buffer.from(crypto.hkdfSync('sha256', secret, sessionId, Buffer.from(code + label), 64));
  return { enc: okm.subarray(0, 32), mac: okm.subarray(32, 64) };
}

function proof(mac, sessionId, receiverPublic, senderPublic) {
  return crypto.createHmac('sha256', mac).update(Buffer.concat([sessionId, receiverPublic, senderPublic])).digest('hex');
}

function lines(socket, onLine) {
  let pending = '';
  socket.on('data', (chunk) => {
    pending += chunk.toString('utf8');
    let at;
    while ((at = pending.indexOf('\n')) >= 0) {
      onLine(pending.slice(0, at));
      pending = pending.slice(at + 1);
    }
  });
}

function send([host, port, publicKeyB64, sessionHex, code, kase]) {
  const receiverPublic = Buffer.from(publicKeyB64, 'base64');
  const sessionId = Buffer.from(sessionHex, 'hex');
  const own = crypto.generateKeyPairSync('x25519');
  const ownPublic = rawPublic(own.publicKey);
  const secret = crypto.diffieHellman({ privateKey: own.privateKey, publicKey: publicKeyObject(receiverPublic) });
  const magic = kase === 'legacy' ? LEGACY_MAGIC : MAGIC;
  const keys = deriveKeys(secret, sessionId, code, magic === LEGACY_MAGIC ? LEGACY_LABEL : LABEL);
  const archive = crypto.randomBytes(4096);
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', keys.enc, nonce);
  let payload = Buffer.concat([cipher.update(archive), cipher.final(), cipher.getAuthTag()]);
  if (kase === 'tamper') payload[0] ^= 1;
  let sha = crypto.createHash('sha256').update(payload).digest('hex');
  if (kase === 'wrong_sha') sha = '0'.repeat(64);
  const header = {
    deviceName: 'Peer', deviceType: 'desktop', encryption: 'AES-256-GCM-SESSION', hostName: 'peer', magic,
    nonce: nonce.toString('base64'), pairingProof: proof(keys.mac, sessionId, receiverPublic, ownPublic),
    platform: 'linux', publicKey: ownPublic.toString('base64'), sessionId: sessionHex, sha256: sha,
    size: payload.length, version: 3,
  };
  if (kase === 'size') header.size = 536870945;
  if (kase === 'version2') header.version = 2;
  if (kase === 'stale_session') header.sessionId = 'f'.repeat(32);
  if (kase === 'short_key') header.publicKey = crypto.randomBytes(31).toString('base64');
  const socket = net.connect(Number(port), host);
  socket.on('connect', () => {
    if (kase === 'long_header') {
      socket.write('x'.repeat(16384));
      return;
    }
    socket.write(JSON.stringify(header) + '\n');
  });
  lines(socket, (line) => {
    console.log(JSON.stringify(line));
    if (line === 'READY') {
      if (kase === 'halfway') {
        socket.end(payload.subarray(0, payload.length >> 1));
        return;
      }
      socket.write(payload);
    }
    if (line !== 'READY') socket.end();
  });
  socket.on('error', () => {});
  socket.on('close', () => console.log(JSON.stringify('closed')));
}

function receive([code, out]) {
  const own = crypto.generateKeyPairSync('x25519');
  const ownPublic = rawPublic(own.publicKey);
  const sessionId = crypto.randomBytes(16);
  const server = net.createServer((socket) => {
    let header = null;
    let pending = Buffer.alloc(0);
    const parts = [];
    let received = 0;
    let keys = null;
    socket.on('data', (chunk) => {
      if (!header) {
        pending = Buffer.concat([pending, chunk]);
        const at = pending.indexOf(10);
        if (at < 0) return;
        header = JSON.parse(pending.subarray(0, at).toString('utf8'));
        chunk = pending.subarray(at + 1);
        const senderPublic = Buffer.from(header.publicKey, 'base64');
        const secret = crypto.diffieHellman({ privateKey: own.privateKey, publicKey: publicKeyObject(senderPublic) });
        keys = deriveKeys(secret, sessionId, code, LABEL);
        const expected = proof(keys.mac, sessionId, ownPublic, senderPublic);
        if (header.pairingProof !== expected || header.sessionId !== sessionId.toString('hex')) {
          console.log(JSON.stringify({ proof: false }));
          socket.end('ERROR 配对码错误，请重新输入\n');
          return;
        }
        socket.write('READY\n');
      }
      parts.push(chunk);
      received += chunk.length;
      if (received < header.size) return;
      const payload = Buffer.concat(parts);
      const decipher = crypto.createDecipheriv('aes-256-gcm', keys.enc, Buffer.from(header.nonce, 'base64'));
      decipher.setAuthTag(payload.subarray(payload.length - 16));
      const archive = Buffer.concat([decipher.update(payload.subarray(0, payload.length - 16)), decipher.final()]);
      fs.writeFileSync(out, archive);
      console.log(JSON.stringify({ proof: true, size: header.size, sha: crypto.createHash('sha256').update(payload).digest('hex') === header.sha256 }));
      socket.end('OK\n');
      server.close();
    });
  });
  server.listen(0, '127.0.0.1', () => {
    console.log(JSON.stringify({ port: server.address().port, publicKey: ownPublic.toString('base64'), sessionId: sessionId.toString('hex') }));
  });
}

const [mode, ...rest] = process.argv.slice(2);
if (mode === 'send') send(rest);
else if (mode === 'receive') receive(rest);
else {
  console.error('usage: lan_peer.mjs send|receive ...');
  process.exit(2);
}
