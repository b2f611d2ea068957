// The fleet view under live state: chromium (headless, through playwright-core) shows the
// real tarno-server's fleet of many VMs while one VM's power changes once a second, and the
// main thread's busy time around each state event is read from chromium's own task
// accounting (the DevTools protocol's Performance.getMetrics "TaskDuration"). Then the
// console's download sizes as a user meets them, raw and gzip-compressed: the fleet view,
// a VM's view, and the terminal widget loaded on first use of the console.
//
// Started by bench/web/run.sh with TARNO_URL, TARNO_SESSION, TARNO_TOKEN, TARNO_VMS (a
// file of VM ids, one a line), TARNO_EVENTS and TARNO_SOURCE_DIR.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import zlib from 'node:zlib';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} must be set`);
  return v;
};
const url = env('TARNO_URL');
const vms = fs.readFileSync(env('TARNO_VMS'), 'utf8').split('\n').filter(Boolean);
const events = Number(process.env.TARNO_EVENTS ?? 60);
const { chromium } = createRequire(path.join(env('TARNO_SOURCE_DIR'), 'web', 'package.json'))('playwright-core');

const browser = await chromium.launch({
  executablePath: process.env.TARNO_CHROMIUM ?? '/usr/bin/chromium',
  args: process.getuid?.() === 0 ? ['--no-sandbox'] : []
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addCookies([{ name: 'tarno_session', value: env('TARNO_SESSION'), url }]);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console error: ${m.text()}`));
  // Counts the state events the console has taken in, after its own handler ran.
  await page.addInitScript(() => {
    window.tarnoBenchEvents = 0;
    const add = EventSource.prototype.addEventListener;
    EventSource.prototype.addEventListener = function (type, listener, options) {
      if (type !== 'state') return add.call(this, type, listener, options);
      return add.call(this, type, (ev) => {
        listener.call(this, ev);
        window.tarnoBenchEvents++;
      }, options);
    };
  });

  // What the fleet view downloads (the console's own files, not the API's answers).
  const files = [];
  let pending = 0;
  let lastAsset = Date.now();
  page.on('response', async (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/api/') || p.startsWith('/auth/')) return;
    pending++;
    lastAsset = Date.now();
    const body = await r.body().catch(() => null);
    if (body) files.push({ path: p, raw: body.length, gzip: zlib.gzipSync(body, { level: 9 }).length });
    pending--;
  });
  // The page's downloads are done: none under way and none for half a second. (The load
  // state "networkidle" never comes while the event stream is open.)
  const assetsSettled = async () => {
    const deadline = Date.now() + 20000;
    while (pending > 0 || Date.now() - lastAsset < 500) {
      if (Date.now() > deadline) throw new Error('downloads did not settle within 20 s');
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  const loadStart = Date.now();
  await page.goto(`${url}/`);
  await page.getByRole('heading', { name: `VMs (${vms.length})` }).waitFor({ timeout: 60000 });
  await page.getByTestId('stream-state').filter({ hasText: /^live$/ }).waitFor({ timeout: 60000 });
  const rows = await page.locator('tr[data-vm-id]').count();
  if (rows !== vms.length) throw new Error(`${rows} VM rows shown, want ${vms.length}`);
  console.log(`fleet view with ${vms.length} VMs shown and live after ${Date.now() - loadStart} ms`);

  // Two views of the main thread's tasks: wall time (what the user waits for) and the
  // thread's own CPU time (the page's cost, less sensitive to a busy machine).
  const clocks = {};
  for (const timeDomain of ['timeTicks', 'threadTicks']) {
    clocks[timeDomain] = await context.newCDPSession(page);
    await clocks[timeDomain].send('Performance.enable', { timeDomain });
  }
  const busy = async () => {
    const out = {};
    for (const [name, cdp] of Object.entries(clocks)) {
      const { metrics } = await cdp.send('Performance.getMetrics');
      out[name] = metrics.find((m) => m.name === 'TaskDuration').value * 1000;
    }
    return out;
  };
  const seen = () => page.evaluate(() => window.tarnoBenchEvents);
  // After the event's handler: the frame it caused is drawn once a later task runs.
  const settled = () =>
    page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

  const token = env('TARNO_TOKEN');
  const samples = { timeTicks: [], threadTicks: [] };
  for (let i = 0; i < events; i++) {
    const started = Date.now();
    const before = await seen();
    const t0 = await busy();
    const vm = vms[i % vms.length];
    const power = i % (2 * vms.length) < vms.length ? 'stopped' : 'running';
    const r = await fetch(`${url}/api/v1/vms/${vm}`, {
      method: 'PATCH',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ power_state: power })
    });
    if (r.status !== 204) throw new Error(`PATCH ${vm}: ${r.status} ${await r.text()}`);
    await page.waitForFunction((n) => window.tarnoBenchEvents > n, before, { timeout: 10000, polling: 20 });
    await settled();
    const t1 = await busy();
    for (const k of Object.keys(samples)) samples[k].push(t1[k] - t0[k]);
    // One change a second.
    await new Promise((res) => setTimeout(res, Math.max(0, 1000 - (Date.now() - started))));
  }
  if (problems.length) throw new Error(problems.join('\n'));

  for (const [k, what] of [['timeTicks', 'wall'], ['threadTicks', 'thread CPU']]) {
    const list = samples[k].sort((a, b) => a - b);
    const at = (q) => list[Math.min(list.length - 1, Math.ceil(q * list.length) - 1)].toFixed(1);
    console.log(
      `main-thread ${what} time per state event (${list.length} events, ${vms.length} VMs): ` +
        `p50 ${at(0.5)} ms  p95 ${at(0.95)} ms  max ${at(1)} ms  (target p95 <= 50 ms)`
    );
  }

  const sum = (list, key) => list.reduce((n, f) => n + f[key], 0);
  const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
  const report = (what) => {
    console.log(`${what}: ${files.length} files, ${kib(sum(files, 'raw'))} raw, ${kib(sum(files, 'gzip'))} gzip`);
    for (const f of files.sort((a, b) => b.raw - a.raw)) console.log(`  ${f.path}  ${kib(f.raw)}  (${kib(f.gzip)} gzip)`);
    files.length = 0;
  };
  report('fleet view download');
  // A VM's page, then the terminal its console loads on first use (the hosts are offline,
  // so the console itself is refused once the terminal is there).
  await page.locator(`tr[data-vm-id="${vms[0]}"]`).getByRole('link').first().click();
  await page.getByTestId('vm-lifecycle').waitFor();
  await assetsSettled();
  report('VM view, added');
  await page.getByTestId('console').getByRole('button', { name: 'Open console' }).click();
  await page.getByTestId('console-error').waitFor({ timeout: 20000 });
  await assetsSettled();
  report('terminal on first console use, added');
} finally {
  await browser.close();
}
