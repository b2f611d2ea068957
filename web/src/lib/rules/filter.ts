// The fleet filter: one text that narrows both the host and the VM tables.

import type { Host, VM } from '../types';
import { osLabel } from './host';
import { addressShown, lifecycleOf, networkLabel, powerShown } from './vm';

export function filterNeedle(text: string): string {
  return text.trim().toLowerCase();
}

export function hostHaystack(h: Host): string {
  return [h.name, osLabel(h), h.bridge_cidr, h.status, h.online ? 'online' : 'offline']
    .join(' ')
    .toLowerCase();
}

// A VM's host is shown by name, or by the first 8 characters of its id when unknown.
export function vmHostName(vm: Pick<VM, 'host_id'>, hostsById: Map<string, Host>): string {
  return hostsById.get(vm.host_id)?.name ?? vm.host_id.slice(0, 8);
}

export function vmHaystack(vm: VM, hostsById: Map<string, Host>): string {
  return [
    vm.name,
    vmHostName(vm, hostsById),
    lifecycleOf(vm),
    powerShown(vm),
    addressShown(vm),
    networkLabel(vm)
  ]
    .join(' ')
    .toLowerCase();
}

export function filterHosts(hosts: Host[], needle: string): Host[] {
  return needle ? hosts.filter((h) => hostHaystack(h).includes(needle)) : hosts;
}

export function filterVMs(vms: VM[], hostsById: Map<string, Host>, needle: string): VM[] {
  return needle ? vms.filter((v) => vmHaystack(v, hostsById).includes(needle)) : vms;
}

// A section count: "3", or "1/3" while filtering.
export function countText(matching: number, total: number, filtering: boolean): string {
  return filtering ? `${matching}/${total}` : String(total);
}
