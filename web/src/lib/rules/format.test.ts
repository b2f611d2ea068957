import { describe, expect, it } from 'vitest';
import { allocationBar, dialAddress, exposureAddress, exposureSessions, historyLine, shortFingerprint } from './format';

describe('shortFingerprint', () => {
  it.each([
    ['SHA256:abcdefghijklmnopqrstuvwxyz', 'SHA256:abcdefghijkl…'],
    ['SHA256:abcdefghijkl', 'SHA256:abcdefghijkl'],
    ['MD5:abcdefghijklmnopqrstuvwxyz', 'MD5:abcdefghijklmnopqrstuvwxyz'],
    ['', '']
  ])('%s', (fp, want) => expect(shortFingerprint(fp)).toBe(want));
});

describe('dialAddress', () => {
  it.each([
    ['192.0.2.1', 30000, '192.0.2.1:30000'],
    ['2001:db8::1', 30001, '[2001:db8::1]:30001'],
    ['host.example', 22, 'host.example:22']
  ])('%s %d', (h, p, want) => expect(dialAddress(h, p)).toBe(want));
});

describe('exposureAddress', () => {
  it.each([
    ['own address', { host_addr: '192.0.2.1', host_port: 30000 }, '198.51.100.1', '192.0.2.1:30000'],
    ['IPv6 uplink when own is empty', { host_addr: '', host_port: 30000 }, '2001:db8::7', '[2001:db8::7]:30000'],
    ['neither', { host_addr: '', host_port: 30000 }, '', '']
  ])('%s', (_n, e, uplink, want) => expect(exposureAddress(e, uplink)).toBe(want));
});

describe('exposureSessions', () => {
  it('counters', () =>
    expect(exposureSessions({ active: 2, refused: 1, dropped: 0 })).toBe(
      '2 open · 1 refused, 0 dropped since agent start'
    ));
  it('none', () => expect(exposureSessions(null)).toBe(''));
});

describe('allocationBar', () => {
  it.each([
    [63, 100, { percent: 63, free: 37, over: 0, level: 'ok' }],
    [70, 100, { percent: 70, free: 30, over: 0, level: 'warm' }],
    [89, 100, { percent: 89, free: 11, over: 0, level: 'warm' }],
    [90, 100, { percent: 90, free: 10, over: 0, level: 'hot' }],
    [120, 100, { percent: 100, free: 0, over: 20, level: 'hot' }],
    [5, 0, { percent: 0, free: 0, over: 0, level: 'ok' }],
    [1, 3, { percent: 33, free: 2, over: 0, level: 'ok' }]
  ])('%d of %d', (used, total, want) => expect(allocationBar(used, total)).toEqual(want));
});

describe('historyLine', () => {
  it.each([
    ['vm.create', { vm_id: 'x' }, 'Created'],
    ['vm.power', { power: 'stopped' }, 'Power → stopped'],
    ['vm.power', {}, 'Power → ?'],
    ['vm.delete', {}, 'Deleted'],
    ['vm.restore', {}, 'Restored'],
    ['vm.reap', { reason: 'destroyed after tombstone grace' }, 'Destroyed (destroyed after tombstone grace)'],
    ['vm.reap', 'not json', 'Destroyed (?)'],
    ['exposure.create', { guest_port: '80', host_port: '30000', protocol: 'udp' }, 'Exposed guest :80/udp on host :30000'],
    ['exposure.create', { guest_port: '80', host_port: '30000' }, 'Exposed guest :80/tcp on host :30000'],
    ['exposure.delete', { guest_port: '80', protocol: 'tcp' }, 'Exposure removed (guest :80/tcp)'],
    ['host.enroll', {}, 'host.enroll']
  ])('%s %o', (action, detail, want) => expect(historyLine(action, detail)).toBe(want));
});
