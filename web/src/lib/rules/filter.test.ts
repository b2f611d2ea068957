import { describe, expect, it } from 'vitest';
import { makeHost, makeVM } from '../testutil';
import { countText, filterHosts, filterNeedle, filterVMs, vmHostName } from './filter';

const alpha = makeHost({ id: 'a'.repeat(32), name: 'alpha', os_id: 'ubuntu', os_version: '24.04' });
const beta = makeHost({ id: 'b'.repeat(32), name: 'beta', online: false, bridge_cidr: '10.100.7.0/24' });
const hosts = [alpha, beta];
const byId = new Map(hosts.map((h) => [h.id, h]));
const vms = [
  makeVM({ id: '1'.repeat(32), name: 'web', host_id: alpha.id, assigned_ip: '10.100.0.9' }),
  makeVM({ id: '2'.repeat(32), name: 'db', host_id: beta.id, lifecycle: 'unreachable', network: 'lab', network_ip: '192.168.9.4' }),
  makeVM({ id: '3'.repeat(32), name: 'orphan', host_id: 'c'.repeat(32) })
];

describe('fleet filter', () => {
  it.each([
    ['OS label only', 'Ubuntu 24', ['alpha'], []],
    ['offline word', 'offline', ['beta'], []],
    ['online word matches online hosts', ' ONLINE ', ['alpha'], []],
    ['bridge CIDR', '10.100.7', ['beta'], []],
    ['VM by host name', 'alpha', ['alpha'], ['web']],
    ['VM address', '10.100.0.9', [], ['web']],
    ['VM network label', 'lab · 192.168', [], ['db']],
    ['VM lifecycle', 'unreachable', [], ['db']],
    ['power shown as dash', '—', [], ['db']],
    ['unknown host by short id', 'cccccccc', [], ['orphan']],
    ['nothing', 'zzz', [], []],
    ['empty text keeps all', '   ', ['alpha', 'beta'], ['web', 'db', 'orphan']]
  ])('%s', (_n, text, wantHosts, wantVMs) => {
    const needle = filterNeedle(text);
    expect(filterHosts(hosts, needle).map((h) => h.name)).toEqual(wantHosts);
    expect(filterVMs(vms, byId, needle).map((v) => v.name)).toEqual(wantVMs);
  });

  it('host name of a VM', () => {
    expect(vmHostName(vms[0], byId)).toBe('alpha');
    expect(vmHostName(vms[2], byId)).toBe('cccccccc');
  });

  it.each([
    [1, 2, true, '1/2'],
    [2, 2, false, '2'],
    [0, 0, true, '0/0']
  ])('count %d of %d', (m, t, f, want) => expect(countText(m, t, f)).toBe(want));
});
