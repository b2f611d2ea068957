// Volume claims as the fleet table and the create-VM picker show them.

import { fleet } from '../texts';
import type { Host, VolumeClaim } from '../types';

// Why a claim cannot be attached to a new VM on `hostId`, or '' when it can.
export function claimUnusableReason(c: VolumeClaim, hostId: string): string {
  if (c.vm_id) return fleet.claimHeldBy(c.vm_id);
  if (c.host_id && c.host_id !== hostId) return fleet.claimBoundTo(c.host_id);
  if (c.status === 'available') return '';
  return fleet.claimForAttachment(c.status || fleet.claimNotAvailable);
}

// The reason for a ticked claim id, including one that no longer exists.
export function selectedClaimReason(id: string, claims: VolumeClaim[], hostId: string): string {
  const c = claims.find((x) => x.id === id);
  return c ? claimUnusableReason(c, hostId) : fleet.claimGone;
}

export function capitalise(s: string): string {
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

// "Available", "Provisioning · host offline", "Unknown"...
export function claimStatusText(c: VolumeClaim, hostsById: Map<string, Host>): string {
  let text = c.status ? capitalise(c.status) : fleet.claimStatusUnknown;
  if (c.present === false) {
    text += fleet.claimAbsent;
  } else if (c.host_id && !hostsById.get(c.host_id)?.online) {
    text += fleet.claimHostOffline;
  }
  return text;
}

export function claimPresentText(c: Pick<VolumeClaim, 'present'>): string {
  if (c.present === null || c.present === undefined) return fleet.presentUnknown;
  return c.present ? fleet.presentYes : fleet.presentNo;
}

// Hosts that may take a new volume: online and enrolled.
export function volumeHostUsable(h: Pick<Host, 'online' | 'status'>): boolean {
  return h.online && h.status === 'enrolled';
}

// Ticking keeps the order of ticks; an unusable claim cannot be newly ticked.
export function toggleClaim(
  selected: string[],
  id: string,
  claims: VolumeClaim[],
  hostId: string
): string[] {
  if (selected.includes(id)) return selected.filter((x) => x !== id);
  return selectedClaimReason(id, claims, hostId) ? selected : [...selected, id];
}

export function incompatibleSelection(
  selected: string[],
  claims: VolumeClaim[],
  hostId: string
): boolean {
  return selected.some((id) => selectedClaimReason(id, claims, hostId) !== '');
}

export function clearIncompatible(
  selected: string[],
  claims: VolumeClaim[],
  hostId: string
): string[] {
  return selected.filter((id) => selectedClaimReason(id, claims, hostId) === '');
}

// The largest claim the server accepts, in GB.
export const maxClaimGB = 4096;
