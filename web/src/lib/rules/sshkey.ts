// The client-side check of an OpenSSH public key line before a VM create: one key, of a
// type the guest's sshd knows, whose base64 blob really is that key. It catches the usual
// paste mistakes (a private key, two keys, a cut-off line) before the server refuses them.

const curvePoint: Record<string, number> = { nistp256: 65, nistp384: 97, nistp521: 133 };

const b64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// Standard base64 with up to two "=" at the end; null when it is not.
export function decodeBase64(text: string): Uint8Array | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  const body = text.replace(/=+$/, '');
  if (body.length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((body.length * 3) / 4));
  let bits = 0;
  let acc = 0;
  let n = 0;
  for (const c of body) {
    acc = (acc << 6) | b64.indexOf(c);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (acc >> bits) & 0xff;
    }
  }
  return out;
}

// Splits a key blob into its length-prefixed fields; null when a length is zero or runs past
// the end.
export function splitFields(blob: Uint8Array): Uint8Array[] | null {
  const fields: Uint8Array[] = [];
  let i = 0;
  while (i < blob.length) {
    if (i + 4 > blob.length) return null;
    const len = ((blob[i] << 24) | (blob[i + 1] << 16) | (blob[i + 2] << 8) | blob[i + 3]) >>> 0;
    i += 4;
    if (len === 0 || i + len > blob.length) return null;
    fields.push(blob.subarray(i, i + len));
    i += len;
  }
  return fields;
}

// Names are short; a long field is never a type or curve name (and would not fit a spread).
const text = (b: Uint8Array) => (b.length > 64 ? '' : String.fromCharCode(...b));

function fitsType(type: string, rest: Uint8Array[]): boolean {
  const sk = type.startsWith('sk-');
  if (sk) {
    // A security key adds its application ("ssh:") after the key itself.
    if (rest.length === 0) return false;
    rest = rest.slice(0, -1);
  }
  if (type === 'ssh-ed25519' || type === 'sk-ssh-ed25519@openssh.com') {
    return rest.length === 1 && rest[0].length === 32;
  }
  if (type === 'ssh-rsa') return rest.length === 2;
  const m = /^(?:sk-)?ecdsa-sha2-(nistp256|nistp384|nistp521)(@openssh\.com)?$/.exec(type);
  if (m && sk === !!m[2]) {
    const [curve, point] = rest;
    return (
      rest.length === 2 &&
      text(curve) === m[1] &&
      point.length === curvePoint[m[1]] &&
      point[0] === 4
    );
  }
  return false;
}

// True when `key` is empty or one well-formed public key line (a comment may follow).
export function publicKeyAcceptable(key: string): boolean {
  const trimmed = key.trim();
  if (trimmed === '') return true;
  if (/[\r\n]/.test(trimmed)) return false;
  const [type, data] = trimmed.split(/\s+/);
  if (!data) return false;
  const blob = decodeBase64(data);
  if (!blob) return false;
  const fields = splitFields(blob);
  if (!fields || fields.length === 0 || text(fields[0]) !== type) return false;
  return fitsType(type, fields.slice(1));
}
