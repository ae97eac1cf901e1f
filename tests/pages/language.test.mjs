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

// The game's own class names are Korean ones.
const HANGUL = /^[\uac00-\ud7a3]+$/;

test('with 한국어 chosen the class names and the speech test phrase are Korean, on every page', async () => {
  // Settings: the test phrase follows the choice; a phrase typed stays.
  const settings = await open('index.html?tool=settings', 'settings', {
    mirror_setting_input: null, set_language: null,
    list_sapi_voices: [{ id: 'sapi:gmw/en', name: 'English' }, { id: 'sapi:sit/ko', name: 'Korean' }], speak_sapi: null,
  }, { width: 760, height: 900 });
  const phrase = () => settings.page.$eval('.settings-speech-phrase', (e) => e.value);
  await settings.page.waitForSelector('.settings-speech-phrase');
  assert.equal(await phrase(), 'Boss cast incoming in five seconds.');
  await settings.page.selectOption('[data-key="vavUzuve.language"]', 'ko');
  await settings.bridge.waitForCalls('set_language', 1);
  await settings.page.waitForFunction(() => /[\uac00-\ud7a3]/.test(document.querySelector('.settings-speech-phrase').value));
  await settings.page.click('.settings-speak');
  await settings.bridge.waitForCalls('speak_sapi', 1);
  const spoken = settings.bridge.callsOf('speak_sapi')[0];
  assert.equal(spoken.text, await phrase());
  assert.equal(spoken.id, 'sapi:sit/ko');
  await settings.page.locator('.settings-speech-phrase').scrollIntoViewIfNeeded();
  await settings.screenshot('tool-settings-speech-korean');
  await settings.page.fill('.settings-speech-phrase', 'Pull in ten');
  await settings.page.selectOption('[data-key="vavUzuve.language"]', 'de');
  await settings.bridge.waitForCalls('set_language', 2);
  assert.equal(await phrase(), 'Pull in ten');
  await settings.close();

  // The meter: its class tips follow the change the program announces.
  const meter = await open('index.html', 'party', {}, { width: 400, height: 300 });
  const tips = () => meter.page.$$eval('.rows-view img.kit-icon', (l) => l.map((i) => i.dataset.tip));
  await meter.page.waitForSelector('.rows-view img.kit-icon');
  assert.ok((await tips()).every((t) => /^[A-Z][a-z]+$/.test(t)), String(await tips()));
  await meter.emit('setting-changed', { key: 'vavUzuve.language', value: 'ko' });
  await meter.page.waitForFunction(() => [...document.querySelectorAll('.rows-view img.kit-icon')]
    .every((i) => /^[\uac00-\ud7a3]+$/.test(i.dataset.tip)));
  await meter.close();

  const korean = (set) => ({ ...fixtureAnswer(loadFixtures(set), 'get_settings', {}), 'vavUzuve.language': 'ko' });
  // A saved fight's players.
  const history = loadFixtures('history');
  const [saved] = fixtureAnswer(history, 'get_fight_history', {});
  const fight = await open('index.html?tool=history', 'history', { get_settings: korean('settings'), open_tool_panel: null,
    get_dps_snapshot: fixtureAnswer(loadFixtures('party'), 'get_dps_snapshot', {}) }, { width: 800, height: 660 });
  await fight.page.waitForSelector(`.fight-row[data-id="${saved.id}"]`);
  await fight.page.click(`.fight-row[data-id="${saved.id}"] .fight-boss`);
  await fight.page.waitForSelector('.fight-actors img.kit-icon');
  await fight.page.waitForFunction(() => [...document.querySelectorAll('.fight-actors img.kit-icon')]
    .every((i) => /^[\uac00-\ud7a3]+$/.test(i.title)));
  await fight.close();

  // The PvP window's opponents and teams.
  const pvp = await open('index.html?tool=pvp', 'pvp', { get_settings: korean('settings') }, { width: 420, height: 520 });
  await pvp.page.waitForSelector('.pvp-side img.kit-icon');
  await pvp.page.waitForFunction(() => [...document.querySelectorAll('.pvp img.kit-icon')].every((i) => /^[\uac00-\ud7a3]+$/.test(i.title)));
  const titles = await pvp.page.$$eval('.pvp img.kit-icon', (l) => l.map((i) => i.title));
  assert.ok(titles.length > 0 && titles.every((t) => HANGUL.test(t)), String(titles));
});
