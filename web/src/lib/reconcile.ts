// Keeps the records of the previous state event that did not change. Every event carries the
// whole fleet; handing the views the very same object for an unchanged host or VM lets them
// skip its row, so a large fleet costs only what changed.

export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((x, i) => deepEqual(x, bb[i]));
  }
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  const ob = b as Record<string, unknown>;
  return ka.every((k) => Object.hasOwn(ob, k) && deepEqual((a as Record<string, unknown>)[k], ob[k]));
}

// `next` with each record that equals the previous one of the same id replaced by that
// previous object; `prev` itself when nothing changed at all.
export function reuseUnchanged<T extends { id: string }>(prev: T[], next: T[]): T[] {
  const byId = new Map(prev.map((r) => [r.id, r]));
  let same = prev.length === next.length;
  const out = next.map((r, i) => {
    const old = byId.get(r.id);
    if (old && deepEqual(old, r)) {
      if (prev[i] !== old) same = false;
      return old;
    }
    same = false;
    return r;
  });
  return same ? prev : out;
}
