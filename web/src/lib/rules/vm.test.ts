import { describe, expect, it } from 'vitest';
import { makeVM } from '../testutil';
import {
  addressShown,
  deleteQuestion,
  lifecycleDetail,
  lifecycleOf,
  namedNetworkAddress,
  networkLabel,
  phaseWord,
  powerAction,
  powerShown,
  staleTrust,
  teardownCountdown
} from './vm';

describe('lifecycleOf', () => {
  it.each([
    ['server value wins', { lifecycle: 'ready', deleted: true }, 'ready'],
    ['deleted', { lifecycle: '', deleted: true, phase: 'ready' }, 'deleting'],
    ['phase', { lifecycle: '', phase: 'creating', status: 'pending' }, 'creating'],
    ['status', { lifecycle: '', phase: '', status: 'pending' }, 'pending'],
    ['nothing', { lifecycle: '', phase: '', status: '' }, 'unknown']
  ])('%s', (_n, over, want) => expect(lifecycleOf(makeVM(over))).toBe(want));
});

describe('phaseWord', () => {
  it.each([
    [{ deleted: true, phase: 'ready' }, 'deleting'],
    [{ phase: 'creating', status: 'pending' }, 'creating'],
    [{ phase: '', status: 'failed' }, 'failed']
  ])('%o', (over, want) => expect(phaseWord(makeVM(over))).toBe(want));
});

describe('power and detail', () => {
  it.each([
    ['unreachable hides power', { lifecycle: 'unreachable', actual_power: 'running' }, '—', "tarno can't reach this VM's host"],
    ['actual power', { lifecycle: 'stopped', actual_power: 'stopped', power_state: 'running' }, 'stopped', ''],
    ['desired power when none reported', { lifecycle: 'creating', actual_power: '', power_state: 'running', status_detail: 'fetching image 40%' }, 'running', 'fetching image 40%'],
    ['ready has no detail', { lifecycle: 'ready', status_detail: 'x' }, 'running', '']
  ])('%s', (_n, over, power, detail) => {
    const vm = makeVM(over);
    expect(powerShown(vm)).toBe(power);
    expect(lifecycleDetail(vm)).toBe(detail);
  });
});

describe('addresses', () => {
  it.each([
    [{ assigned_ip: '', network: '', network_ip: '' }, '—', '', ''],
    [{ assigned_ip: '10.0.0.2', network: 'lab', network_ip: '192.168.5.9' }, '10.0.0.2', '192.168.5.9', 'lab · 192.168.5.9'],
    [{ assigned_ip: '10.0.0.2', network: 'lab', network_ip: '' }, '10.0.0.2', '', 'lab'],
    [{ assigned_ip: '10.0.0.2', network: '', network_ip: '192.168.5.9' }, '10.0.0.2', '', '']
  ])('%o', (over, addr, named, label) => {
    const vm = makeVM(over);
    expect(addressShown(vm)).toBe(addr);
    expect(namedNetworkAddress(vm)).toBe(named);
    expect(networkLabel(vm)).toBe(label);
  });
});

describe('staleTrust', () => {
  const a = { fingerprint: 'SHA256:a', label: 'a', pubkey: 'ssh-ed25519 A' };
  const b = { fingerprint: 'SHA256:b', label: 'b', pubkey: 'ssh-ed25519 B' };
  it.each([
    ['not loaded', [{ label: '', fingerprint: 'SHA256:a' }], [a, b], false, false],
    ['no record', null, [a, b], true, false],
    ['same set', [{ label: '', fingerprint: 'SHA256:a' }], [a], true, false],
    ['a CA registered since', [{ label: '', fingerprint: 'SHA256:a' }], [a, b], true, true],
    ['a CA removed since', [{ label: '', fingerprint: 'SHA256:a' }, { label: '', fingerprint: 'SHA256:b' }], [a], true, false],
    ['empty record', [], [a], true, true]
  ])('%s', (_n, trusted, cas, loaded, want) =>
    expect(staleTrust({ trusted_cas: trusted }, cas, loaded)).toBe(want)
  );
});

describe('powerAction', () => {
  it.each([
    [{ lifecycle: 'ready', power_state: 'running' }, 'stop'],
    [{ lifecycle: 'stopped', power_state: 'stopped' }, 'start'],
    [{ lifecycle: 'stopped', power_state: 'running' }, 'stop'],
    [{ lifecycle: 'creating', power_state: 'running' }, null],
    [{ lifecycle: 'unreachable', power_state: 'running' }, null],
    [{ lifecycle: 'failed', power_state: 'running' }, null],
    [{ lifecycle: 'deleting', power_state: 'running' }, null]
  ])('%o', (over, want) => expect(powerAction(makeVM(over))).toBe(want));
});

describe('deleteQuestion', () => {
  it('asks plainly once created', () =>
    expect(deleteQuestion(makeVM({ name: 'web', lifecycle: 'ready' }))).toBe('Delete VM web?'));
  it('warns while creating', () =>
    expect(deleteQuestion(makeVM({ name: 'web', lifecycle: 'creating' }))).toBe(
      'Delete VM web? It is still being created—deleting cancels the create.'
    ));
});

describe('teardownCountdown', () => {
  const now = 1_000_000;
  it.each([
    [0, ''],
    [now + 5, '~10s'],
    [now + 44, '~40s'],
    [now + 45, '~50s'],
    [now + 59, '~60s'],
    [now + 60, '~1m'],
    [now + 61, '~2m'],
    [now + 900, '~15m'],
    [now, 'any moment'],
    [now - 30, 'any moment']
  ])('destroy_at %d', (at, want) => expect(teardownCountdown(at, now)).toBe(want));
});
