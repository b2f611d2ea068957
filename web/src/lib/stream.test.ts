import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeHost, makeVM } from './testutil';
import { LiveStream, type EventSourceLike, type StreamTarget } from './stream';

class FakeSource implements EventSourceLike {
  closed = false;
  private listeners = new Map<string, ((ev: { data?: unknown }) => void)[]>();
  constructor(readonly url: string) {}
  addEventListener(type: string, fn: (ev: { data?: unknown }) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), fn]);
  }
  emit(type: string, data?: unknown) {
    for (const fn of this.listeners.get(type) ?? []) fn({ data });
  }
  close() {
    this.closed = true;
  }
}

function target(): StreamTarget {
  return { hosts: [], vms: [], server_version: '', latest_version: '', connected: false, error: '' };
}

describe('LiveStream', () => {
  let sources: FakeSource[];
  let tickets: (() => Promise<string>)[];
  let minted: number;

  beforeEach(() => {
    vi.useFakeTimers();
    sources = [];
    tickets = [];
    minted = 0;
  });
  afterEach(() => vi.useRealTimers());

  function start(t = target()) {
    const s = new LiveStream(t, {
      mintTicket: () => {
        minted++;
        const next = tickets.shift();
        return next ? next() : Promise.resolve(`t${minted}`);
      },
      open: (url) => {
        const src = new FakeSource(url);
        sources.push(src);
        return src;
      },
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
    });
    return { s, t };
  }

  it('opens the event stream with the URL-encoded ticket and applies state events', async () => {
    tickets.push(() => Promise.resolve('a b/c'));
    const { s, t } = start();
    await s.connect();
    expect(sources[0].url).toBe('/api/v1/events?ticket=a%20b%2Fc');
    const snap = { hosts: [makeHost()], vms: [makeVM()], server_version: 'v0.0.9', latest_version: 'v0.1.0' };
    sources[0].emit('state', JSON.stringify(snap));
    expect(t).toMatchObject({ connected: true, server_version: 'v0.0.9', latest_version: 'v0.1.0' });
    expect(t.hosts).toHaveLength(1);
    sources[0].emit('state', '{}');
    expect(t).toMatchObject({ hosts: [], vms: [], server_version: '', latest_version: '' });
  });

  it('a bad event keeps the previous state and shows the parse error; the next good one clears it', async () => {
    const { s, t } = start();
    await s.connect();
    sources[0].emit('state', JSON.stringify({ hosts: [makeHost()], vms: [] }));
    sources[0].emit('state', '{"hosts": [');
    expect(t.hosts).toHaveLength(1);
    expect(t.error).not.toBe('');
    sources[0].emit('state', JSON.stringify({ hosts: [], vms: [makeVM()] }));
    expect(t.error).toBe('');
    expect(t.vms).toHaveLength(1);
  });

  it('an unchanged record stays the same object from event to event', async () => {
    const { s, t } = start();
    await s.connect();
    const snap = { hosts: [makeHost()], vms: [makeVM({ id: 'a' }), makeVM({ id: 'b' })] };
    sources[0].emit('state', JSON.stringify(snap));
    const [hosts, a] = [t.hosts, t.vms[0]];
    snap.vms[1].lifecycle = 'stopped';
    sources[0].emit('state', JSON.stringify(snap));
    expect(t.hosts).toBe(hosts);
    expect(t.vms[0]).toBe(a);
    expect(t.vms[1].lifecycle).toBe('stopped');
  });

  it('a good event leaves an error from elsewhere alone', async () => {
    const { s, t } = start();
    await s.connect();
    t.error = '409: host is offline';
    sources[0].emit('state', '{}');
    expect(t.error).toBe('409: host is offline');
  });

  it('with the stream down, mints a new ticket every 3 seconds until it is back', async () => {
    const { s, t } = start();
    await s.connect();
    sources[0].emit('state', '{}');
    sources[0].emit('error');
    expect(sources[0].closed).toBe(true);
    expect(t.connected).toBe(false);
    for (let i = 0; i < 3; i++) tickets.push(() => Promise.reject(new Error('502: bad gateway')));
    await vi.advanceTimersByTimeAsync(2999);
    expect(minted).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(minted).toBe(2);
    await vi.advanceTimersByTimeAsync(3000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(minted).toBe(4);
    expect(sources).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(minted).toBe(5);
    expect(sources).toHaveLength(2);
    sources[1].emit('state', '{}');
    expect(t.connected).toBe(true);
    await vi.advanceTimersByTimeAsync(60000);
    expect(minted).toBe(5);
  });

  it('keeps at most one retry pending', async () => {
    const { s } = start();
    await s.connect();
    sources[0].emit('error');
    sources[0].emit('error');
    await vi.advanceTimersByTimeAsync(3000);
    expect(minted).toBe(2);
  });

  it('a ticket that arrives after a newer connect opens nothing', async () => {
    let release!: (t: string) => void;
    tickets.push(() => new Promise((r) => (release = r)));
    const { s } = start();
    const first = s.connect();
    await s.connect();
    release('late');
    await first;
    expect(sources.map((x) => x.url)).toEqual(['/api/v1/events?ticket=t2']);
  });

  it('an error of a replaced source does not mark the stream down', async () => {
    const { s, t } = start();
    await s.connect();
    const old = sources[0];
    await s.connect();
    expect(old.closed).toBe(true);
    sources[1].emit('state', '{}');
    old.emit('error');
    expect(t.connected).toBe(true);
    await vi.advanceTimersByTimeAsync(10000);
    expect(minted).toBe(2);
  });

  it('stop ends retries for good', async () => {
    const { s } = start();
    await s.connect();
    sources[0].emit('error');
    s.stop();
    await vi.advanceTimersByTimeAsync(10000);
    expect(minted).toBe(1);
  });
});
