import { describe, expect, it } from 'vitest';
import { makeHost } from '../testutil';
import {
  guestNetworkCell,
  hostLoad,
  hostStatusLabel,
  osFact,
  osLabel,
  statusTitle,
  stuckUpgrade,
  stuckUpgradeText,
  usedTotal
} from './host';

describe('hostStatusLabel', () => {
  it.each([
    [{ status: 'enrolled', online: true }, 'enrolled'],
    [{ status: 'enrolled', online: false }, 'enrolled · offline'],
    [{ status: 'decommissioning', online: false }, 'decommissioning · offline']
  ])('%o', (over, want) => expect(hostStatusLabel(makeHost(over))).toBe(want));
});

describe('stuckUpgrade', () => {
  const offer = (age_s: number) => ({ version: 'v0.0.9', age_s });
  it.each([
    ['179 s is still upgrading', { pending_upgrade: offer(179), agent_version: 'v0.0.8' }, false],
    ['180 s is stuck', { pending_upgrade: offer(180), agent_version: 'v0.0.8' }, true],
    ['no offer', { pending_upgrade: null, agent_version: 'v0.0.8' }, false],
    ['offline is not stuck', { pending_upgrade: offer(600), agent_version: 'v0.0.8', online: false }, false],
    ['already on the offered version', { pending_upgrade: offer(600), agent_version: 'v0.0.9' }, false],
    ['no version reported', { pending_upgrade: offer(600), agent_version: '' }, true]
  ])('%s', (_n, over, want) => expect(stuckUpgrade(makeHost(over))).toBe(want));

  it.each([
    [
      'linux',
      'v0.0.8',
      "Upgrade to v0.0.9 was offered 3m ago and this host is still reporting v0.0.8—the agent is not taking it. Read the agent's log on the host (journalctl -u tarno-agent) for the reason, then offer it again."
    ],
    [
      'darwin',
      '',
      "Upgrade to v0.0.9 was offered 3m ago and this host is still reporting no version—the agent is not taking it. Read the agent's log on the host (~/Library/Logs/tarno-agent.log) for the reason, then offer it again."
    ],
    [
      'plan9',
      'v0.0.8',
      "Upgrade to v0.0.9 was offered 3m ago and this host is still reporting v0.0.8—the agent is not taking it. Read the agent's log on the host for the reason, then offer it again."
    ]
  ])('text on %s', (os, agent, want) =>
    expect(stuckUpgradeText(makeHost({ os, agent_version: agent, pending_upgrade: { version: 'v0.0.9', age_s: 200 } }))).toBe(want)
  );
});

describe('osLabel', () => {
  it.each([
    [{ os_id: 'debian', os_version: '12' }, 'Debian 12'],
    [{ os_id: 'debian', os_version: '', os_pretty: 'Debian GNU/Linux trixie/sid' }, 'Debian GNU/Linux trixie/sid'],
    [{ os_id: '', os_version: '', os_pretty: '', os: 'linux' }, 'linux'],
    [{ os_id: '', os_version: '', os_pretty: '', os: '' }, '—']
  ])('%o', (over, want) => expect(osLabel(makeHost(over))).toBe(want));

  it('host view fact and status hover', () => {
    const h = makeHost({ os_pretty: '', os: 'linux', arch: 'arm64', kernel: '6.1' });
    expect(osFact(h)).toBe('linux (arm64)');
    expect(statusTitle(h)).toBe('linux · 6.1');
  });
});

describe('hostLoad', () => {
  const metrics = (load1: number) => ({
    uptime_s: 1, mem_used_mb: 1, mem_available_mb: 1, load1, load5: 0, load15: 0, disk_used_gb: 1, disk_free_gb: 1
  });
  it.each([
    ['half loaded', { metrics: metrics(4), capacity: { vcpus: 8, mem_mb: 1, disk_gb: 1 } }, '0.50', 50, false],
    ['over', { metrics: metrics(12), capacity: { vcpus: 8, mem_mb: 1, disk_gb: 1 } }, '1.50', 100, true],
    ['exactly one', { metrics: metrics(8), capacity: { vcpus: 8, mem_mb: 1, disk_gb: 1 } }, '1.00', 100, false]
  ])('%s', (_n, over, text, percent, isOver) => {
    const load = hostLoad(makeHost(over))!;
    expect(load.text).toBe(text);
    expect(load.percent).toBe(percent);
    expect(load.over).toBe(isOver);
  });
  it.each([
    ['offline', { online: false, metrics: metrics(1) }],
    ['no metrics', { metrics: null }],
    ['no vCPU count', { metrics: metrics(1), capacity: { vcpus: 0, mem_mb: 0, disk_gb: 0 } }]
  ])('none when %s', (_n, over) => expect(hostLoad(makeHost(over))).toBeNull());
  it('hover text', () =>
    expect(hostLoad(makeHost({ metrics: metrics(0.5), capacity: { vcpus: 4, mem_mb: 1, disk_gb: 1 } }))!.title).toBe(
      'load1 0.5 · 4 vCPU'
    ));
});

describe('cells', () => {
  it.each([
    [2, 8, '2/8', false],
    [9, 8, '9/8', true],
    [3, 0, '3/?', false]
  ])('usedTotal(%d, %d)', (a, c, text, over) => expect(usedTotal(a, c)).toEqual({ text, over }));
  it('guest network', () => {
    expect(guestNetworkCell(makeHost({ bridge_cidr: '', host_networks: [] }))).toEqual({ cidr: '—', networks: '' });
    expect(guestNetworkCell(makeHost({ host_networks: ['lab', 'dmz'] })).networks).toBe('lab, dmz');
  });
});
