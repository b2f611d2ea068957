// Duration texts: "1h 1m", "3m", "30s" (short) and "1d 3h", "0m" (long).

const units = { s: 1, m: 60, h: 3600, d: 86400 } as const;
type Unit = keyof typeof units;

const shortGroups: Unit[][] = [['h', 'm'], ['m'], ['s']];
const longGroups: Unit[][] = [['d', 'h'], ['h', 'm'], ['m']];

function format(seconds: number, groups: Unit[][]): string {
  const s = Number.isFinite(seconds) ? seconds : 0;
  const group = groups.find((g) => s >= units[g[0]]) ?? groups[groups.length - 1];
  const [big, small] = group;
  const whole = Math.max(0, Math.floor(s / units[big]));
  let text = `${whole}${big}`;
  if (small) {
    const rest = Math.max(0, Math.floor((s - whole * units[big]) / units[small]));
    text += ` ${rest}${small}`;
  }
  return text;
}

export function shortDuration(seconds: number): string {
  return format(seconds, shortGroups);
}

export function longDuration(seconds: number): string {
  return format(seconds, longGroups);
}
