// The release version grammar: [v] MAJOR.MINOR.PATCH [-pre.N] [-K-gHASH], every number
// fitting a signed 64-bit integer. The install recipe pastes a version into shell commands
// only when it has this form.

const maxInt64 = 9223372036854775807n;

function decimal(s: string): boolean {
  return /^[0-9]+$/.test(s) && BigInt(s) <= maxInt64;
}

function gitAbbrev(s: string): boolean {
  return /^g[0-9A-Fa-f]+$/.test(s);
}

function cut(s: string, sep: string): [string, string, boolean] {
  const i = s.indexOf(sep);
  return i < 0 ? [s, '', false] : [s.slice(0, i), s.slice(i + sep.length), true];
}

export function isVersion(v: string): boolean {
  if (v.startsWith('v')) v = v.slice(1);
  let [core, suffix, hasSuffix] = cut(v, '-');
  if (hasSuffix) {
    if (suffix.startsWith('pre.')) {
      const [n, rest, more] = cut(suffix.slice(4), '-');
      if (!decimal(n)) return false;
      suffix = rest;
      hasSuffix = more;
    }
    if (hasSuffix) {
      const [k, hash, ok] = cut(suffix, '-');
      if (!ok || !gitAbbrev(hash) || !decimal(k)) return false;
    }
  }
  // Three pieces exactly: a fourth would be a dot inside PATCH, which is not a decimal.
  const parts = core.split('.');
  return parts.length === 3 && parts.every(decimal);
}
