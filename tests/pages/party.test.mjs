// The dungeon group tool window.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

test('without a party room the window says so', async () => {
  const bridge = new FakeBridge(loadFixtures('empty'), { tool_window_ready: null });
  current = await pages.open('index.html?tool=party', { width: 420, height: 300, bridge });
  const { page, screenshot } = current;
  await page.waitForSelector('.party-none');
  assert.equal(await page.textContent('.tool-title'), 'Dungeon group');
  assert.deepEqual(bridge.callsOf('get_party_room')[0], {});
  await screenshot('tool-party-empty');
});
