// The language chosen in Settings reaches the skill document: with German
// chosen, every get_skill_specs call of the pages that name skills (the
// meter's breakdown, Fight details, a saved fight) asks for "de", and none
// asks for English first.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();

const specs = JSON.stringify({ skills: [] });
const german = (set) => ({ ...fixtureAnswer(loadFixtures(set), 'get_settings', {}), 'vavUzuve.language': 'de' });

async function open(pagePath, set, answers, size = { width: 760, height: 600 }) {
  const bridge = new FakeBridge(loadFixtures(set), { tool_window_ready: null, get_skill_specs: specs, ...answers });
  return { bridge, ...(await pages.open(pagePath, { ...size, bridge })) };
}

function assertAllGerman(bridge, page) {
  const calls = bridge.callsOf('get_skill_specs');
  assert.ok(calls.length >= 1, `${page}: no skill document asked`);
  assert.deepEqual(calls, calls.map(() => ({ locale: 'de' })), `${page}: ${JSON.stringify(calls)}`);
}

test('with German chosen every page asks the skill document in German', async () => {
  // The meter's skill breakdown.
  const meter = await open('index.html', 'party', { get_settings: german('party') }, { width: 400, height: 300 });
  await meter.page.waitForSelector('.rows-view .row');
  await meter.page.click('.rows-view .row');
  await meter.page.waitForSelector('.details-view .skill');
  await meter.bridge.waitForCalls('get_skill_specs', 1);
  assertAllGerman(meter.bridge, 'meter');
  await meter.close();

  // Fight details with an actor's skills open.
  const details = await open('index.html?tool=details', 'details', { get_settings: german('details') });
  await details.page.waitForSelector('.details-actors tbody tr');
  await details.page.click('.details-actors tbody tr');
  await details.page.waitForSelector('.details-skills');
  await details.bridge.waitForCalls('get_skill_specs', 1);
  assertAllGerman(details.bridge, 'details');
  await details.close();

  // A saved fight with a player's skill rows.
  const history = loadFixtures('history');
  const [saved] = fixtureAnswer(history, 'get_fight_history', {});
  const fight = await open('index.html?tool=history', 'history', { get_settings: german('settings'), open_tool_panel: null,
    get_dps_snapshot: fixtureAnswer(loadFixtures('party'), 'get_dps_snapshot', {}) }, { width: 800, height: 660 });
  await fight.page.waitForSelector(`.fight-row[data-id="${saved.id}"]`);
  await fight.page.click(`.fight-row[data-id="${saved.id}"] .fight-boss`);
  await fight.page.waitForSelector('.fight-actors tbody tr');
  await fight.page.click('.fight-actors tbody tr');
  await fight.bridge.waitForCalls('get_skill_specs', 1);
  assertAllGerman(fight.bridge, 'fight');
});
