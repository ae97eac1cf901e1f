// The checklist and mini checklist tool windows, on the checklist meterctl
// keeps after the encoder's counters session.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

async function until(check) {
  for (let i = 0; i < 200 && !check(); ++i) await new Promise((r) => setTimeout(r, 25));
  assert.ok(check(), 'timed out');
}

// meterctl prints a refused command as {"error": text}; the bridge rejects with the text.
const rejected = (answer) => (answer && typeof answer.error === 'string' ? new Error(answer.error) : answer);

async function open(kind, answers, size) {
  const fixtures = loadFixtures('checklist');
  const bridge = new FakeBridge(fixtures, {
    tool_window_ready: null,
    fit_tool_widget: null,
    merge_checklist_renamed_character: (args) => rejected(fixtureAnswer(fixtures, 'merge_checklist_renamed_character', args)),
    ...answers,
  });
  current = await pages.open(`index.html?tool=${kind}`, { ...size, bridge });
  return current;
}

describe('checklist', () => {
  test('shows the character with its readings against their caps', async () => {
    const { page, screenshot } = await open('checklist', {}, { width: 420, height: 520 });
    await page.waitForSelector('.checklist-character[data-key="NAE:2101:LEADER"]');
    assert.match(await page.textContent('.character-title'), /^Leader · Lv 45/);
    assert.equal(await page.textContent('[data-reading="abyss_points_week"] .reading-value'), '1,200/5,000');
    assert.equal(await page.textContent('[data-reading="arena_1_wins"] .reading-value'), '3');
    assert.equal(await page.$('.storage-error'), null);
    await screenshot('tool-checklist');
  });

  test('saves an account label and shows it from the next answer', async () => {
    const labelled = loadFixtures('checklist-labelled');
    let saved = false;
    const { page, bridge } = await open('checklist', {
      set_checklist_account: (args) => { saved = true; return fixtureAnswer(labelled, 'set_checklist_account', args); },
      get_character_checklist: () => fixtureAnswer(saved ? labelled : loadFixtures('checklist'), 'get_character_checklist', {}),
    }, { width: 420, height: 520 });
    await page.waitForSelector('.account-input');
    await page.fill('.account-input', 'Alt');
    await page.click('.checklist-account button');
    await until(() => saved && bridge.callsOf('get_character_checklist').length >= 2);
    await page.waitForFunction(() => document.querySelector('.account-input').value === 'Alt');
    assert.deepEqual(bridge.callsOf('set_checklist_account'), [{ key: 'NAE:2101:LEADER', account: 'Alt' }]);
    assert.ok(bridge.callsOf('get_character_checklist').length >= 2);
  });

  test('a storage error and a refused merge are shown as text', async () => {
    const fixtures = loadFixtures('checklist');
    const answer = fixtureAnswer(fixtures, 'get_character_checklist', {});
    answer.storageError = '<b>disk full</b>';
    // A second character so the merge form shows; the refusal is meterctl's own.
    answer.characters.push({ ...answer.characters[0] });
    answer.characters[1].key = 'NAE:2101:LEADER2';
    const { page, screenshot } = await open('checklist', { get_character_checklist: answer }, { width: 420, height: 620 });
    await page.waitForSelector('.storage-error');
    assert.equal(await page.textContent('.storage-error'), '<b>disk full</b>');
    await page.selectOption('.merge-old', 'NAE:2101:LEADER');
    await page.selectOption('.merge-new', 'NAE:2101:LEADER');
    await page.click('.checklist-merge button');
    await page.waitForSelector('.merge-error');
    assert.equal(await page.textContent('.merge-error'), 'Choose the old and new character names');
    await screenshot('tool-checklist-errors');
  });
});

describe('mini checklist', () => {
  test('lists the readings and fits the window to them', async () => {
    // Opened at its stored size, taller than what it shows.
    const { page, bridge, screenshot } = await open('miniChecklist', {}, { width: 280, height: 640 });
    await page.waitForSelector('.mini-character[data-key="NAE:2101:LEADER"]');
    assert.equal(await page.textContent('[data-reading="pvp_week_1_wins"] span:last-child'), '4/30');
    await until(() => bridge.callsOf('fit_tool_widget').length >= 1);
    // The height asked for once the readings show is the content's, not the window's.
    const content = await page.evaluate(() => {
      const last = [...document.querySelectorAll('.mini-reading')].at(-1);
      return last.getBoundingClientRect().bottom;
    });
    await until(() => bridge.callsOf('fit_tool_widget').at(-1).height >= content);
    const fits = bridge.callsOf('fit_tool_widget');
    assert.ok(fits.every((f) => f.height > 0) && fits.at(-1).height < content + 40, JSON.stringify({ fits, content }));
    // Until the window has shrunk (or where its least height is more than
    // the readings), the area below them is painted, not left see-through.
    const below = await page.evaluate(() => {
      const app = document.getElementById('app');
      return { background: getComputedStyle(app).backgroundColor, bottom: app.getBoundingClientRect().bottom };
    });
    assert.notEqual(below.background, 'rgba(0, 0, 0, 0)');
    assert.equal(below.bottom, 640);
    await screenshot('tool-mini-checklist');
  });
});
