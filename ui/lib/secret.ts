// The controller secret the settings and the profile editor offer to generate.

const SECRET_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

// 32 characters, each uniform over the 62: bytes of 248 and above are drawn again so
// that the modulo does not favour the first letters.
export function generateSecret(random: (bytes: Uint8Array) => void = (b) => crypto.getRandomValues(b)): string {
  let out = '';
  const buffer = new Uint8Array(64);
  while (out.length < 32) {
    random(buffer);
    for (const byte of buffer) {
      if (byte >= 248) continue;
      out += SECRET_ALPHABET[byte % 62];
      if (out.length === 32) break;
    }
  }
  return out;
}
