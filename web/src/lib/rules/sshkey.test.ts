import { describe, expect, it } from 'vitest';
import { decodeBase64, publicKeyAcceptable, splitFields } from './sshkey';

// Real keys made with ssh-keygen.
const ed25519 =
  'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJcBFoQDw/8bdbUVlCzKNR7nkm/SKjSOPvbhgTZaF+QD user@laptop';
const rsa =
  'ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQCY2SqUHnez1dSjwvTh/G+4RisaR6iL5+zg7Gn5BIrIMmQqK/NloiNbceahhMXFBeqt9G3lftTr85rXyOCtyf49LBIvvCyY/AE4cFIhB3yE8WS6IikvOgObM7EhIo1cyzI187VBv1ZbyCqX/la1c7+WvCGxpamdZh2M3XxS5ETH8FrPzOnH7X8YPkIBJJUtqpBCMNufqp39EvrtusiMPxzef1gDssda2mbJuG0CzZYGes8Za5hfEpUkCy+ft2kFwrOsZ0zSUrgRrt9MKwZILh1zN/cGtsikGVI6JEoDmZY0wORfwceGBh0gmb3WLx7Vp4ye0PtbPfMxlCICpm7oEe0F user@laptop';
const p256 =
  'ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBJmRSAwoqDS7QesenaY0no1r7wZwOI6PcsrEuWvFM2W04IzmobZ6goy2Fzmwe6kxdh5MpVjtadJ8LIhkVHD7thw= user@laptop';
const p384 =
  'ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBIfmGE5jvL/4rWNXn1YNBhBWswqMarbkI3fSyWUBtl8xgQ59AhiSnO0uM2Xvw/KHh2lKCHkfbvh9NqyJrIkLQtjbII26vf6kgej51jh9xR/r/flIhs1cpjYEyH/rtWkZ9w== user@laptop';
const p521 =
  'ecdsa-sha2-nistp521 AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBAEXPVQeZBntRQuil+GekLQhfTUoIOxT9RsWakcJd0iy2B+r7wNKWvI4jlp2l3U5Zbl/axkaquwj9LDcbKNoQRaUwgDaY2iJgrRVfVWLbro5rLD3gBZBwgR0iHXYQKDgsmGgYolzqTCYGA4ZpIKsGDn/TZk5XyoOouWGns+EdaT+e3UU2w== user@laptop';

// Builds a key line from fields, for shapes no key file on this machine has.
function field(v: string | Uint8Array): Uint8Array {
  const bytes = typeof v === 'string' ? new TextEncoder().encode(v) : v;
  const out = new Uint8Array(4 + bytes.length);
  new DataView(out.buffer).setUint32(0, bytes.length);
  out.set(bytes, 4);
  return out;
}
function line(type: string, ...fields: (string | Uint8Array)[]): string {
  const parts = fields.map(field);
  const blob = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let i = 0;
  for (const p of parts) {
    blob.set(p, i);
    i += p.length;
  }
  return `${type} ${Buffer.from(blob).toString('base64')}`;
}
const bytes = (n: number, first = 4) => {
  const b = new Uint8Array(n).fill(7);
  b[0] = first;
  return b;
};

describe('publicKeyAcceptable', () => {
  it.each([
    ['empty', '', true],
    ['blank', '  \n ', true],
    ['ed25519 with comment', ed25519, true],
    ['ed25519 without comment', ed25519.split(' ').slice(0, 2).join(' '), true],
    ['ed25519 with surrounding blanks', `  ${ed25519}\n`, true],
    ['rsa', rsa, true],
    ['ecdsa nistp256', p256, true],
    ['ecdsa nistp384', p384, true],
    ['ecdsa nistp521', p521, true],
    ['two keys on two lines', `${ed25519}\n${p256}`, false],
    ['type alone', 'ssh-ed25519', false],
    ['type that is not the blob type', ed25519.replace(/^ssh-ed25519/, 'ssh-rsa'), false],
    ['unknown type', line('ssh-dss', 'a', 'b', 'c', 'd'), false],
    ['cut-off base64', ed25519.split(' ')[0] + ' ' + ed25519.split(' ')[1].slice(0, 40), false],
    ['not base64', 'ssh-ed25519 AAAA$$$$', false],
    ['private key', '-----BEGIN OPENSSH PRIVATE KEY-----', false],
    ['ed25519 key field of 31 bytes', line('ssh-ed25519', 'ssh-ed25519', bytes(31)), false],
    ['ed25519 key field of 33 bytes', line('ssh-ed25519', 'ssh-ed25519', bytes(33)), false],
    ['ed25519 built', line('ssh-ed25519', 'ssh-ed25519', bytes(32)), true],
    ['ed25519 with a field left over', line('ssh-ed25519', 'ssh-ed25519', bytes(32), 'x'), false],
    ['rsa with one field', line('ssh-rsa', 'ssh-rsa', bytes(3)), false],
    ['rsa with three fields', line('ssh-rsa', 'ssh-rsa', bytes(3), bytes(9), bytes(1)), false],
    ['nistp256 built', line('ecdsa-sha2-nistp256', 'ecdsa-sha2-nistp256', 'nistp256', bytes(65)), true],
    ['nistp384 built', line('ecdsa-sha2-nistp384', 'ecdsa-sha2-nistp384', 'nistp384', bytes(97)), true],
    ['nistp521 built', line('ecdsa-sha2-nistp521', 'ecdsa-sha2-nistp521', 'nistp521', bytes(133)), true],
    ['nistp256 naming another curve', line('ecdsa-sha2-nistp256', 'ecdsa-sha2-nistp256', 'nistp384', bytes(65)), false],
    ['nistp256 with a nistp384 point', line('ecdsa-sha2-nistp256', 'ecdsa-sha2-nistp256', 'nistp256', bytes(97)), false],
    ['nistp384 with a short point', line('ecdsa-sha2-nistp384', 'ecdsa-sha2-nistp384', 'nistp384', bytes(96)), false],
    ['nistp521 point not starting with 4', line('ecdsa-sha2-nistp521', 'ecdsa-sha2-nistp521', 'nistp521', bytes(133, 2)), false],
    ['ecdsa without point', line('ecdsa-sha2-nistp256', 'ecdsa-sha2-nistp256', 'nistp256'), false],
    ['sk ed25519', line('sk-ssh-ed25519@openssh.com', 'sk-ssh-ed25519@openssh.com', bytes(32), 'ssh:'), true],
    ['sk ed25519 without application', line('sk-ssh-ed25519@openssh.com', 'sk-ssh-ed25519@openssh.com', bytes(32)), false],
    ['sk ecdsa nistp256', line('sk-ecdsa-sha2-nistp256@openssh.com', 'sk-ecdsa-sha2-nistp256@openssh.com', 'nistp256', bytes(65), 'ssh:'), true],
    ['sk ecdsa nistp384', line('sk-ecdsa-sha2-nistp384@openssh.com', 'sk-ecdsa-sha2-nistp384@openssh.com', 'nistp384', bytes(97), 'ssh:'), true],
    ['sk ecdsa nistp521', line('sk-ecdsa-sha2-nistp521@openssh.com', 'sk-ecdsa-sha2-nistp521@openssh.com', 'nistp521', bytes(133), 'ssh:'), true],
    ['sk ecdsa without application', line('sk-ecdsa-sha2-nistp256@openssh.com', 'sk-ecdsa-sha2-nistp256@openssh.com', 'nistp256', bytes(65)), false],
    ['sk prefix without suffix', line('sk-ecdsa-sha2-nistp256', 'sk-ecdsa-sha2-nistp256', 'nistp256', bytes(65), 'ssh:'), false],
    ['suffix without sk prefix', line('ecdsa-sha2-nistp256@openssh.com', 'ecdsa-sha2-nistp256@openssh.com', 'nistp256', bytes(65)), false]
  ])('%s', (_name, key, want) => expect(publicKeyAcceptable(key)).toBe(want));
});

describe('splitFields', () => {
  it.each([
    ['zero length field', [0, 0, 0, 0], null],
    ['length beyond the data', [0, 0, 0, 5, 1, 2], null],
    ['truncated length', [0, 0, 1], null],
    ['one field', [0, 0, 0, 2, 9, 8], 1],
    ['empty blob', [], 0]
  ])('%s', (_name, blob, want) => {
    const got = splitFields(new Uint8Array(blob));
    expect(got === null ? null : got.length).toBe(want);
  });
});

describe('decodeBase64', () => {
  it.each([
    ['aGVsbG8=', 'hello'],
    ['aGVsbG8', 'hello'],
    ['aGk=', 'hi'],
    ['', '']
  ])('%s', (text, want) => expect(new TextDecoder().decode(decodeBase64(text)!)).toBe(want));
  it.each(['aGVsbG8===', 'a', 'aG=k', 'a-b_'])('refuses %s', (text) => expect(decodeBase64(text)).toBeNull());
});
