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
    // Where it plays, in words; its key only as the tooltip.
    assert.equal(await page.textContent('.checklist-character .character-key'), 'Leader · NAE · Server 2101');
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

describe('checklist names, resources and the own character', () => {
  test('counters by their catalogue names and icons, whole codes without one, resources with the odyle refill', async () => {
    const fixtures = loadFixtures('checklist');
    const answer = fixtureAnswer(fixtures, 'get_character_checklist', {});
    const readings = answer.characters[0].readings;
    Object.assign(readings, {
      bm_shop_1172: { value: 3, cap: 1000, bonus: 0, seenAtMs: answer.nowMs, resetAtMs: answer.nowMs + 130 * 60_000 },
      bm_shop_1209: { value: 0, cap: 4, bonus: 0, seenAtMs: answer.nowMs },
      pass_10011_weekly: { value: 200, cap: 5000, bonus: 0, seenAtMs: answer.nowMs },
      shop_134019901: { value: 1, cap: 5, bonus: 0, seenAtMs: answer.nowMs, resetAtMs: answer.nowMs + 18 * 60_000 },
    });
    // What the resource decoder keeps once the wallet and tickets were sent (the counters session sends none).
    const resources = { wallet: { kina: 1234567, engravedKina: null }, odyle: { base: 40, bonus: 5, total: 45, cap: 100 },
      tickets: { 60000002: { base: 2, bonus: 0, total: 2, cap: 5 } } };
    answer.shared = { '["Main","NAE",2101]': { duty_completed: { value: 3, cap: 5, bonus: 0, seenAtMs: answer.nowMs } } };
    const { page, bridge, screenshot } = await open('checklist', { get_character_checklist: answer, get_account_resources: resources },
      { width: 460, height: 640 });
    await page.waitForSelector('[data-resource="odyle"]');
    const name = (key) => page.textContent(`[data-reading="${key}"] .reading-name`);
    assert.equal(await name('bm_shop_1172'), answer.catalog.bmGoods['1172'].label);
    // The cached picture of a catalogue icon shows; one not cached shows its initials.
    await page.waitForSelector('[data-reading="bm_shop_1172"] img.game-icon');
    assert.equal(await page.getAttribute('[data-reading="bm_shop_1172"] img.game-icon', 'src'),
      fixtureAnswer(fixtures, 'read_cached_icon', { key: 'Icon_BMShop_Soulcrystal_All' }));
    assert.equal(await page.getAttribute('[data-reading="bm_shop_1209"] .game-icon.none', 'data-initials'), 'BO');
    assert.equal(await name('bm_shop_1209'), answer.catalog.bmGoods['1209'].label);
    assert.deepEqual(bridge.callsOf('read_cached_icon').map((c) => c.key).sort(),
      ['Icon_BMShop_Odenergy_A_001', 'Icon_BMShop_Soulcrystal_All']);
    assert.equal(await name('pass_10011_weekly'), 'Pass 10011 this week');
    assert.equal(await name('shop_134019901'), 'Shop item 134019901');
    // A counter of no known kind by its key's words; a shared scope in words.
    assert.equal(await name('duty_completed'), 'Duty completed');
    assert.equal(await page.textContent('.checklist-shared .character-key'), 'Account Main · NAE · Server 2101');
    assert.equal(await page.getAttribute('[data-reading="shop_134019901"] .reading-name', 'title'), 'shop_134019901');
    assert.equal(await page.textContent('[data-reading="shop_134019901"] .reading-reset'), 'resets in 18 min');
    assert.equal(await page.textContent('[data-reading="bm_shop_1172"] .reading-reset'), 'resets in 2 h 10 min');
    assert.equal(await page.textContent('[data-resource="kina"] .reading-value'), '1,234,567');
    assert.equal(await page.textContent('[data-resource="engravedKina"] .reading-value'), '–');
    assert.equal(await page.textContent('[data-resource="odyle"] .reading-value'), '45/100 +5');
    assert.equal(await page.textContent('[data-resource="odyle"] .reading-reset'), '+15 every 3 h');
    assert.equal(await page.textContent('[data-resource="ticket:60000002"] .reading-value'), '2/5');
    await screenshot('tool-checklist-resources');
  });

  test('before any counter: the own character as soon as the program knows it, and what fills the rest', async () => {
    const empty = loadFixtures('empty');
    const party = loadFixtures('party');
    const { page, screenshot } = await open('checklist', {
      get_character_checklist: fixtureAnswer(empty, 'get_character_checklist', {}),
      get_account_resources: fixtureAnswer(empty, 'get_account_resources', {}),
      get_dps_snapshot: fixtureAnswer(party, 'get_dps_snapshot', {}),
      get_own_character: fixtureAnswer(party, 'get_own_character', {}),
    }, { width: 420, height: 400 });
    await page.waitForSelector('.own-unbound');
    assert.equal(await page.textContent('.own-unbound .character-title'), 'Leader');
    assert.match(await page.textContent('.own-unbound .checklist-none'), /game sends them at login/);
    assert.match(await page.textContent('.resources-none'), /once the game sends them/);
    assert.match(await page.textContent('.odyle-refill'), /\+15 every 3 h/);
    await screenshot('tool-checklist-own');
  });

  test('opened before the fight, both views name the own character once the program binds it, and agree', async () => {
    const empty = loadFixtures('empty');
    const party = loadFixtures('party');
    const pushed = fixtureAnswer(party, 'get_dps_snapshot', {});
    for (const kind of ['checklist', 'miniChecklist']) {
      let bound = false;
      const { page, bridge, emit, screenshot } = await open(kind, {
        get_character_checklist: fixtureAnswer(empty, 'get_character_checklist', {}),
        get_account_resources: fixtureAnswer(empty, 'get_account_resources', {}),
        get_dps_snapshot: fixtureAnswer(empty, 'get_dps_snapshot', {}),
        get_own_character: () => fixtureAnswer(bound ? party : empty, 'get_own_character', {}),
      }, { width: 420, height: 400 });
      await page.waitForSelector('.checklist-none');
      assert.match(await page.textContent('.tool-frame'), /No characters seen yet/);
      await bridge.waitForCalls('get_own_character', 1);
      // The program binds Leader; the meter's push names another local
      // player and the view asks the program at once, not at its next round.
      bound = true;
      const asked = bridge.callsOf('get_own_character').length;
      await emit('dps-update', pushed);
      await bridge.waitForCalls('get_own_character', asked + 1, 3000);
      await page.waitForSelector('.own-unbound');
      const text = await page.textContent('.tool-frame');
      assert.match(text, /Leader/);
      assert.match(text, /No counters read yet/);
      assert.doesNotMatch(text, /No characters seen yet/, kind);
      await screenshot(`tool-${kind}-own-pushed`);
      await current.close();
    }
  });

  test('the own character stays through a reset, a mode whose meter is empty and a restart, in both views', async () => {
    const empty = loadFixtures('empty');
    for (const set of ['own-reset', 'own-empty-mode', 'own-restart']) {
      const fixtures = loadFixtures(set);
      const view = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
      // The meter shows nobody, and the checklist has no record of the character.
      assert.deepEqual(view.map, {}, set);
      for (const kind of ['checklist', 'miniChecklist']) {
        const { page, emit, screenshot } = await open(kind, {
          get_character_checklist: fixtureAnswer(empty, 'get_character_checklist', {}),
          get_account_resources: fixtureAnswer(empty, 'get_account_resources', {}),
          get_dps_snapshot: view,
          get_own_character: fixtureAnswer(fixtures, 'get_own_character', {}),
        }, { width: 420, height: 400 });
        await page.waitForSelector('.own-unbound');
        await emit('dps-update', view);
        const text = await page.textContent('.tool-frame');
        assert.match(text, /Leader/, `${set} ${kind}`);
        assert.doesNotMatch(text, /No characters seen yet/, `${set} ${kind}`);
        if (set === 'own-restart') await screenshot(`tool-${kind}-own-restart`);
        assert.deepEqual(current.errors, [], 'the page reported errors');
        await current.close();
      }
    }
  });
});
