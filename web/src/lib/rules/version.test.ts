import { describe, expect, it } from 'vitest';
import { isVersion } from './version';

describe('isVersion', () => {
  it.each([
    ['v1.2.3', true],
    ['1.2.3', true],
    ['v0.0.9-pre.1', true],
    ['v0.0.9-pre.1-3-g1a2b3c', true],
    ['v0.0.9-2-g1a2b3c', true],
    ['v1.2.3-4-gABC', true],
    ['v01.2.3', true],
    ['v9223372036854775807.0.0', true],
    ['vv1.2.3', false],
    ['v1.2', false],
    ['v1.2.3.4', false],
    ['v1.2.3-rc.1', false],
    ['v1.2.3-pre.1-dirty', false],
    ['v1.2.3-pre.', false],
    ['v1.2.3-4-g', false],
    ['v1.2.3-pre.1-', false],
    ['v9223372036854775808.0.0', false],
    ['', false],
    ['v1.2.3; rm -rf ~', false],
    ['$(reboot)', false],
    ['v1.2.3 ', false]
  ])('%s → %s', (v, want) => expect(isVersion(v)).toBe(want));
});
