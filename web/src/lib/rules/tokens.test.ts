import { describe, expect, it } from 'vitest';
import { createTokenBody, createdText, neverOr } from './tokens';

describe('createTokenBody', () => {
  it.each([
    [' ci ', 0, { name: 'ci' }],
    ['laptop', 3600, { name: 'laptop', ttl_seconds: 3600 }],
    ['x', 7776000, { name: 'x', ttl_seconds: 7776000 }]
  ])('%s %d', (name, ttl, want) => expect(createTokenBody(name, ttl)).toStrictEqual(want));
});

describe('token times', () => {
  const iso = (d: Date) => d.toISOString();
  it.each([
    ['', '—', 'never'],
    ['2025-01-02T03:04:05Z', '2025-01-02T03:04:05.000Z', '2025-01-02T03:04:05.000Z'],
    ['yesterday-ish', 'yesterday-ish', 'yesterday-ish']
  ])('%s', (value, created, other) => {
    expect(createdText(value, iso)).toBe(created);
    expect(neverOr(value, iso)).toBe(other);
  });
});
