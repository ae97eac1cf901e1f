// The dungeon group tool window.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';

import { FakeBridge, launchBrowser, loadFixtures, openPage, startServer } from './harness.mjs';

let server;
let browser;
let current = null;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});
afterEach(async () => {
  if (!current) return;
  const { errors } = current;
  await current.close();
  current = null;
  assert.deepEqual(errors, [], 'the page reported errors');
});

test('without a party room the window says so', async () => {
  const bridge = new FakeBridge(loadFixtures('empty'), { tool_window_ready: null });
  current = await openPage(browser, server.origin, 'index.html?tool=party', { width: 420, height: 300, bridge });
  const { page, screenshot } = current;
  await page.waitForSelector('.party-none');
  assert.equal(await page.textContent('.tool-title'), 'Dungeon group');
  assert.deepEqual(bridge.callsOf('get_party_room')[0], {});
  await screenshot('tool-party-empty');
});
