// State events the real server does not send on demand, given through `page.route` on the
// event stream (each answer ends, so the console reconnects after its 3-second pause and
// the next answer is the next event): a state event that does not parse, then a good one;
// a host whose upgrade offer is 179 and then 180 seconds old; a session that ends while the
// page is open, so that every API call of the page is refused 401.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fleet, Watched, eventually, launchBrowser, signIn } from './harness.mjs';

let fleet, browser;
before(async () => {
  fleet = await Fleet.start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await fleet?.stop();
});

// Answers the page's event stream requests with `events` in turn (each a state event's data
// as written), then lets the real stream through.
async function feed(w, events) {
  let n = 0;
  await w.page.route('**/api/v1/events?*', async (r) => {
    if (n >= events.length) return r.fallback();
    const data = events[n++];
    await r.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' },
      body: `event: state\ndata: ${data}\n\n`
    });
  });
}

function host(ageS) {
  const none = { vcpus: 0, mem_mb: 0, disk_gb: 0 };
  return {
    id: 'h-up', name: 'upgrading-host', os: 'linux', arch: 'amd64', provisioner: 'cloudhv',
    bridge_cidr: '10.100.0.0/24', status: 'enrolled', enrolled_at: '2026-12-17T10:00:00Z', online: true,
    last_seen: '2026-12-17T10:00:00Z', seconds_since_last_seen: 1, stale: false, sessions: 1,
    capacity: { vcpus: 8, mem_mb: 16384, disk_gb: 100 }, allocated: none, agent_version: '0.1.0',
    agent_update_available: false, pending_upgrade: { version: '0.2.0', age_s: ageS }, os_id: 'debian',
    os_pretty: 'Debian GNU/Linux 12', os_version: '12', kernel: '6.1.0', cpu_model: '', virt: '', uplink_addr: '',
    host_networks: [], metrics: null
  };
}

test('a state event that does not parse is shown until a good one clears it', async () => {
  const w = await Watched.open(browser);
  await feed(w, ['{"hosts": [', JSON.stringify({ hosts: [host(0)], vms: [] })]);
  await signIn(w, fleet);
  const banner = w.page.getByRole('alert');
  await banner.waitFor();
  assert.match(await banner.textContent(), /JSON/);
  // The fleet stays as the last good load left it.
  await w.page.getByRole('button', { name: 'Add your first host' }).waitFor();
  await w.shot('stream-bad-event');
  // The next event, after the reconnect, parses: the banner goes, the host shows.
  await w.page.locator('tr[data-host-id="h-up"]').waitFor({ timeout: 10000 });
  await banner.waitFor({ state: 'detached' });
  w.check();
  await w.close();
});

test('an upgrade offered 179 seconds ago is under way, at 180 it is stuck', async () => {
  const w = await Watched.open(browser);
  await feed(w, [JSON.stringify({ hosts: [host(179)], vms: [] }), JSON.stringify({ hosts: [host(180)], vms: [] })]);
  await signIn(w, fleet);
  const row = w.page.locator('tr[data-host-id="h-up"]');
  await row.getByText('…→ 0.2.0', { exact: true }).waitFor();
  await row.getByText('stuck → 0.2.0', { exact: true }).waitFor({ timeout: 10000 });
  const title = await row.getByText('stuck → 0.2.0').getAttribute('title');
  assert.equal(
    title,
    "Upgrade to 0.2.0 was offered 3m ago and this host is still reporting 0.1.0—the agent is not taking it. " +
      "Read the agent's log on the host (journalctl -u tarno-agent) for the reason, then offer it again."
  );
  await w.shot('fleet-stuck-upgrade');
  w.check();
  await w.close();
});

test('the first 401 of the page sends it to sign in, later ones do not', async () => {
  const w = await Watched.open(browser);
  await signIn(w, fleet);
  // From here the session is gone: every API call is refused, and the navigation to the
  // sign-in flow is held back, so the page that made it stays and keeps calling.
  let logins = 0;
  await w.page.route('**/auth/login*', (r) => {
    logins++;
    // Aborted, not failed: a failed navigation would put Chromium's error page in place of
    // this one, and that page reloads the address by itself a second later.
    return r.abort('aborted');
  });
  await w.page.route('**/api/v1/**', (r) =>
    r.fulfill({ status: 401, contentType: 'text/plain; charset=utf-8', body: 'sign in required\n' })
  );
  await w.tolerating(/status of 401|ERR_FAILED|ERR_ABORTED/, async () => {
    // Settings loads its lists and the event stream asks again: refusals on the same page.
    const refused = [];
    w.page.on('response', (r) => r.status() === 401 && refused.push(new URL(r.url()).pathname));
    await w.page.getByRole('link', { name: 'settings' }).click();
    await eventually(() => refused.length >= 2, 'two refused API calls');
    await eventually(() => logins >= 1, 'the navigation to sign in');
    // A navigation started by the second refusal would reach the route within this time.
    await w.page.waitForTimeout(1000);
  });
  assert.equal(logins, 1, 'navigated to sign in more than once');
  w.check();
  await w.close();
});
