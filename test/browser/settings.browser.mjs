// The settings view: a user CA added through the form, personal access tokens made and
// revoked.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fleet, Watched, api, launchBrowser, signIn } from './harness.mjs';

const kCA = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1mC4Nrph5lIhlfgF7rRGu7MCxao9tQyiBTcmncwn/X';

let fleet, browser;
before(async () => {
  fleet = await Fleet.start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await fleet?.stop();
});

async function openSettings(w) {
  await signIn(w, fleet);
  await w.page.getByRole('link', { name: 'settings' }).click();
  await w.page.getByRole('heading', { name: 'Identity' }).waitFor();
}

test('a CA added in settings is listed and stored', async () => {
  const w = await Watched.open(browser);
  await openSettings(w);
  const cas = w.page.getByTestId('user-cas');
  await cas.getByText('No SSH CA registered—a VM cannot be created until the tenant has one.').waitFor();
  await w.shot('settings-no-ca');
  await cas.getByLabel('SSH CA public key').fill(kCA);
  await cas.getByLabel('Label (optional)').fill('laptop');
  await cas.getByRole('button', { name: 'Add CA' }).click();
  await cas.getByRole('heading', { name: 'SSH Access (1)' }).waitFor();
  await cas.getByRole('cell', { name: 'laptop' }).waitFor();
  const me = await api(w, fleet, 'GET', '/api/v1/me');
  const stored = await api(w, fleet, 'GET', `/api/v1/tenants/${me.json.tenant}/user-cas`);
  assert.equal(stored.status, 200, stored.text);
  assert.deepEqual(stored.json.map((c) => [c.pubkey, c.label]), [[kCA, 'laptop']]);
  await w.shot('settings-ca');
  w.check();
  await w.close();
});

test('a token that never expires is sent without ttl_seconds; Revoke asks, Confirm revokes', async () => {
  const w = await Watched.open(browser);
  await openSettings(w);
  const tokens = w.page.getByTestId('tokens');
  const bodies = [];
  w.page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/v1/tokens') bodies.push(r.postData());
  });
  await tokens.getByLabel('Name').fill('ci');
  await tokens.getByLabel('Expires').selectOption({ label: 'never' });
  await tokens.getByRole('button', { name: 'Create token' }).click();
  const created = w.page.getByTestId('token-created');
  await created.getByText('Token “ci” created').waitFor();
  assert.deepEqual(bodies.map((b) => JSON.parse(b)), [{ name: 'ci' }]);
  const secret = (await created.locator('code').textContent()).trim();
  // The secret shown once is a working credential.
  const r = await fetch(`${fleet.url}/api/v1/me`, { headers: { Authorization: `Bearer ${secret}` } });
  assert.equal(r.status, 200);
  const row = tokens.locator('tr[data-token-id]').filter({ hasText: 'ci' });
  await row.getByRole('cell', { name: 'never' }).first().waitFor();
  await w.shot('settings-token');

  await row.getByRole('button', { name: 'Revoke' }).click();
  await row.getByRole('button', { name: 'Cancel' }).click();
  await row.getByRole('button', { name: 'Revoke' }).click();
  await row.getByRole('button', { name: 'Confirm' }).click();
  await eventuallyRevoked(row);
  const after = await fetch(`${fleet.url}/api/v1/me`, { headers: { Authorization: `Bearer ${secret}` } });
  assert.equal(after.status, 401);
  w.check();
  await w.close();
});

async function eventuallyRevoked(row) {
  // Revoked tokens stay listed, marked, or leave the list.
  await row.getByText('revoked').or(row.page().locator('body:not(:has(tr[data-token-id]))')).first().waitFor();
}

test("without the browser's clipboard, Copy selects the secret and says how to copy it", async () => {
  const w = await Watched.open(browser);
  // Pages served over plain HTTP from another machine have no clipboard interface; this
  // one, on loopback, would.
  await w.page.addInitScript(() => Object.defineProperty(navigator, 'clipboard', { value: undefined }));
  await openSettings(w);
  const tokens = w.page.getByTestId('tokens');
  await tokens.getByLabel('Name').fill('laptop');
  await tokens.getByRole('button', { name: 'Create token' }).click();
  const created = w.page.getByTestId('token-created');
  await created.getByText('Token “laptop” created').waitFor();
  const secret = (await created.locator('code').textContent()).trim();
  await created.getByRole('button', { name: 'Copy' }).click();
  await w.page.getByRole('alert').filter({ hasText: 'Clipboard unavailable over http—token selected, press Ctrl-C' }).waitFor();
  assert.equal(await w.page.evaluate(() => window.getSelection().toString().trim()), secret);
  await created.getByRole('button', { name: 'Copy' }).waitFor();
  await w.shot('settings-token-no-clipboard');
  w.check();
  await w.close();
});
