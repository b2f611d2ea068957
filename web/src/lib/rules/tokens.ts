// Personal access tokens as the settings view lists and creates them.

import { common, settingsView } from '../texts';

// The create body: the trimmed name, and ttl_seconds only for an expiring token.
export function createTokenBody(name: string, ttlSeconds: number): { name: string; ttl_seconds?: number } {
  const body: { name: string; ttl_seconds?: number } = { name: name.trim() };
  if (ttlSeconds) body.ttl_seconds = ttlSeconds;
  return body;
}

// A time as local date and time; `missing` when empty; a text that is no date as it is.
export function localTime(value: string, missing: string, format?: (d: Date) => string): string {
  if (!value) return missing;
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  return format ? format(d) : d.toLocaleString();
}

export function createdText(value: string, format?: (d: Date) => string): string {
  return localTime(value, common.none, format);
}

export function neverOr(value: string, format?: (d: Date) => string): string {
  return localTime(value, settingsView.never, format);
}
