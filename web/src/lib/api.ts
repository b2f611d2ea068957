// API access: every call of the console goes through one `Api`, which sends JSON to the
// same origin with the session cookie, sends the browser to sign in on the first 401 of the
// page's life, and turns any other failure into an Error whose message is "status: text".

import { errors, shell } from './texts';
import type { Me } from './types';

export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export interface ApiDeps {
  fetch: Fetch;
  // Sends the window elsewhere (sign-in).
  navigate: (url: string) => void;
}

export class Api {
  private sentToLogin = false;

  constructor(private readonly deps: ApiDeps) {}

  async request(method: string, path: string, body?: unknown): Promise<Response> {
    const init: RequestInit = { method, credentials: 'same-origin' };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    const res = await this.deps.fetch(path, init);
    if (res.status === 401) {
      if (!this.sentToLogin) {
        this.sentToLogin = true;
        this.deps.navigate(shell.loginPath);
      }
      throw new Error(errors.unauthenticated);
    }
    if (!res.ok) {
      const text = (await res.text().catch(() => '')).trim();
      throw new Error(`${res.status}: ${text || res.statusText}`);
    }
    return res;
  }

  async json<T>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await this.request(method, path, body);
    return (await res.json()) as T;
  }

  get<T>(path: string): Promise<T> {
    return this.json<T>('GET', path);
  }

  async mintTicket(): Promise<string> {
    const answer = await this.json<{ ticket?: unknown }>('POST', '/api/v1/stream-tickets');
    const ticket = answer?.ticket;
    if (typeof ticket !== 'string' || ticket === '') throw new Error(errors.malformedTicket);
    return ticket;
  }

  // Sign-out goes around the 401 handling: its answer does not matter, the navigation does.
  async signOut(): Promise<void> {
    await this.deps.fetch(shell.logoutPath, { method: 'POST', credentials: 'same-origin' }).catch(() => {});
    this.deps.navigate('/');
  }
}

// The text of a failure, for the banner.
export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// Runs `action`; a failure's text goes to `target.error` and the result is false. Success
// leaves `error` as it was.
export async function attempt(
  target: { error: string },
  action: () => Promise<unknown>
): Promise<boolean> {
  try {
    await action();
    return true;
  } catch (err) {
    target.error = errorText(err);
    return false;
  }
}

// The tenant path of calls that need the caller's tenant.
export function tenantOf(me: Me | null): string {
  if (!me) throw new Error(errors.notSignedIn);
  return me.tenant;
}

export function userCAsPath(me: Me | null): string {
  return `/api/v1/tenants/${encodeURIComponent(tenantOf(me))}/user-cas`;
}
