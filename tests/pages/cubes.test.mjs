// The hidden cubes tool window.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

test('before the character and its map are known the window says it is not ready', async () => {
  const bridge = new FakeBridge(loadFixtures('empty'), { tool_window_ready: null });
  current = await pages.open('index.html?tool=cubes', { width: 360, height: 240, bridge });
  const { page, screenshot } = current;
  await page.waitForSelector('.cubes-waiting');
  assert.equal(await page.textContent('.tool-title'), 'Hidden cubes');
  assert.deepEqual(bridge.callsOf('get_hidden_cube_tracker')[0], {});
  assert.equal(await page.locator('.cube-list').count(), 0);
  // It says what it waits for and when that comes.
  assert.match(await page.textContent('.cubes-waiting'), /when you enter a map or zone/);
  await screenshot('tool-cubes-empty');
});

test('the cubes of the map are listed nearest first with colour, distance and direction', async () => {
  const fixtures = loadFixtures('cubes');
  const bridge = new FakeBridge(fixtures, { tool_window_ready: null });
  current = await pages.open('index.html?tool=cubes', { width: 360, height: 240, bridge });
  const { page, screenshot } = current;
  await page.waitForSelector('.cube-list');
  const rows = await page.locator('.cube-list tbody tr').evaluateAll((trs) => trs.map((tr) => ({
    entity: Number(tr.dataset.entity),
    colour: tr.classList.contains('red') ? 'red' : 'gold',
    distance: tr.querySelector('.cube-distance').textContent.trim(),
    direction: tr.querySelector('.cube-bearing').textContent.trim(),
  })));
  assert.deepEqual(rows, [
    { entity: 70001, colour: 'red', distance: '5 m', direction: '↑N' },
    { entity: 70002, colour: 'gold', distance: '15 m', direction: '↑E' },
    { entity: 70003, colour: 'gold', distance: '40 m', direction: '↑S' },
  ]);
  await screenshot('tool-cubes-markers');

  // A cube that appears is asked for at once, and one without a fresh
  // position shows no distance.
  const asked = bridge.callsOf('get_hidden_cube_tracker').length;
  bridge.answers.get_hidden_cube_tracker = { ready: true, appearanceGeneration: 4, cubes: [
    { entity: 70009, object: 1200036, color: 'gold', mapId: 600001, distance: null, bearingDegrees: null }] };
  await current.emit('world-event', { kind: 'hiddenCube' });
  await page.waitForSelector('tr[data-entity="70009"]');
  assert.ok(bridge.callsOf('get_hidden_cube_tracker').length > asked);
  assert.equal(await page.textContent('tr[data-entity="70009"] .cube-distance'), '–');
});
