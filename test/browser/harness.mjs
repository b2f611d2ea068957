// The browser tests' harness: the real programs (tarno-server serving its embedded console,
// tarno-devoidc, tarno-agent with tarno-fakehv) and Debian's chromium driven headless by
// playwright-core. Every page is watched: a content-security-policy violation, an uncaught
// page error, a console error or a 404 answer is a failure (`Watched.check`).
//
// The launcher (browser_test.cc) runs each test file inside a network namespace of its own;
// the agent sets up host networking, so agent flows run only there (`agentSkip`).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';

export const buildDir = process.env.TARNO_BUILD_DIR ?? '';
export const sourceDir = process.env.TARNO_SOURCE_DIR ?? '';
if (!buildDir || !sourceDir) throw new Error('TARNO_BUILD_DIR and TARNO_SOURCE_DIR must name the trees');

// playwright-core is one of the console's pinned packages.
const { chromium } = createRequire(path.join(sourceDir, 'web', 'package.json'))('playwright-core');

export const shotsDir = path.join(buildDir, 'browser-shots');
const chromiumPath = process.env.TARNO_CHROMIUM ?? '/usr/bin/chromium';

// Waits until `probe` (sync or async) returns a truthy value; that value.
export async function eventually(probe, what, within = 20000, every = 100) {
  const deadline = Date.now() + within;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() >= deadline) throw new Error(`timed out after ${within} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// A child program with its output kept in lines.
export class Program {
  constructor(name, argv, env = {}) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(code ?? 128 + os.constants.signals[signal])));
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let rest = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        const parts = (rest + chunk).split('\n');
        rest = parts.pop();
        for (const line of parts) this.add(line);
      });
    }
  }

  add(line) {
    this.lines.push(line);
    this.waiters = this.waiters.filter((w) => !(line.includes(w.text) && (w.resolve(line), true)));
  }

  // The first line (of either stream) that contains `text`.
  waitFor(text, within = 20000) {
    const seen = this.lines.find((l) => l.includes(text));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.name}: no line with "${text}" in ${within} ms:\n${this.output()}`)), within);
      this.waiters.push({ text, resolve: (l) => (clearTimeout(timer), resolve(l)) });
    });
  }

  output() {
    return this.lines.join('\n');
  }

  // SIGTERM, then SIGKILL after `grace`; the exit status.
  async stop(grace = 10000) {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), grace);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}

// Runs a program to its end; its exit status and output.
export async function runToEnd(name, argv, env = {}) {
  const p = new Program(name, argv, env);
  const code = await p.exited;
  await new Promise((r) => setImmediate(r));
  return { code, output: p.output() };
}

async function freePort(udp = false) {
  if (udp) {
    const s = dgram.createSocket('udp4');
    await new Promise((r) => s.bind(0, '127.0.0.1', r));
    const port = s.address().port;
    s.close();
    return port;
  }
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

function sameFile(a, b) {
  try {
    const [x, y] = [fs.statSync(a), fs.statSync(b)];
    return x.dev === y.dev && x.ino === y.ino;
  } catch {
    return false;
  }
}

// Why agent flows cannot run here ('' when they can): the agent builds a bridge and NAT
// rules, which only the namespace the launcher made for this run may receive (the netns
// harness's own check).
export function agentSkip() {
  if (process.getuid?.() !== 0) return 'the agent sets up host networking: needs root';
  const run = process.env.TARNO_NETNS_RUN ?? '';
  if (!run || sameFile('/proc/self/ns/net', '/proc/1/ns/net') || !sameFile('/proc/self/ns/net', `/run/netns/${run}`)) {
    return "the agent sets up host networking: run through the launcher, in the run's own namespace";
  }
  return '';
}

// This end of the agent's veth pair; the agent's end is .2.
const kHere = '10.254.77.1';

async function makeAgentNet(ns) {
  // One left by a file of this run that ended without its clean-up.
  await runToEnd('ip', ['ip', 'link', 'del', 'tb-agent']);
  await runToEnd('ip', ['ip', 'netns', 'del', ns]);
  const steps = [
    ['ip', 'netns', 'add', ns],
    ['ip', 'link', 'add', 'tb-agent', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', ns],
    // No IPv6 link-local address: its duplicate check ends a second or two after the link
    // is up, under the browser, and the address it then adds is a network change.
    ['ip', 'link', 'set', 'tb-agent', 'addrgenmode', 'none'],
    ['ip', 'addr', 'add', `${kHere}/30`, 'dev', 'tb-agent'],
    ['ip', 'link', 'set', 'tb-agent', 'up'],
    ['ip', '-n', ns, 'link', 'set', 'lo', 'up'],
    ['ip', '-n', ns, 'addr', 'add', '10.254.77.2/30', 'dev', 'eth0'],
    ['ip', '-n', ns, 'link', 'set', 'eth0', 'up'],
    ['ip', '-n', ns, 'route', 'add', 'default', 'via', kHere]
  ];
  for (const argv of steps) {
    const r = await runToEnd(argv.join(' '), argv);
    assert.equal(r.code, 0, `${argv.join(' ')}: ${r.output}`);
  }
}

// The image new VMs boot: tarno-fakehv never reads it.
const image = Buffer.alloc(1 << 20);

// The server, the sign-in provider and a file server for the VMs' image, on loopback.
export class Fleet {
  static async start() {
    const f = new Fleet();
    // Short: the hypervisors' sockets live below it, and socket paths have a small limit.
    f.dir = fs.mkdtempSync('/tmp/tb-');
    // The agent runs in a namespace of its own, joined to this one by a veth pair: the
    // bridge and taps it makes would otherwise count as network changes to chromium, which
    // fails requests under way with ERR_NETWORK_CHANGED. It reaches the server's QUIC
    // listener and the image server at this end's address.
    f.agentNet = agentSkip() ? '' : `${process.env.TARNO_NETNS_RUN}-a`;
    const here = f.agentNet ? kHere : '127.0.0.1';
    if (f.agentNet) await makeAgentNet(f.agentNet);
    f.images = http.createServer((req, res) => {
      if (req.url !== '/dev.img') return res.writeHead(404).end();
      res.writeHead(200, { 'Content-Length': image.length }).end(image);
    });
    await new Promise((r) => f.images.listen(0, here, r));
    const imageURL = `http://${here}:${f.images.address().port}/dev.img`;

    const httpPort = await freePort();
    f.url = `http://127.0.0.1:${httpPort}`;
    f.user = 'alice';
    f.email = 'alice@tarno.localhost';
    f.oidc = new Program('tarno-devoidc', [
      path.join(buildDir, 'tools/devoidc/tarno-devoidc'), '-listen', '127.0.0.1:0', '-client-id', 'tarno-test',
      '-redirect-uri', `${f.url}/auth/callback`, '-user', f.user
    ]);
    const issuer = (await f.oidc.waitFor('issuer ')).slice('issuer '.length).trim();
    const quic = `${here}:${await freePort(true)}`;
    const sha256 = crypto.createHash('sha256').update(image).digest('hex');
    const config = {
      http_listen: `127.0.0.1:${httpPort}`,
      quic_listen: quic,
      log_level: 'info',
      db_path: path.join(f.dir, 'tarno.db'),
      host_secret: crypto.randomBytes(32).toString('hex'),
      key_encryption_key: crypto.randomBytes(32).toString('hex'),
      cidr_pool: '10.100.0.0/16',
      default_images: { amd64: { url: imageURL, sha256 }, arm64: { url: imageURL, sha256 } },
      advertise_http: f.url,
      advertise_quic: quic,
      release_manifest_url: '',
      oidc: { issuer, client_id: 'tarno-test', public_url: f.url }
    };
    f.configPath = path.join(f.dir, 'server.json');
    fs.writeFileSync(f.configPath, JSON.stringify(config), { mode: 0o600 });
    await f.startServer();
    return f;
  }

  async startServer() {
    this.server = new Program('tarno-server', [path.join(buildDir, 'cmd/tarno-server/tarno-server'), '-config', this.configPath]);
    await this.server.waitFor('INFO http listening');
    await eventually(async () => (await fetch(`${this.url}/livez`).catch(() => null))?.ok, 'the server to answer');
  }

  // Enrolls a host with `blob` through the real agent and starts it with tarno-fakehv as
  // its hypervisor; the host's id.
  async startAgent(blob) {
    const state = path.join(this.dir, 'agent');
    const agent = path.join(buildDir, 'cmd/tarno-agent/tarno-agent');
    const join = await runToEnd('tarno-agent join', [agent, '--state-dir', state, 'join', blob]);
    assert.equal(join.code, 0, join.output);
    const id = /Enrolled: host_id=(\w+)/.exec(join.output)?.[1];
    assert.ok(id, join.output);
    fs.mkdirSync(path.join(this.dir, 'fakehv'), { recursive: true });
    fs.writeFileSync(path.join(this.dir, 'fw'), 'firmware');
    assert.ok(this.agentNet, agentSkip());
    this.agent = new Program('tarno-agent', [
      'ip', 'netns', 'exec', this.agentNet, agent, '--state-dir', state, '--bootstrap-url', '', '--ch-bin', path.join(buildDir, 'tools/fakehv/tarno-fakehv'),
      '--firmware', path.join(this.dir, 'fw'), '--tombstone-grace', '1s'
    ], { FAKEHV_DIR: path.join(this.dir, 'fakehv') });
    return id;
  }

  // Everything started, the agent's hypervisors too (the agent leaves VMs running when it
  // stops), and the host networking it made in the test's namespace.
  async stop() {
    if (this.agent) {
      await this.agent.stop();
      killHypervisors(this.dir);
    }
    // The agent's bridge, taps and rules go with its namespace. The kernel destroys a
    // deleted namespace later, on a busy machine seconds later, and its end of the veth pair
    // with it: this end would then vanish under the next file's browser (a network change).
    // Deleting this end now takes both ends at once.
    if (this.agentNet) {
      await runToEnd('ip', ['ip', 'link', 'del', 'tb-agent']);
      await runToEnd('ip', ['ip', 'netns', 'del', this.agentNet]);
    }
    await this.server?.stop();
    await this.oidc?.stop();
    await new Promise((r) => this.images.close(r));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Server output for failure messages.
  logs() {
    return [this.server, this.agent].filter(Boolean).map((p) => `--- ${p.name}\n${p.output()}`).join('\n');
  }
}

// tarno-fakehv processes whose command line names a path under `dir`.
function killHypervisors(dir) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let cmdline = '';
    try {
      cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (cmdline.includes('tarno-fakehv') && cmdline.includes(dir)) {
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    // Chromium's sandbox refuses to run as root.
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : []
  });
}

// A page in a fresh context with every problem it reports collected.
export class Watched {
  static async open(browser) {
    const w = new Watched();
    w.problems = [];
    w.tolerated = null;
    w.context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    w.page = await w.context.newPage();
    await w.page.exposeFunction('tarnoTestViolation', (text) => w.problems.push(`securitypolicyviolation: ${text}`));
    await w.page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        window.tarnoTestViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`)
      );
    });
    w.page.on('pageerror', (e) => w.problems.push(`page error: ${e.message}`));
    w.page.on('console', (m) => {
      const text = m.text();
      if (m.type() === 'error' && !w.tolerated?.test(text)) w.problems.push(`console error: ${text} (${m.location().url})`);
    });
    // Every route the console uses is served: a 404 in a flow is a fault of the console or
    // the server, even when the view copes with it.
    w.page.on('response', (r) => {
      if (r.status() === 404) w.problems.push(`404: ${r.request().method()} ${new URL(r.url()).pathname}`);
    });
    return w;
  }

  check() {
    assert.deepEqual(this.problems, [], 'the page reported problems');
  }

  // Runs `during` with console errors whose text matches `pattern` taken as expected: the
  // failed requests of a flow that takes the server away on purpose.
  async tolerating(pattern, during) {
    this.tolerated = pattern;
    try {
      return await during();
    } finally {
      this.tolerated = null;
    }
  }

  // Marks the document, so that `notReloaded` can tell a change the page took in place from
  // one it needed a navigation for.
  async mark() {
    await this.page.evaluate(() => (window.tarnoTestMark = true));
  }

  async notReloaded() {
    assert.equal(await this.page.evaluate(() => window.tarnoTestMark === true), true, 'the page was reloaded');
  }

  // The view as it stands, light and dark, in the build tree.
  async shot(name) {
    fs.mkdirSync(shotsDir, { recursive: true });
    for (const colorScheme of ['light', 'dark']) {
      await this.page.emulateMedia({ colorScheme });
      await this.page.screenshot({ path: path.join(shotsDir, `${name}-${colorScheme}.png`), fullPage: true });
    }
    await this.page.emulateMedia({ colorScheme: 'light' });
  }

  async close() {
    await this.context.close();
  }
}

// Signs in through the development provider (no form) and waits for the console to show
// the user's e-mail address.
export async function signIn(w, fleet) {
  await w.page.goto(`${fleet.url}/auth/login`);
  await w.page.locator('header .email').filter({ hasText: fleet.email }).waitFor();
}

// An API call from the test itself, in the page's session (its cookies).
export async function api(w, fleet, method, route, body) {
  const cookies = await w.context.cookies(fleet.url);
  const r = await fetch(fleet.url + route, {
    method,
    headers: {
      Cookie: cookies.map((c) => `${c.name}=${c.value}`).join('; '),
      ...(body ? { 'Content-Type': 'application/json' } : {})
    },
    body: body ? JSON.stringify(body) : undefined
  });
  const text = await r.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: r.status, text, json };
}
