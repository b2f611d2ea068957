// The console's shared state and the actions several views use. One instance per page; the
// views read it reactively. Hosts and VMs are replaced whole by every state event, so they
// are held raw (no deep proxies): a fleet of a thousand VMs costs one assignment per event.

import { Api, attempt, userCAsPath } from './api';
import { ClaimsPoller } from './claims';
import { LiveStream } from './stream';
import type { Host, Me, UserCA, VM, VolumeClaim } from './types';

class AppState {
  me = $state<Me | null>(null);
  hosts = $state.raw<Host[]>([]);
  vms = $state.raw<VM[]>([]);
  userCAs = $state.raw<UserCA[]>([]);
  userCAsLoaded = $state(false);
  connected = $state(false);
  error = $state('');
  server_version = $state('');
  latest_version = $state('');
}

class ClockState {
  now = $state(Math.floor(Date.now() / 1000));
}

class ClaimsState {
  claims = $state.raw<VolumeClaim[]>([]);
  loading = $state(false);
  loaded = $state(false);
  error = $state('');
}

export const app = new AppState();
export const clock = new ClockState();
export const claimsState = new ClaimsState();

export const api = new Api({
  fetch: (path, init) => fetch(path, init),
  navigate: (url) => window.location.assign(url)
});

export const claims = new ClaimsPoller(claimsState, {
  list: () => api.get<VolumeClaim[]>('/api/v1/volume-claims'),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>)
});

export const stream = new LiveStream(app, {
  mintTicket: () => api.mintTicket(),
  open: (url) => new EventSource(url),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
});

export function startClock(): () => void {
  clock.now = Math.floor(Date.now() / 1000);
  const timer = setInterval(() => (clock.now = Math.floor(Date.now() / 1000)), 1000);
  return () => clearInterval(timer);
}

// Runs an action, its failure going to the banner.
export function run(action: () => Promise<unknown>): Promise<boolean> {
  return attempt(app, action);
}

export async function refreshFleet(): Promise<void> {
  const [hosts, vms] = await Promise.all([
    api.get<Host[]>('/api/v1/hosts'),
    api.get<VM[]>('/api/v1/vms')
  ]);
  app.hosts = hosts ?? [];
  app.vms = vms ?? [];
  app.error = '';
}

export async function loadUserCAs(): Promise<void> {
  const cas = await api.get<UserCA[]>(userCAsPath(app.me));
  app.userCAs = cas ?? [];
  app.userCAsLoaded = true;
}

// The shell's start: identity, then the fleet, then the live stream.
export async function startShell(): Promise<void> {
  const ok = await run(async () => {
    app.me = await api.get<Me>('/api/v1/me');
  });
  if (!ok) return;
  await run(refreshFleet);
  void stream.connect();
}

export function hostsById(hosts: Host[]): Map<string, Host> {
  return new Map(hosts.map((h) => [h.id, h]));
}
