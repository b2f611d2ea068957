// The live state stream client: one event source on "/api/v1/events" with a fresh one-time
// ticket, reconnecting 3 seconds after any failure, forever. Each "state" event replaces the
// hosts and VMs in the shared state.
//
// Generations make late answers harmless: a ticket that arrives after a newer connect has
// started is dropped, and only the current source may mark the stream down.

import { errorText } from './api';
import { reuseUnchanged } from './reconcile';
import type { Host, StateSnapshot, VM } from './types';

export const retryDelayMs = 3000;

export interface EventSourceLike {
  addEventListener(type: string, listener: (ev: { data?: unknown }) => void): void;
  close(): void;
}

export interface StreamTarget {
  hosts: Host[];
  vms: VM[];
  server_version: string;
  latest_version: string;
  connected: boolean;
  error: string;
}

export interface StreamDeps {
  mintTicket: () => Promise<string>;
  open: (url: string) => EventSourceLike;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

export class LiveStream {
  private source: EventSourceLike | null = null;
  private retry: unknown = null;
  private generation = 0;
  private parseFailed = false;
  private stopped = false;

  constructor(
    private readonly target: StreamTarget,
    private readonly deps: StreamDeps
  ) {}

  async connect(): Promise<void> {
    this.stopped = false;
    this.closeSource();
    this.cancelRetry();
    const gen = ++this.generation;
    let ticket: string;
    try {
      ticket = await this.deps.mintTicket();
    } catch {
      if (gen === this.generation) {
        this.target.connected = false;
        this.scheduleRetry();
      }
      return;
    }
    if (gen !== this.generation) return;
    const source = this.deps.open('/api/v1/events?ticket=' + encodeURIComponent(ticket));
    this.source = source;
    source.addEventListener('state', (ev) => {
      if (source !== this.source) return;
      this.onState(ev.data);
    });
    source.addEventListener('error', () => {
      source.close();
      if (source !== this.source) return;
      this.source = null;
      this.target.connected = false;
      this.scheduleRetry();
    });
  }

  // Ends the stream for good (the shell went away).
  stop(): void {
    this.stopped = true;
    this.generation++;
    this.closeSource();
    this.cancelRetry();
  }

  private onState(data: unknown): void {
    let snap: StateSnapshot;
    try {
      snap = JSON.parse(String(data)) as StateSnapshot;
    } catch (err) {
      this.target.error = errorText(err);
      this.parseFailed = true;
      return;
    }
    const t = this.target;
    t.hosts = reuseUnchanged(t.hosts, snap?.hosts ?? []);
    t.vms = reuseUnchanged(t.vms, snap?.vms ?? []);
    t.server_version = snap?.server_version ?? '';
    t.latest_version = snap?.latest_version ?? '';
    t.connected = true;
    if (this.parseFailed) {
      t.error = '';
      this.parseFailed = false;
    }
  }

  private scheduleRetry(): void {
    if (this.retry !== null || this.stopped) return;
    this.retry = this.deps.setTimeout(() => {
      this.retry = null;
      void this.connect();
    }, retryDelayMs);
  }

  private cancelRetry(): void {
    if (this.retry !== null) {
      this.deps.clearTimeout(this.retry);
      this.retry = null;
    }
  }

  private closeSource(): void {
    this.source?.close();
    this.source = null;
  }
}
