import { describe, expect, it } from 'vitest';
import { longDuration, shortDuration } from './duration';

describe('shortDuration', () => {
  it.each([
    [3700, '1h 1m'],
    [3600, '1h 0m'],
    [7199, '1h 59m'],
    [200, '3m'],
    [60, '1m'],
    [59, '59s'],
    [30, '30s'],
    [0, '0s'],
    [-5, '0s'],
    [179, '2m'],
    [180, '3m']
  ])('%d s reads %s', (s, want) => expect(shortDuration(s)).toBe(want));
});

describe('longDuration', () => {
  it.each([
    [100000, '1d 3h'],
    [86400, '1d 0h'],
    [86399, '23h 59m'],
    [3700, '1h 1m'],
    [120, '2m'],
    [59, '0m'],
    [0, '0m'],
    [-1, '0m']
  ])('%d s reads %s', (s, want) => expect(longDuration(s)).toBe(want));
});
