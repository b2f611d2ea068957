// Display rules for one VM, shared by the fleet, host and VM views.

import { common, rules } from '../texts';
import type { TrustedCA, UserCA, VM } from '../types';

type LifecycleFields = Pick<VM, 'lifecycle' | 'deleted' | 'phase' | 'status'>;

// The server's derived lifecycle, or a best guess from the raw fields when it sent none.
export function lifecycleOf(vm: LifecycleFields): string {
  if (vm.lifecycle) return vm.lifecycle;
  if (vm.deleted) return rules.deleting;
  return vm.phase || vm.status || rules.lifecycleUnknown;
}

export function phaseWord(vm: Pick<VM, 'deleted' | 'phase' | 'status'>): string {
  if (vm.deleted) return rules.deleting;
  return vm.phase || vm.status;
}

export function powerShown(vm: LifecycleFields & Pick<VM, 'actual_power' | 'power_state'>): string {
  if (lifecycleOf(vm) === 'unreachable') return common.none;
  return vm.actual_power || vm.power_state;
}

export function lifecycleDetail(vm: LifecycleFields & Pick<VM, 'status_detail'>): string {
  const lc = lifecycleOf(vm);
  if (lc === 'unreachable') return rules.unreachableDetail;
  if (lc === 'creating') return vm.status_detail;
  return '';
}

export function addressShown(vm: Pick<VM, 'assigned_ip'>): string {
  return vm.assigned_ip || common.none;
}

export function namedNetworkAddress(vm: Pick<VM, 'network' | 'network_ip'>): string {
  return vm.network && vm.network_ip ? vm.network_ip : '';
}

export function networkLabel(vm: Pick<VM, 'network' | 'network_ip'>): string {
  if (!vm.network) return '';
  const addr = namedNetworkAddress(vm);
  return addr ? vm.network + common.sep + addr : vm.network;
}

// True when the tenant registered a CA since the guest was created: a certificate from that
// CA will not open this guest.
export function staleTrust(
  vm: { trusted_cas: TrustedCA[] | null },
  userCAs: UserCA[],
  userCAsLoaded: boolean
): boolean {
  if (!userCAsLoaded || !vm.trusted_cas) return false;
  const trusted = new Set(vm.trusted_cas.map((ca) => ca.fingerprint));
  return userCAs.some((ca) => !trusted.has(ca.fingerprint));
}

export type PowerAction = 'stop' | 'start' | null;

export function powerAction(vm: LifecycleFields & Pick<VM, 'power_state'>): PowerAction {
  const lc = lifecycleOf(vm);
  if (lc !== 'ready' && lc !== 'stopped') return null;
  return vm.power_state === 'running' ? 'stop' : 'start';
}

// The desired power state that a power action asks for.
export function powerTarget(action: 'stop' | 'start'): 'stopped' | 'running' {
  return action === 'stop' ? 'stopped' : 'running';
}

export function deleteQuestion(vm: LifecycleFields & Pick<VM, 'name'>): string {
  return lifecycleOf(vm) === 'creating'
    ? rules.deleteQuestionCreating(vm.name)
    : rules.deleteQuestion(vm.name);
}

// The time until the host destroys a quarantined guest, from `now` in Unix seconds.
export function teardownCountdown(destroyAt: number, now: number): string {
  if (!destroyAt) return '';
  const left = destroyAt - now;
  if (left <= 0) return rules.anyMoment;
  if (left < 60) return `~${Math.max(10, Math.round(left / 10) * 10)}s`;
  return `~${Math.ceil(left / 60)}m`;
}
