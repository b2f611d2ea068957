// The volume claims store's loader and poller: GET "/api/v1/volume-claims" at once and then
// every 10 seconds while a view polls. Only the newest request may change the store, so a
// slow answer never overwrites a fresher one.

import { errorText } from './api';
import type { VolumeClaim } from './types';

export const pollIntervalMs = 10000;

export interface ClaimsTarget {
  claims: VolumeClaim[];
  loading: boolean;
  loaded: boolean;
  error: string;
}

export interface ClaimsDeps {
  list: () => Promise<VolumeClaim[]>;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export class ClaimsPoller {
  private generation = 0;
  private timer: unknown = null;
  private starts = 0;

  constructor(
    private readonly target: ClaimsTarget,
    private readonly deps: ClaimsDeps
  ) {}

  async load(): Promise<void> {
    const gen = ++this.generation;
    this.target.loading = true;
    try {
      const claims = await this.deps.list();
      if (gen !== this.generation) return;
      this.target.claims = claims ?? [];
      this.target.error = '';
    } catch (err) {
      if (gen !== this.generation) return;
      this.target.error = errorText(err);
    }
    this.target.loaded = true;
    this.target.loading = false;
  }

  // (Re)starts polling: loads at once, then every 10 seconds. The answer identifies this
  // start, so that a view that went away stops only its own polling, never a newer view's.
  start(): number {
    this.stop();
    void this.load();
    this.timer = this.deps.setInterval(() => void this.load(), pollIntervalMs);
    return ++this.starts;
  }

  // Stops polling; with `started`, only when that start is still the latest.
  stop(started?: number): void {
    if (started !== undefined && started !== this.starts) return;
    if (this.timer !== null) {
      this.deps.clearInterval(this.timer);
      this.timer = null;
    }
  }
}
