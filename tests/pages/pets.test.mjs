// The pets window on meterctl's pet collection: before any character, after
// the counters session (the character named, no collection read), and with a
// collection as the bonuses cache keeps it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

async function open(collection) {
  const bridge = new FakeBridge({}, { tool_window_ready: null, get_pet_collection: collection });
  current = await pages.open('index.html?tool=pets', { width: 420, height: 420, bridge });
  return current;
}

test('each empty state says what fills it; no map pictures is said in one line', async () => {
  const cases = [
    [fixtureAnswer(loadFixtures('empty'), 'get_pet_collection', {}), '.pets-no-character', /log in to the game/],
    [{ ...fixtureAnswer(loadFixtures('empty'), 'get_pet_collection', {}), pendingIdentity: true }, '.pets-pending', /Waiting/],
    [fixtureAnswer(loadFixtures('checklist'), 'get_pet_collection', {}), '.pets-collection-none', /fills when the game sends it/],
  ];
  for (const [answer, selector, text] of cases) {
    const { page, screenshot } = await open(answer);
    await page.waitForSelector(selector);
    assert.match(await page.textContent(selector), text);
    assert.equal(await page.$$eval('.pets-no-pictures', (l) => l.length), 1);
    assert.match(await page.textContent('.pets-place-none'), /once the character moves/);
    if (selector === '.pets-collection-none') {
      assert.equal(await page.textContent('.pets-character'), 'Leader Server 2101');
      await screenshot('tool-pets-empty');
    }
    await current.close();
    current = null;
  }
});

test('owned pets by level with their souls, the farmed ones marked, and the place', async () => {
  const base = fixtureAnswer(loadFixtures('checklist'), 'get_pet_collection', {});
  const { page, screenshot } = await open({
    ...base, petCount: 3, ownedPets: [{ petId: 1004, level: 2 }, { petId: 1001, level: 5 }, { petId: 1002, level: 2 }],
    petSouls: { 1001: 40, 1004: 104 }, farmingPetIds: [1004],
    position: { mapId: 600010, x: 1234.5, y: -567.25, z: 30, seenAtMs: 1700000000123, source: 'exact' },
  });
  await page.waitForSelector('.pets-table');
  const rows = await page.$$eval('.pets-table tbody tr', (all) => all.map((r) => [...r.children].map((c) => c.textContent)));
  assert.deepEqual(rows, [['Pet 1001', '5', '40/105'], ['Pet 1002', '2', '–'], ['Pet 1004', '2', '104/105']]);
  assert.equal(await page.getAttribute('[data-pet="1004"]', 'class'), 'farming');
  assert.equal(await page.textContent('.pets-count'), '3 pets owned');
  assert.equal(await page.textContent('.pets-place'), 'Map 600010 · 1235, -567');
  await screenshot('tool-pets');
});
