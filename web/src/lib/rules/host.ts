// Display rules for one host.

import { common, fleet, rules } from '../texts';
import type { Host } from '../types';
import { shortDuration } from './duration';

export const stuckAfterSeconds = 180;

export function hostStatusLabel(h: Pick<Host, 'status' | 'online'>): string {
  return h.online ? h.status : h.status + rules.offlineSuffix;
}

type UpgradeFields = Pick<Host, 'pending_upgrade' | 'online' | 'agent_version'>;

// An offer the agent has not taken after three minutes while reporting all along.
export function stuckUpgrade(h: UpgradeFields): boolean {
  const p = h.pending_upgrade;
  return !!p && h.online && h.agent_version !== p.version && p.age_s >= stuckAfterSeconds;
}

export function logHint(os: string): string {
  if (os === 'darwin') return rules.logHintDarwin;
  if (os === 'linux') return rules.logHintLinux;
  return '';
}

export function stuckUpgradeText(h: UpgradeFields & Pick<Host, 'os'>): string {
  const p = h.pending_upgrade;
  if (!p) return '';
  return rules.stuckUpgrade(
    p.version,
    shortDuration(p.age_s),
    h.agent_version || rules.noVersion,
    logHint(h.os)
  );
}

function capitalise(s: string): string {
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

// The fleet table's OS column: "Debian 12", else the pretty name, else the enrolled OS.
export function osLabel(h: Pick<Host, 'os_id' | 'os_version' | 'os_pretty' | 'os'>): string {
  if (h.os_id && h.os_version) return `${capitalise(h.os_id)} ${h.os_version}`;
  return h.os_pretty || h.os || common.none;
}

export interface Load {
  ratio: number; // load1 per vCPU
  text: string; // the ratio with two decimals
  percent: number; // meter fill, at most 100
  over: boolean; // above 1
  title: string;
}

// The load meter, only for an online host with metrics and a known vCPU count.
export function hostLoad(h: Pick<Host, 'online' | 'metrics' | 'capacity'>): Load | null {
  if (!h.online || !h.metrics || !(h.capacity?.vcpus > 0)) return null;
  const ratio = h.metrics.load1 / h.capacity.vcpus;
  return {
    ratio,
    text: ratio.toFixed(2),
    percent: Math.min(100, Math.max(0, ratio * 100)),
    over: ratio > 1,
    title: fleet.loadTitle(String(h.metrics.load1), h.capacity.vcpus)
  };
}

// "Used / total" cells: allocated, "/", capacity ("?" when zero); bold when over.
export function usedTotal(allocated: number, capacity: number): { text: string; over: boolean } {
  const cap = capacity > 0 ? String(capacity) : fleet.capacityUnknown;
  return { text: `${allocated}/${cap}`, over: capacity > 0 && allocated > capacity };
}

export function guestNetworkCell(h: Pick<Host, 'bridge_cidr' | 'host_networks'>): {
  cidr: string;
  networks: string;
} {
  return {
    cidr: h.bridge_cidr || common.none,
    networks: h.host_networks?.length ? h.host_networks.join(', ') : ''
  };
}

// The host view's OS fact: pretty name (or enrolled OS) and architecture.
export function osFact(h: Pick<Host, 'os_pretty' | 'os' | 'arch'>): string {
  return `${h.os_pretty || h.os} (${h.arch})`;
}

export function statusTitle(h: Pick<Host, 'os_pretty' | 'os' | 'kernel'>): string {
  return [h.os_pretty || h.os, h.kernel].filter(Boolean).join(common.sep);
}
