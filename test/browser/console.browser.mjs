// The VM's live life in the console, on one signed-in page that is never reloaded: a VM
// made through the API appearing and reaching "ready", its serial console echoing what is
// typed, a power-off changing its row, and the console's refusal once the host's agent is
// gone. The real agent with tarno-fakehv as its hypervisor runs the VM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fleet, Watched, agentSkip, api, eventually, launchBrowser, signIn } from './harness.mjs';

const skip = agentSkip() || false;
const kCA = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1mC4Nrph5lIhlfgF7rRGu7MCxao9tQyiBTcmncwn/X';

let fleet, browser, w, hostID, vmID;
before(async () => {
  if (skip) return;
  fleet = await Fleet.start();
  browser = await launchBrowser();
  w = await Watched.open(browser);
  await signIn(w, fleet);
  const tenant = (await api(w, fleet, 'GET', '/api/v1/me')).json.tenant;
  const ca = await api(w, fleet, 'POST', `/api/v1/tenants/${tenant}/user-cas`, { public_key: kCA });
  assert.equal(ca.status, 201, ca.text);
  const join = await api(w, fleet, 'POST', '/api/v1/enroll-tokens');
  assert.equal(join.status, 201, join.text);
  hostID = await fleet.startAgent(join.json.join);
  await w.page.locator(`tr[data-host-id="${hostID}"]`).getByText(/^enrolled$/).waitFor({ timeout: 30000 });
  await w.mark();
});
after(async () => {
  await w?.close();
  await browser?.close();
  await fleet?.stop();
});

const vmRow = () => w.page.locator(`tr[data-vm-id="${vmID}"]`);

// Fails with the programs' output, which says why the chain did not get there.
const orFail = (e) => assert.fail(`${e.message}\n${fleet.logs()}`);

test('a VM made through the API appears and reaches ready without a reload', { skip }, async () => {
  const made = await api(w, fleet, 'POST', '/api/v1/vms', { host_id: hostID, name: 'live-vm' });
  assert.equal(made.status, 201, made.text);
  vmID = made.json.id;
  await vmRow().waitFor();
  await vmRow().and(w.page.locator('[data-lifecycle="ready"]')).waitFor({ timeout: 60000 }).catch(orFail);
  assert.equal((await vmRow().locator('td:nth-child(5)').textContent()).trim(), 'running');
  await w.notReloaded();
  w.check();
});

test('the console shows the guest and echoes what is typed', { skip }, async () => {
  assert.ok(vmID, 'the first test made the VM');
  await vmRow().getByRole('link', { name: 'live-vm' }).click();
  await w.page.getByTestId('vm-lifecycle').filter({ hasText: 'ready' }).waitFor();
  const panel = w.page.getByTestId('console');
  await panel.getByRole('button', { name: 'Open console' }).click();
  const rows = panel.locator('.xterm-rows');
  await rows.filter({ hasText: `tarno-fakehv serial console of VM ${vmID}` }).waitFor({ timeout: 20000 }).catch(orFail);
  await panel.getByRole('button', { name: 'Disconnect' }).waitFor();
  // The terminal has the keyboard once it is open: typing goes to the guest, which echoes.
  await w.page.keyboard.type('hello from the browser');
  await rows.filter({ hasText: 'hello from the browser' }).waitFor({ timeout: 20000 }).catch(orFail);
  await w.shot('vm-console');
  await panel.getByRole('button', { name: 'Disconnect' }).click();
  await panel.getByRole('button', { name: 'Open console' }).waitFor();
  await w.notReloaded();
  w.check();
});

test("a power-off through the API changes the VM's row in place", { skip }, async () => {
  assert.ok(vmID, 'the first test made the VM');
  await w.page.getByRole('link', { name: 'tarno' }).click();
  await vmRow().and(w.page.locator('[data-lifecycle="ready"]')).waitFor();
  const off = await api(w, fleet, 'PATCH', `/api/v1/vms/${vmID}`, { power_state: 'stopped' });
  assert.equal(off.status, 204, off.text);
  await vmRow().and(w.page.locator('[data-lifecycle="stopped"]')).waitFor({ timeout: 30000 }).catch(orFail);
  assert.equal((await vmRow().locator('td:nth-child(5)').textContent()).trim(), 'stopped');
  await vmRow().getByRole('button', { name: 'Start' }).waitFor();
  await w.shot('fleet-vm-stopped');
  await w.notReloaded();
  w.check();
});

test('without its agent the console says so and can be opened again', { skip }, async () => {
  assert.ok(vmID, 'the first test made the VM');
  const on = await api(w, fleet, 'PATCH', `/api/v1/vms/${vmID}`, { power_state: 'running' });
  assert.equal(on.status, 204, on.text);
  await vmRow().and(w.page.locator('[data-lifecycle="ready"]')).waitFor({ timeout: 30000 }).catch(orFail);
  assert.equal(await fleet.agent.stop(), 0, fleet.logs());
  await vmRow().getByRole('link', { name: 'live-vm' }).click();
  const panel = w.page.getByTestId('console');
  const open = panel.getByRole('button', { name: 'Open console' });
  const error = panel.getByTestId('console-error');
  // The server lets the host's connection go as soon as it sees the agent's end, which no
  // answer shows (the fleet calls the host offline only once its online window has passed):
  // until then an attempt may be refused for another reason, and the user asks again.
  await eventually(async () => {
    await open.click();
    await error.waitFor();
    return (await error.textContent()) === 'console unavailable: agent not connected';
  }, 'the console refused for want of the agent', 20000, 200).catch(orFail);
  assert.equal(await open.isEnabled(), true);
  assert.equal(await panel.locator('.xterm-rows').isVisible(), false);
  await w.shot('vm-console-no-agent');
  // Asked again, a new socket gets the same answer and the button stays.
  // The close is watched from the moment the socket exists: it may come at once.
  const closed = new Promise((resolve) => w.page.once('websocket', (ws) => ws.on('close', resolve)));
  await open.click();
  await closed;
  await open.waitFor();
  assert.equal(await error.textContent(), 'console unavailable: agent not connected');
  await w.notReloaded();
  w.check();
});
