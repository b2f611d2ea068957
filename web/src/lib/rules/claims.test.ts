import { describe, expect, it } from 'vitest';
import { makeClaim, makeHost } from '../testutil';
import {
  claimPresentText,
  claimStatusText,
  claimUnusableReason,
  clearIncompatible,
  incompatibleSelection,
  selectedClaimReason,
  toggleClaim,
  volumeHostUsable
} from './claims';

const H = 'h1'.padEnd(32, '0');
const other = 'h2'.padEnd(32, '0');

describe('claimUnusableReason', () => {
  it.each([
    ['available on this host', {}, ''],
    ['held', { vm_id: 'vm9', status: 'attached' }, 'held by vm9'],
    ['another host', { host_id: other }, `bound to host ${other}`],
    ['provisioning', { status: 'provisioning' }, 'provisioning for attachment'],
    ['no status', { status: '' }, 'not available for attachment'],
    ['unbound', { status: 'unbound', host_id: '' }, 'unbound for attachment']
  ])('%s', (_n, over, want) => expect(claimUnusableReason(makeClaim(over), H)).toBe(want));

  it('a ticked claim that is gone', () => expect(selectedClaimReason('x', [], H)).toBe('claim no longer exists'));
});

describe('selection', () => {
  const a = makeClaim({ id: 'A', name: 'a' });
  const b = makeClaim({ id: 'B', name: 'b' });
  const held = makeClaim({ id: 'C', vm_id: 'vm1', status: 'attached' });
  const claims = [a, b, held];

  it('keeps the order of ticks: B then A', () => {
    let sel: string[] = [];
    sel = toggleClaim(sel, 'B', claims, H);
    sel = toggleClaim(sel, 'A', claims, H);
    expect(sel).toEqual(['B', 'A']);
    expect(toggleClaim(sel, 'B', claims, H)).toEqual(['A']);
  });

  it('an unusable claim cannot be newly ticked', () => expect(toggleClaim([], 'C', claims, H)).toEqual([]));

  it('finds and clears what became unusable', () => {
    const now = [makeClaim({ id: 'A' }), makeClaim({ id: 'B', vm_id: 'vm2' })];
    expect(incompatibleSelection(['B', 'A', 'gone'], now, H)).toBe(true);
    expect(clearIncompatible(['B', 'A', 'gone'], now, H)).toEqual(['A']);
    expect(incompatibleSelection(['A'], now, H)).toBe(false);
  });
});

describe('claim table texts', () => {
  const online = makeHost({ id: H, online: true });
  const offline = makeHost({ id: other, online: false });
  const byId = new Map([online, offline].map((h) => [h.id, h]));
  it.each([
    [{ status: 'available', present: true }, 'Available'],
    [{ status: 'provisioning', present: false }, 'Provisioning · absent'],
    [{ status: 'provisioning', present: null, host_id: other }, 'Provisioning · host offline'],
    [{ status: 'provisioning', present: null, host_id: 'f'.repeat(32) }, 'Provisioning · host offline'],
    [{ status: 'unbound', present: null, host_id: '' }, 'Unbound'],
    [{ status: '', present: null }, 'Unknown']
  ])('%o', (over, want) => expect(claimStatusText(makeClaim(over), byId)).toBe(want));

  it.each([
    [null, 'unknown'],
    [true, 'yes'],
    [false, 'no']
  ])('present %s', (p, want) => expect(claimPresentText({ present: p })).toBe(want));

  it.each([
    [{ online: true, status: 'enrolled' }, true],
    [{ online: false, status: 'enrolled' }, false],
    [{ online: true, status: 'decommissioning' }, false]
  ])('volume host %o', (h, want) => expect(volumeHostUsable(h)).toBe(want));
});
