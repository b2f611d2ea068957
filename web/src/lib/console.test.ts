import { beforeEach, describe, expect, it } from 'vitest';
import {
  ConsoleSession,
  consoleURL,
  type ConsoleTarget,
  type SocketLike,
  type TerminalLike
} from './console';

class FakeSocket implements SocketLike {
  binaryType = 'blob';
  readyState = 0;
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  sent: Uint8Array[] = [];
  closed = false;
  constructor(readonly url: string) {}
  send(data: Uint8Array) {
    this.sent.push(data);
  }
  close() {
    this.closed = true;
  }
  // What the server does.
  accept() {
    this.readyState = 1;
    this.onopen?.({} as Event);
  }
  message(text: string) {
    this.onmessage?.({ data: new TextEncoder().encode(text).buffer } as MessageEvent);
  }
  end(code: number, reason = '') {
    this.readyState = 3;
    this.onclose?.({ code, reason } as CloseEvent);
  }
  fail() {
    this.onerror?.({} as Event);
  }
}

class FakeTerminal implements TerminalLike {
  written = '';
  parent: unknown = null;
  disposed = false;
  focused = false;
  input: ((data: string) => void) | null = null;
  constructor(readonly options: { scrollback: number; fontSize: number }) {}
  open(parent: HTMLElement) {
    this.parent = parent;
  }
  write(data: Uint8Array) {
    this.written += new TextDecoder().decode(data);
  }
  onData(fn: (data: string) => void) {
    this.input = fn;
  }
  focus() {
    this.focused = true;
  }
  dispose() {
    this.disposed = true;
  }
}

type Gate = { promise: Promise<string>; resolve: (t: string) => void; reject: (e: Error) => void };
function gate(): Gate {
  let resolve!: (t: string) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<string>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('ConsoleSession', () => {
  let sockets: FakeSocket[];
  let terms: FakeTerminal[];
  let tickets: Gate[];
  let area: object | null;
  let loads: number;
  let t: ConsoleTarget;
  let session: ConsoleSession;

  beforeEach(() => {
    sockets = [];
    terms = [];
    tickets = [];
    area = { id: 'area' };
    loads = 0;
    t = { state: 'closed', error: '' };
    session = new ConsoleSession(t, {
      loadTerminal: async () => {
        loads++;
        return (opts) => {
          const term = new FakeTerminal(opts);
          terms.push(term);
          return term;
        };
      },
      mintTicket: () => {
        const g = gate();
        tickets.push(g);
        return g.promise;
      },
      openSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
      location: { protocol: 'https:', host: 'fleet.example:8443' },
      area: () => area as HTMLElement | null
    });
  });

  const flush = () => new Promise((r) => setTimeout(r, 0));

  async function openToSocket(vmId = 'vm 1') {
    const opening = session.open(vmId);
    await flush();
    tickets[tickets.length - 1].resolve('tick/et');
    await opening;
    return sockets[sockets.length - 1];
  }

  it('connects, relays bytes both ways and never sends anything else', async () => {
    const s = await openToSocket();
    expect(t.state).toBe('connecting');
    expect(s.url).toBe('wss://fleet.example:8443/api/v1/vms/vm%201/console/ws?ticket=tick%2Fet');
    expect(s.binaryType).toBe('arraybuffer');
    expect(terms[0].options).toEqual({ scrollback: 5000, fontSize: 13 });
    expect(terms[0].parent).toBe(area);
    terms[0].input!('early');
    expect(s.sent).toHaveLength(0);
    s.accept();
    expect(t.state).toBe('open');
    expect(terms[0].focused).toBe(true);
    s.message('login: ');
    expect(terms[0].written).toBe('login: ');
    terms[0].input!('ü\r');
    expect(s.sent.map((b) => Array.from(b))).toEqual([[0xc3, 0xbc, 0x0d]]);
  });

  it('plain http pages use ws', () =>
    expect(consoleURL({ protocol: 'http:', host: '127.0.0.1:8080' }, 'x', 'y')).toBe(
      'ws://127.0.0.1:8080/api/v1/vms/x/console/ws?ticket=y'
    ));

  it('opening twice quickly opens one socket', async () => {
    const a = session.open('vm');
    const b = session.open('vm');
    await flush();
    expect(tickets).toHaveLength(1);
    tickets[0].resolve('t');
    await Promise.all([a, b]);
    expect(sockets).toHaveLength(1);
  });

  it('leaving while the ticket is minted opens no socket', async () => {
    const opening = session.open('vm');
    await flush();
    session.disconnect();
    tickets[0].resolve('t');
    await opening;
    expect(sockets).toHaveLength(0);
    expect(terms).toHaveLength(0);
    expect(t.state).toBe('closed');
  });

  it('a view that is gone opens no socket', async () => {
    const opening = session.open('vm');
    await flush();
    area = null;
    tickets[0].resolve('t');
    await opening;
    expect(sockets).toHaveLength(0);
  });

  it('a close with a reason shows it, and the console opens again', async () => {
    const s = await openToSocket();
    s.accept();
    s.end(1011, 'console unavailable: agent not connected');
    expect(t).toEqual({ state: 'error', error: 'console unavailable: agent not connected' });
    const again = await openToSocket();
    expect(sockets).toHaveLength(2);
    expect(terms[0].disposed).toBe(true);
    expect(t).toEqual({ state: 'connecting', error: '' });
    again.accept();
    expect(t.state).toBe('open');
  });

  it.each([
    ['open', true, 'closed'],
    ['connecting', false, 'closed']
  ])('a close without reason while %s → closed', async (_n, accept, want) => {
    const s = await openToSocket();
    if (accept) s.accept();
    s.end(1000);
    expect(t.state).toBe(want);
  });

  it('a socket error shows the failure and the close after it keeps it', async () => {
    const s = await openToSocket();
    s.fail();
    expect(t).toEqual({ state: 'error', error: 'console connection failed' });
    s.end(1006);
    expect(t).toEqual({ state: 'error', error: 'console connection failed' });
  });

  it('a socket error after a reasoned close keeps the reason', async () => {
    const s = await openToSocket();
    s.end(1011, 'console unavailable: timeout');
    s.fail();
    expect(t.error).toBe('console unavailable: timeout');
  });

  it('a failed ticket shows its message', async () => {
    const opening = session.open('vm');
    await flush();
    tickets[0].reject(new Error('401: unauthenticated'));
    await opening;
    expect(t).toEqual({ state: 'error', error: '401: unauthenticated' });
    expect(sockets).toHaveLength(0);
  });

  it('events of an old socket change nothing after disconnect', async () => {
    const s = await openToSocket();
    s.accept();
    session.disconnect();
    expect(s.closed).toBe(true);
    expect(terms[0].disposed).toBe(true);
    expect(t.state).toBe('closed');
    s.end(1011, 'late');
    s.fail();
    s.message('late bytes');
    expect(t).toEqual({ state: 'closed', error: '' });
    expect(terms[0].written).toBe('');
  });

  it('loads the terminal widget for every open through the same loader', async () => {
    await openToSocket();
    session.disconnect();
    await openToSocket();
    expect(loads).toBe(2);
  });
});
