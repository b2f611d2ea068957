// Sign-in, the shell and pages that need no host: the e-mail in the header and "live", the
// empty fleet's first step, an unknown host's page, the header following the server away
// and back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Fleet, Watched, launchBrowser, signIn } from './harness.mjs';

let fleet, browser;
before(async () => {
  fleet = await Fleet.start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await fleet?.stop();
});

test('signing in shows the e-mail address, "live" and the empty fleet', async () => {
  const w = await Watched.open(browser);
  await signIn(w, fleet);
  assert.equal(new URL(w.page.url()).pathname, '/');
  await w.page.getByTestId('stream-state').filter({ hasText: /^live$/ }).waitFor();
  await w.page.getByRole('button', { name: 'Add your first host' }).waitFor();
  await w.shot('fleet-empty');
  w.check();
  await w.close();
});

test('an unknown host has a page of its own', async () => {
  const w = await Watched.open(browser);
  await signIn(w, fleet);
  await w.page.goto(`${fleet.url}/hosts/unknown`);
  await w.page.getByTestId('not-found').filter({ hasText: 'Host not found (it may have been decommissioned).' }).waitFor();
  await w.shot('host-unknown');
  w.check();
  await w.close();
});

test('the header reads "disconnected" while the server is away and "live" once it is back', async () => {
  const w = await Watched.open(browser);
  await signIn(w, fleet);
  const state = w.page.getByTestId('stream-state');
  await state.filter({ hasText: /^live$/ }).waitFor();
  await w.mark();
  // The console keeps asking for stream tickets while the server is away; those requests
  // fail, as they should.
  await w.tolerating(/net::ERR_CONNECTION_REFUSED/, async () => {
    assert.equal(await fleet.server.stop(), 0, fleet.logs());
    await state.filter({ hasText: /^disconnected$/ }).waitFor();
    await w.shot('shell-disconnected');
    // A retry has failed while the server was down, and the header still says so.
    await w.page.waitForEvent('requestfailed', {
      predicate: (r) => new URL(r.url()).pathname === '/api/v1/stream-tickets',
      timeout: 10000
    });
    assert.equal((await state.textContent()).trim(), 'disconnected');
    await fleet.startServer();
    await state.filter({ hasText: /^live$/ }).waitFor({ timeout: 10000 });
  });
  await w.notReloaded();
  assert.equal(await w.page.locator('header .email').textContent(), fleet.email);
  w.check();
  await w.close();
});
