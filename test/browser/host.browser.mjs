// A host enrolled from the console: the join blob of the add-host panel given to the real
// agent (tarno-fakehv as its hypervisor), the host online in the fleet and on its own page;
// the create-VM dialog refusing two keys in one field without a request; a VM made by
// keyboard alone reaching "ready" on that host, deleted from its page, and that page once
// the host has destroyed it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fleet, Watched, agentSkip, api, eventually, launchBrowser, signIn } from './harness.mjs';

const skip = agentSkip();
const kCA = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1mC4Nrph5lIhlfgF7rRGu7MCxao9tQyiBTcmncwn/X';
const kKey = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKaP9pAzFtdCHVdyFj+xgTsTFQAtLvuRBYx/tbnWuchS alice@laptop';

let fleet, browser, w, hostID;
before(async () => {
  if (skip) return;
  fleet = await Fleet.start();
  browser = await launchBrowser();
  w = await Watched.open(browser);
  await signIn(w, fleet);
});
after(async () => {
  await w?.close();
  await browser?.close();
  await fleet?.stop();
});

// The host's row once the live stream shows it online, the page not reloaded.
async function onlineRow(id) {
  const row = w.page.locator(`tr[data-host-id="${id}"]`);
  await row.locator('td:nth-child(2)', { hasText: /^enrolled$/ }).waitFor({ timeout: 30000 });
  await w.notReloaded();
  return row;
}

test("the add-host panel's join blob enrolls the agent, whose host comes online", { skip: skip || false }, async () => {
  await w.page.getByRole('button', { name: 'Add your first host' }).click();
  const recipe = w.page.getByTestId('install-recipe');
  await recipe.waitFor();
  await w.shot('fleet-add-host');
  const blob = /tarno-agent --state-dir \/var\/lib\/tarno-agent join (\S+)/.exec(await recipe.textContent())?.[1];
  assert.ok(blob, await recipe.textContent());
  await w.mark();
  hostID = await fleet.startAgent(blob);
  const row = await onlineRow(hostID).catch((e) => assert.fail(`${e.message}\n${fleet.logs()}`));
  const hosts = await api(w, fleet, 'GET', '/api/v1/hosts');
  assert.deepEqual(hosts.json.map((h) => [h.id, h.online]), [[hostID, true]]);
  await w.shot('fleet-host');

  await row.getByRole('link').first().click();
  await w.page.getByText(hostID).first().waitFor();
  assert.equal(new URL(w.page.url()).pathname, `/hosts/${hostID}`);
  await w.shot('host');
  w.check();
});

test('two keys in the SSH key field are refused without a request', { skip: skip || false }, async () => {
  assert.ok(hostID, 'the enrollment test ran first');
  await api(w, fleet, 'POST', `/api/v1/tenants/${(await api(w, fleet, 'GET', '/api/v1/me')).json.tenant}/user-cas`, {
    public_key: kCA
  });
  await w.page.goto(`${fleet.url}/`);
  const posts = [];
  w.page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/v1/vms') posts.push(r.postData());
  });
  await w.page.getByRole('button', { name: '+ Create VM' }).click();
  const dialog = w.page.getByRole('dialog', { name: 'Create VM' });
  const field = dialog.getByLabel('SSH public key');
  await field.fill(`${kKey}\n${kKey}`);
  const refusal = 'Paste one complete OpenSSH public key from your .pub file (Ed25519, RSA, ECDSA or a security key).';
  await dialog.getByText(refusal).waitFor();
  await dialog.getByRole('button', { name: 'Create', exact: true }).click();
  await eventually(() => field.evaluate((el) => el === document.activeElement), 'focus on the key field');
  assert.equal(await dialog.isVisible(), true);
  await w.shot('create-vm-two-keys');
  assert.deepEqual(posts, []);
  // One key is accepted: the refusal goes.
  await field.fill(kKey);
  await dialog.getByText(refusal).waitFor({ state: 'detached' }).catch(async () => {
    assert.equal((await dialog.locator('#ssh-key-check').textContent()).trim(), '');
  });
  await w.page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  assert.deepEqual(posts, []);
  w.check();
});

test('a VM created by keyboard alone reaches ready', { skip: skip || false }, async () => {
  assert.ok(hostID, 'the enrollment test ran first');
  await w.page.goto(`${fleet.url}/`);
  const open = w.page.getByRole('button', { name: '+ Create VM' });
  await open.waitFor();
  // Tab to the button from the page's start.
  await eventually(async () => {
    await w.page.keyboard.press('Tab');
    return open.evaluate((el) => el === document.activeElement);
  }, 'focus on + Create VM', 10000, 0);
  await w.page.keyboard.press('Enter');
  const dialog = w.page.getByRole('dialog', { name: 'Create VM' });
  await dialog.waitFor();
  const name = dialog.getByLabel('Name (optional)');
  await eventually(async () => {
    await w.page.keyboard.press('Tab');
    return name.evaluate((el) => el === document.activeElement);
  }, 'focus on the name field', 10000, 0);
  await w.page.keyboard.type('kb-vm');
  const made = w.page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/v1/vms');
  await w.page.keyboard.press('Enter');
  assert.equal((await made).status(), 201);
  await dialog.waitFor({ state: 'hidden' });
  // Focus went back to the button that opened the dialog.
  assert.equal(await open.evaluate((el) => el === document.activeElement), true);
  const row = w.page.locator('tr[data-vm-id]').filter({ hasText: 'kb-vm' });
  await w.mark();
  await row.and(w.page.locator('[data-lifecycle="ready"]')).waitFor({ timeout: 60000 }).catch((e) =>
    assert.fail(`${e.message}\n${fleet.logs()}`)
  );
  await w.notReloaded();
  const vms = await api(w, fleet, 'GET', '/api/v1/vms');
  assert.deepEqual(vms.json.map((v) => [v.name, v.host_id, v.lifecycle]), [['kb-vm', hostID, 'ready']]);
  await w.shot('fleet-vm');
  await row.getByRole('link').first().click();
  await w.page.getByTestId('vm-lifecycle').filter({ hasText: 'ready' }).waitFor();
  await w.shot('vm');
  w.check();
});

test('a VM deleted from its page is gone from the fleet, and its page says so', { skip: skip || false }, async () => {
  const vm = (await api(w, fleet, 'GET', '/api/v1/vms')).json.find((v) => v.name === 'kb-vm');
  assert.ok(vm, 'the keyboard test made kb-vm');
  await w.page.goto(`${fleet.url}/vms/${vm.id}`);
  await w.mark();
  await w.page.getByRole('button', { name: 'Delete' }).click();
  const confirm = w.page.getByTestId('confirm');
  await confirm.getByText('Delete VM kb-vm?').waitFor();
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await eventually(async () => !(await api(w, fleet, 'GET', '/api/v1/vms')).json.some((v) => v.id === vm.id), 'the VM reaped', 60000, 250)
    .catch((e) => assert.fail(`${e.message}\n${fleet.logs()}`));
  await w.page.getByTestId('not-found').filter({ hasText: 'VM not found—it may have been destroyed.' }).waitFor();
  await w.notReloaded();
  await w.shot('vm-reaped');
  w.check();
});
