import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeClaim } from './testutil';
import { ClaimsPoller, type ClaimsTarget } from './claims';
import type { VolumeClaim } from './types';

describe('ClaimsPoller', () => {
  let calls: { resolve: (c: VolumeClaim[]) => void; reject: (e: Error) => void }[];
  let t: ClaimsTarget;
  let p: ClaimsPoller;

  beforeEach(() => {
    vi.useFakeTimers();
    calls = [];
    t = { claims: [], loading: false, loaded: false, error: '' };
    p = new ClaimsPoller(t, {
      list: () => new Promise((resolve, reject) => calls.push({ resolve, reject })),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>)
    });
  });
  afterEach(() => {
    p.stop();
    vi.useRealTimers();
  });

  it('loads at once, then every 10 seconds until stopped', async () => {
    p.start();
    expect(calls).toHaveLength(1);
    expect(t.loading).toBe(true);
    calls[0].resolve([makeClaim()]);
    await vi.advanceTimersByTimeAsync(0);
    expect(t).toMatchObject({ loading: false, loaded: true, error: '' });
    expect(t.claims).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls).toHaveLength(2);
    p.stop();
    await vi.advanceTimersByTimeAsync(30000);
    expect(calls).toHaveLength(2);
  });

  it('a view that went away stops only its own polling', async () => {
    const first = p.start();
    const second = p.start();
    p.stop(first);
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls).toHaveLength(3);
    p.stop(second);
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls).toHaveLength(3);
  });

  it('only the newest request changes the store', async () => {
    p.start();
    p.start();
    calls[1].resolve([makeClaim({ name: 'new' })]);
    await vi.advanceTimersByTimeAsync(0);
    calls[0].resolve([makeClaim({ name: 'old' })]);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.claims.map((c) => c.name)).toEqual(['new']);
  });

  it('a failure keeps the claims, sets loaded and the error; success clears it', async () => {
    p.start();
    calls[0].resolve([makeClaim()]);
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(10000);
    calls[1].reject(new Error('500: internal error'));
    await vi.advanceTimersByTimeAsync(0);
    expect(t).toMatchObject({ loaded: true, loading: false, error: '500: internal error' });
    expect(t.claims).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10000);
    calls[2].resolve([]);
    await vi.advanceTimersByTimeAsync(0);
    expect(t).toMatchObject({ error: '', claims: [] });
  });
});
