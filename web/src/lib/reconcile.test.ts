import { describe, expect, it } from 'vitest';
import { makeVM } from './testutil';
import { deepEqual, reuseUnchanged } from './reconcile';

describe('deepEqual', () => {
  it.each([
    [1, 1, true],
    ['a', 'b', false],
    [null, null, true],
    [null, {}, false],
    [{ a: [1, { b: 2 }] }, { a: [1, { b: 2 }] }, true],
    [{ a: [1, { b: 2 }] }, { a: [1, { b: 3 }] }, false],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: 1, c: 2 }, { a: 1, b: 2 }, false],
    [[1, 2], { 0: 1, 1: 2 }, false],
    [[], [], true]
  ])('%j vs %j', (a, b, want) => expect(deepEqual(a, b)).toBe(want));
});

describe('reuseUnchanged', () => {
  const a = makeVM({ id: 'a' });
  const b = makeVM({ id: 'b' });
  it('keeps the previous array when nothing changed', () => {
    const prev = [a, b];
    expect(reuseUnchanged(prev, JSON.parse(JSON.stringify(prev)))).toBe(prev);
  });
  it('keeps unchanged records and takes changed and new ones', () => {
    const next = [
      { ...b, lifecycle: 'stopped' },
      JSON.parse(JSON.stringify(a)),
      makeVM({ id: 'c' })
    ];
    const got = reuseUnchanged([a, b], next);
    expect(got[0]).toBe(next[0]);
    expect(got[1]).toBe(a);
    expect(got[2]).toBe(next[2]);
  });
  it('a new order is a new array of the old objects', () => {
    const prev = [a, b];
    const got = reuseUnchanged(prev, [{ ...b }, { ...a }]);
    expect(got).not.toBe(prev);
    expect(got[0]).toBe(b);
    expect(got[1]).toBe(a);
  });
  it('a removed record is a new array', () => {
    const prev = [a, b];
    const got = reuseUnchanged(prev, [{ ...a }]);
    expect(got).toEqual([a]);
    expect(got).not.toBe(prev);
  });
});
