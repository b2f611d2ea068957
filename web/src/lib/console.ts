// The serial console of the VM view: a terminal widget joined to the console WebSocket.
//
// States: "closed" → open() → "connecting" → "open"; a close with a reason or a socket error
// → "error" (the text in `error`), which open() leaves again. Every open and disconnect takes
// a new generation, so a ticket or a socket of an older attempt can neither open a terminal
// nor change the state.

import { errorText } from './api';
import { vmView } from './texts';

export type ConsoleState = 'closed' | 'connecting' | 'open' | 'error';

export interface ConsoleTarget {
  state: ConsoleState;
  error: string;
}

export interface TerminalLike {
  open(parent: HTMLElement): void;
  write(data: Uint8Array): void;
  onData(listener: (data: string) => void): unknown;
  focus(): void;
  dispose(): void;
}

export type TerminalFactory = (options: { scrollback: number; fontSize: number }) => TerminalLike;

export interface SocketLike {
  binaryType: string;
  readonly readyState: number;
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  send(data: Uint8Array): void;
  close(): void;
}

export const socketOpen = 1;

export interface ConsoleDeps {
  // Loads the terminal widget; the first call fetches its code.
  loadTerminal: () => Promise<TerminalFactory>;
  mintTicket: () => Promise<string>;
  openSocket: (url: string) => SocketLike;
  // The page's protocol ("https:" or "http:") and host.
  location: { protocol: string; host: string };
  // The element the terminal draws into, or null once the view is gone.
  area: () => HTMLElement | null;
}

export const terminalOptions = { scrollback: 5000, fontSize: 13 } as const;

export function consoleURL(loc: { protocol: string; host: string }, vmId: string, ticket: string): string {
  const scheme = loc.protocol === 'https:' ? 'wss' : 'ws';
  return (
    `${scheme}://${loc.host}/api/v1/vms/${encodeURIComponent(vmId)}` +
    `/console/ws?ticket=${encodeURIComponent(ticket)}`
  );
}

export class ConsoleSession {
  private generation = 0;
  private socket: SocketLike | null = null;
  private term: TerminalLike | null = null;
  private readonly encoder = new TextEncoder();

  constructor(
    private readonly target: ConsoleTarget,
    private readonly deps: ConsoleDeps
  ) {}

  async open(vmId: string): Promise<void> {
    if (this.target.state === 'connecting' || this.target.state === 'open') return;
    this.teardown();
    const gen = ++this.generation;
    this.target.state = 'connecting';
    this.target.error = '';
    let socket: SocketLike | null = null;
    try {
      const makeTerminal = await this.deps.loadTerminal();
      const ticket = await this.deps.mintTicket();
      if (gen !== this.generation || !this.deps.area()) return;
      socket = this.deps.openSocket(consoleURL(this.deps.location, vmId, ticket));
      socket.binaryType = 'arraybuffer';
      this.socket = socket;
      const term = makeTerminal({ ...terminalOptions });
      this.term = term;
      const area = this.deps.area();
      if (!area) throw new Error(vmView.consoleFailed);
      term.open(area);
      this.wire(gen, socket, term);
    } catch (err) {
      socket?.close();
      if (gen === this.generation) {
        this.disposeTerminal();
        this.socket = null;
        this.target.state = 'error';
        this.target.error = errorText(err);
      }
    }
  }

  // The Disconnect button, leaving the view, or another VM.
  disconnect(): void {
    this.generation++;
    this.teardown();
    this.target.state = 'closed';
  }

  private wire(gen: number, socket: SocketLike, term: TerminalLike): void {
    const current = () => gen === this.generation;
    term.onData((data) => {
      if (socket.readyState === socketOpen) socket.send(this.encoder.encode(data));
    });
    socket.onmessage = (ev) => {
      if (!current()) return;
      const d = ev.data;
      if (d instanceof ArrayBuffer) term.write(new Uint8Array(d));
      else if (d instanceof Uint8Array) term.write(d);
    };
    socket.onopen = () => {
      if (!current()) return;
      this.target.state = 'open';
      term.focus();
    };
    socket.onclose = (ev) => {
      if (!current()) return;
      if (ev.reason) {
        this.target.state = 'error';
        this.target.error = ev.reason;
      } else if (this.target.state === 'open' || this.target.state === 'connecting') {
        this.target.state = 'closed';
      }
    };
    socket.onerror = () => {
      if (!current() || this.target.state === 'error') return;
      this.target.state = 'error';
      this.target.error = vmView.consoleFailed;
    };
  }

  private teardown(): void {
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onopen = s.onmessage = s.onerror = null;
      s.onclose = null;
      s.close();
    }
    this.disposeTerminal();
  }

  private disposeTerminal(): void {
    this.term?.dispose();
    this.term = null;
  }
}
