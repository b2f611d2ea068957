// What both MCP drivers share: one JSON line per step on standard output, and a bound on
// how long any step may wait.
export const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}
