// Small shared texts: fingerprints, dial addresses, exposure counters, allocation bars and
// the history line of an audit event.

import { rules } from '../texts';
import type { ExposureSessions } from '../types';

export function shortFingerprint(fp: string): string {
  return fp.startsWith('SHA256:') && fp.length > 19 ? fp.slice(0, 19) + rules.ellipsis : fp;
}

// host:port, with an IPv6 host in square brackets.
export function dialAddress(host: string, port: number | string): string {
  return (host.includes(':') ? `[${host}]` : host) + ':' + port;
}

export function exposureSessions(s: ExposureSessions | null | undefined): string {
  return s ? rules.sessions(s.active, s.refused, s.dropped) : '';
}

export type BarLevel = 'ok' | 'warm' | 'hot';

export interface AllocationBar {
  percent: number;
  free: number;
  over: number;
  level: BarLevel;
}

export function allocationBar(used: number, total: number): AllocationBar {
  if (total <= 0) return { percent: 0, free: 0, over: 0, level: 'ok' };
  const percent = Math.min(100, Math.round((used / total) * 100));
  return {
    percent,
    free: Math.max(0, total - used),
    over: Math.max(0, used - total),
    level: percent >= 90 ? 'hot' : percent >= 70 ? 'warm' : 'ok'
  };
}

function field(detail: unknown, key: string): string {
  if (detail && typeof detail === 'object' && key in detail) {
    const v = (detail as Record<string, unknown>)[key];
    if (v !== null && v !== undefined && v !== '') return String(v);
  }
  return '';
}

export function historyLine(action: string, detail: unknown): string {
  const h = rules.history;
  const q = (key: string) => field(detail, key) || h.unknownValue;
  switch (action) {
    case 'vm.create':
      return h.created;
    case 'vm.power':
      return h.power(q('power'));
    case 'vm.delete':
      return h.deleted;
    case 'vm.restore':
      return h.restored;
    case 'vm.reap':
      return h.destroyed(q('reason'));
    case 'exposure.create':
      return h.exposed(
        field(detail, 'guest_port'),
        field(detail, 'protocol') || 'tcp',
        field(detail, 'host_port')
      );
    case 'exposure.delete':
      return h.exposureRemoved(field(detail, 'guest_port'), field(detail, 'protocol'));
    default:
      return action;
  }
}

// Where to dial an exposure: its own host address, else the host's uplink address; '' when
// neither is known yet.
export function exposureAddress(
  e: { host_addr: string; host_port: number },
  uplink: string | undefined
): string {
  const addr = e.host_addr || uplink || '';
  return addr ? dialAddress(addr, e.host_port) : '';
}
