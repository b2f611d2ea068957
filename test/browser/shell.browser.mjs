// Sign-in, the shell and pages that need no host: the e-mail in the header, the empty
// fleet's first step, an unknown host's page.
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

test('signing in shows the e-mail address and the empty fleet', async () => {
  const w = await Watched.open(browser, fleet);
  await signIn(w, fleet);
  assert.equal(new URL(w.page.url()).pathname, '/');
  const state = w.page.getByTestId('stream-state');
  // The shell asks for a stream ticket once it knows the user.
  await eventually(() => fleet.serves('/api/v1/stream-tickets') !== undefined, 'a stream ticket request');
  await state.filter({ hasText: fleet.serves('/api/v1/stream-tickets') ? /^live$/ : /^disconnected$/ }).waitFor();
  await w.page.getByRole('button', { name: 'Add your first host' }).waitFor();
  await w.shot('fleet-empty');
  w.check();
  await w.close();
});

test('an unknown host has a page of its own', async () => {
  const w = await Watched.open(browser, fleet);
  await signIn(w, fleet);
  await w.page.goto(`${fleet.url}/hosts/unknown`);
  await w.page.getByTestId('not-found').filter({ hasText: 'Host not found (it may have been decommissioned).' }).waitFor();
  await w.shot('host-unknown');
  w.check();
  await w.close();
});
