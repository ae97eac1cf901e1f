// The views of the saved fights follow every change the program tells
// ("history-changed", as meterctl printed it after a save, an import and a
// deletion): History's list, its replay picker, an open fight page and
// Settings' upload payload picker, at once and without asking on a timer.
// Pickers hold only fights that exist, the delete question tells two fights
// of one minute apart, and History shows one note, the newest. A window that
// shows a fight follows its saves and its deletion: the replay, the fight
// page and History's own DPS show the fight as saved last.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { join } from 'node:path';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests, webDir } from './harness.mjs';

const { formatDuration } = await import(join(webDir, 'kit/format.js'));

const pages = pageTests();
const fixtures = loadFixtures('history');
const [saved, plain] = fixtureAnswer(fixtures, 'get_fight_history', {});
const [replayable] = fixtureAnswer(fixtures, 'get_replay_fights', {});
const told = (after) => fixtureAnswer(fixtures, 'history-changed', { after });
const afterDelete = (command) => fixtureAnswer(fixtures, command, { after: 'delete_fight' });
const snapshot = fixtureAnswer(loadFixtures('party'), 'get_dps_snapshot', {});

// A bridge whose lists answer what `lists` holds at the time of the call.
function bridgeWith(lists, answers = {}) {
  return new FakeBridge(fixtures, {
    tool_window_ready: null, get_dps_snapshot: snapshot, get_skill_specs: new Error('skill specs fetch failed'),
    get_fight_history: () => lists.history, get_replay_fights: () => lists.replays, ...answers,
  });
}
const emitAll = async (emit, changes) => { for (const change of changes) await emit('history-changed', change); };
const rowIds = (page) => page.$$eval('.fight-row', (rows) => rows.map((r) => r.dataset.id));
const pickerIds = (page, selector) => page.$$eval(`${selector} option`, (list) => list.map((o) => o.value).filter(Boolean));

describe('history follows the program', () => {
  test('a fight saved, imported or deleted elsewhere shows in History and its picker at once', async () => {
    const lists = { history: [], replays: [] };
    const bridge = bridgeWith(lists);
    const { page, emit, screenshot } = await pages.open('index.html?tool=history', { width: 800, height: 560, bridge });
    await page.waitForSelector('.history-empty');
    const asked = () => bridge.callsOf('get_fight_history').length;

    // The fight save task saved the party fight (meterctl --finalise).
    lists.history = [saved];
    lists.replays = [replayable];
    await emitAll(emit, told('finalise'));
    await page.waitForSelector(`.fight-row[data-id="${saved.id}"]`);
    await page.waitForFunction((id) => document.querySelector('.fight-replay-choice')?.value === id, saved.id);
    // A page hears only what it listens to: nothing was asked while no change came.
    const before = asked();
    await page.waitForTimeout(300);
    assert.equal(asked(), before, 'no list is asked for without a change');

    // A record imported (save_fight).
    lists.history = [saved, plain];
    await emitAll(emit, told('save_fight'));
    await page.waitForSelector(`.fight-row[data-id="${plain.id}"]`);
    assert.deepEqual(await rowIds(page), [saved.id, plain.id]);
    assert.equal(await page.textContent('.history-count'), '2 of 2');

    // Deleted elsewhere (delete_fight): gone from the list; the picker holds what is saved.
    lists.history = afterDelete('get_fight_history');
    lists.replays = afterDelete('get_replay_fights');
    await emitAll(emit, told('delete_fight'));
    await page.waitForFunction(() => document.querySelectorAll('.fight-row').length === 1);
    assert.deepEqual(await rowIds(page), [saved.id]);
    assert.equal(await page.textContent('.history-count'), '1 of 1');
    assert.deepEqual(await pickerIds(page, '.fight-replay-choice'), lists.replays.map((f) => f.id));
    await screenshot('tool-history-followed');
  });

  test('the replay picker never offers a deleted fight, and an export error names the fight as the picker does', async () => {
    const other = { ...replayable, id: replayable.id + '_2', startTimeMs: replayable.startTimeMs - 600_000 };
    const lists = { history: [saved, plain], replays: [replayable, other, plain] };
    // The program's refusal for the fight without a replay, as meterctl answered it.
    const refused = fixtureAnswer(fixtures, 'export_fight_replay_file', { id: plain.id, dialog: false });
    const bridge = bridgeWith(lists, {
      export_fight_replay_file: (args) => (args.id === plain.id ? new Error(refused.error) : `/home/player/${args.id}.replay.json`),
    });
    const { page, emit } = await pages.open('index.html?tool=history', { width: 800, height: 560, bridge });
    await page.waitForSelector(`.fight-replay-choice option[value="${other.id}"]`, { state: 'attached' });
    await page.selectOption('.fight-replay-choice', other.id);
    // The chosen fight is deleted elsewhere: the picker moves to one that exists.
    lists.replays = [replayable, plain];
    await emit('history-changed', { change: 'delete', id: other.id });
    await page.waitForFunction((id) => !document.querySelector(`.fight-replay-choice option[value="${id}"]`), other.id);
    assert.equal(await page.$eval('.fight-replay-choice', (s) => s.value), replayable.id);
    await page.click('.fight-replay-export');
    await bridge.waitForCalls('export_fight_replay_file', 1);
    assert.deepEqual(bridge.callsOf('export_fight_replay_file'), [{ id: replayable.id, dialog: true }]);

    // The program's refusal names the fight as the picker shows it, never by its id.
    await page.selectOption('.fight-replay-choice', plain.id);
    await page.click('.fight-replay-export');
    await page.waitForSelector('.history-note.kit-error');
    const label = await page.$eval(`.fight-replay-choice option[value="${plain.id}"]`, (o) => o.textContent);
    assert.equal(await page.textContent('.history-note'), `Not exported: ${label}: No replay was captured for this fight`);
    assert.ok(!refused.error.includes(plain.id), refused.error);
  });

  test('the delete question tells two fights of one minute apart', async () => {
    const start = Math.floor(saved.startTimeMs / 60_000) * 60_000;
    const first = { ...saved, id: saved.id + '_a', startTimeMs: start + 5_000, durationMs: 20_000, totalDamage: 120_000 };
    const second = { ...saved, id: saved.id + '_b', startTimeMs: start + 40_000, durationMs: 20_000, totalDamage: 310_000 };
    const bridge = bridgeWith({ history: [second, first], replays: [] });
    const { page } = await pages.open('index.html?tool=history', { width: 800, height: 560, bridge });
    const question = async (id) => {
      await page.click(`.fight-row[data-id="${id}"] .fight-delete`);
      const text = await page.textContent('.history-confirm span');
      await page.click('.history-confirm .confirm-no');
      return text;
    };
    await page.waitForSelector(`.fight-row[data-id="${first.id}"]`);
    const [a, b] = [await question(first.id), await question(second.id)];
    assert.notEqual(a, b);
    assert.match(a, /^Delete Vorgath the Ashen · \d{4}-\d\d-\d\d \d\d:\d\d · 00:20, 120k damage\?$/);
    // The question shows whole in the window.
    await page.click(`.fight-row[data-id="${first.id}"] .fight-delete`);
    assert.equal(await page.$eval('.history-confirm span', (s) => s.scrollWidth <= s.clientWidth), true);
  });

  test('an open fight page shows the record as saved now, and leaves when it is deleted', async () => {
    const lists = { history: [saved, plain], replays: [replayable] };
    let record = fixtureAnswer(fixtures, 'load_fight', { id: saved.id });
    const bridge = bridgeWith(lists, { load_fight: (args) => (args.id === saved.id ? record : fixtureAnswer(fixtures, 'load_fight', args)) });
    const { page, emit } = await pages.open('index.html?tool=history', { width: 800, height: 560, bridge });
    await page.click(`.fight-row[data-id="${saved.id}"] .fight-boss`);
    await page.waitForSelector('.fight-page .fight-actors');
    // Saved again (its upload status, say): the page reads the record again and keeps showing meanwhile.
    record = { ...record, bossName: 'Vorgath the Ashen (saved again)' };
    await emit('history-changed', { change: 'upload', id: saved.id });
    await page.waitForFunction(() => /saved again/.test(document.querySelector('.fight-page h3.fight-boss')?.textContent));
    // Saved again (the fight save task's later pass): its replay view is read again too.
    const views = bridge.callsOf('load_replay_view').length;
    // The page's record once per change told, the row's facts once for the save.
    const loads = bridge.callsOf('load_fight').length + told('finalise').length + 1;
    await emitAll(emit, told('finalise'));
    await bridge.waitForCalls('load_replay_view', views + 1);
    await bridge.waitForCalls('load_fight', loads);
    // Another fight's change leaves it alone: the page does not read its
    // record again (History reads the other fight's facts, and then the page
    // still shows the record it had).
    record = { ...record, bossName: 'Vorgath the Ashen (read again)' };
    const plainReads = bridge.callsOf('load_fight').filter((a) => a.id === plain.id).length;
    await emitAll(emit, told('save_fight'));
    await page.waitForFunction(() => document.querySelectorAll('.fight-row').length === 2);
    await page.waitForFunction((id) => /\d|–/.test(document.querySelector(`.fight-row[data-id="${id}"] .fight-own`)?.textContent), plain.id);
    const reads = bridge.callsOf('load_fight');
    await bridge.waitForCalls('load_fight', reads.length);
    assert.ok(reads.filter((a) => a.id === plain.id).length > plainReads, 'the imported fight\'s facts are read again');
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.match(await page.textContent('.fight-page h3.fight-boss'), /saved again\)$/);
    // Deleted elsewhere: back on the list, which says so.
    lists.history = [plain];
    await emit('history-changed', { change: 'delete', id: saved.id });
    await page.waitForSelector('.history-note');
    assert.match(await page.textContent('.history-note'), /^Vorgath the Ashen · .* was deleted$/);
    assert.equal(await page.$('.fight-page'), null);
    await page.waitForFunction((id) => !document.querySelector(`.fight-row[data-id="${id}"]`), saved.id);
  });

  test('one note, the newest: a later export replaces an earlier refusal', async () => {
    const lists = { history: [saved], replays: [replayable] };
    const bridge = bridgeWith(lists, {
      export_fight_file: new Error('Not exported: /home/player/locked/x.json: Permission denied'),
      export_fight_replay_file: (args) => `/home/player/${args.id}.replay.json`,
    });
    const { page, screenshot } = await pages.open('index.html?tool=history', { width: 800, height: 560, bridge });
    await page.waitForSelector(`.fight-row[data-id="${saved.id}"]`);
    await page.click(`.fight-row[data-id="${saved.id}"] .fight-export`);
    await page.waitForSelector('.history-note.kit-error');
    await page.evaluate(() => {
      window.__opacities = [];
      new MutationObserver(() => window.__opacities.push(document.documentElement.style.opacity))
        .observe(document.documentElement, { attributes: true, attributeFilter: ['style'] });
    });
    await page.click('.fight-replay-export');
    await page.waitForFunction(() => document.querySelector('.history-note')?.textContent.startsWith('Exported'));
    assert.deepEqual(await page.$$eval('[role="alert"], [role="status"]', (l) => l.map((e) => e.textContent)),
      [`Exported /home/player/${replayable.id}.replay.json`]);
    assert.equal(await page.$('.history-note.kit-error'), null);
    // The page paints itself again once the dialog's command has answered:
    // the whole page changed for two frames, then as it was.
    await page.waitForFunction(() => window.__opacities.includes('0.999') && document.documentElement.style.opacity === '');
    await screenshot('tool-history-newest-note');
  });
});

describe('the replay window follows the program', () => {
  test('its picker offers a fight once it is saved', async () => {
    const lists = { history: [], replays: [] };
    const bridge = bridgeWith(lists, { get_character_checklist: null });
    const { page, emit } = await pages.open('replay.html', { width: 1120, height: 760, bridge });
    await page.waitForSelector('.replay-none');
    lists.replays = [replayable];
    await emitAll(emit, told('finalise'));
    await page.waitForSelector(`option[value="${replayable.id}"]`, { state: 'attached' });
  });
});

describe('settings follows the program', () => {
  test('the upload payload picker lists the fights saved now, dated as everywhere', async () => {
    const lists = { history: [saved, plain], replays: [] };
    const bridge = bridgeWith(lists, { tool_window_ready: null, mirror_setting_input: null });
    bridge.fixtures = { ...loadFixtures('settings'), ...fixtures };
    bridge.answers.get_fight_history = () => lists.history;
    const { page, emit } = await pages.open('index.html?tool=settings', { width: 760, height: 900, bridge });
    await page.waitForSelector(`.settings-payload-fight option[value="${plain.id}"]`, { state: 'attached' });
    const labels = await page.$$eval('.settings-payload-fight option', (l) => l.map((o) => o.textContent));
    const history = await (await pages.open('index.html?tool=history', { width: 800, height: 560, bridge: bridgeWith(lists) })).page;
    await history.waitForSelector('.fight-row');
    const date = await history.textContent(`.fight-row[data-id="${saved.id}"] .fight-date`);
    assert.match(labels[0], new RegExp(`^Vorgath the Ashen · ${date} · 01:19$`));
    await page.selectOption('.settings-payload-fight', plain.id);
    lists.history = afterDelete('get_fight_history');
    await emitAll(emit, told('delete_fight'));
    await page.waitForFunction((id) => !document.querySelector(`.settings-payload-fight option[value="${id}"]`), plain.id);
    assert.equal(await page.$eval('.settings-payload-fight', (s) => s.value), saved.id);
  });
});

// Two kills of one boss saved early in the second, saved again
// once it was killed, then deleted one after the other (meterctl's answers at
// each moment, and the events that brought it).
const moments = Object.fromEntries(['early', 'final', 'deleted', 'empty']
  .map((name) => [name, loadFixtures('history-resave-' + name)]));
const listOf = (moment) => fixtureAnswer(moments[moment], 'get_replay_fights', {});
// The program moves on: it answers as at `moment` and tells what it changed.
async function moveTo(bridge, emit, moment) {
  bridge.fixtures = moments[moment];
  await emitAll(emit, fixtureAnswer(moments[moment], 'history-changed', {}));
}
const replayBridge = (moment) => new FakeBridge(moments[moment], { tool_window_ready: null, get_skill_specs: new Error('skill specs fetch failed') });
const span = (view) => formatDuration(view.data.endMs - view.data.fightStartMs);
const toEnd = (page) => page.$eval('.replay-cursor', (range) => {
  range.value = range.max;
  range.dispatchEvent(new Event('input', { bubbles: true }));
});
const optionTexts = (page) => page.$$eval('.replay-fight option', (list) => list.map((o) => ({ value: o.value, text: o.textContent })));

// The page as the window shows or hides it.
const setHidden = (page, value) => page.evaluate((hidden) => {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  document.dispatchEvent(new Event('visibilitychange'));
}, value);

describe('an open window follows the fight it shows through its saves and its deletion', () => {
  // Closed meanwhile, the window hears of each change once shown again, its
  // fight's save among the others' and the uploads after it.
  for (const closed of [false, true]) test(`a replay window left open through the kill${
    closed ? ', closed meanwhile,' : ''} ends on the saved fight's end`, async () => {
    const bridge = replayBridge('early');
    const { page, emit, screenshot } = await pages.open('replay.html', { width: 1120, height: 760, bridge });
    const [shown] = listOf('early');
    const early = fixtureAnswer(moments.early, 'load_replay_view', { id: shown.id });
    const ended = fixtureAnswer(moments.final, 'load_replay_view', { id: shown.id });
    await page.waitForFunction((text) => document.querySelector('.replay-time')?.textContent === text, `00:00 / ${span(early)}`);
    await toEnd(page);
    const hpEarly = await page.textContent('.replay-hp-text');

    if (closed) await setHidden(page, true);
    await moveTo(bridge, emit, 'final');
    if (closed) await setHidden(page, false);
    // The slider, the picker and the figures at its end are those of the fight as it ended.
    await page.waitForFunction((text) => document.querySelector('.replay-time')?.textContent.endsWith(text), ` / ${span(ended)}`);
    await toEnd(page);
    assert.equal(await page.textContent('.replay-time'), `${span(ended)} / ${span(ended)}`);
    assert.match(await page.$eval('.replay-fight', (s) => s.selectedOptions[0].textContent), new RegExp(` · ${span(ended)}$`));
    const hpEnded = await page.textContent('.replay-hp-text');
    assert.notEqual(hpEnded, hpEarly);
    assert.match(hpEnded, /^0 \/ /, 'the boss was killed');
    const damage = await page.$$eval('.replay-damage [data-col="damage"]', (cells) => cells.reduce((sum, c) => sum + Number(c.dataset.value), 0));
    assert.equal(damage, ended.damage.hits.reduce((sum, hit) => sum + hit.amount, 0));
    // Read again for its own save only: the other fight's save and the uploads leave it.
    assert.equal(bridge.callsOf('load_replay_view').filter((a) => a.id === shown.id).length, 2);
    if (!closed) await screenshot('tool-replay-saved-again');
  });

  const deletions = [
    { name: 'the fight shown is deleted: the newest fight left shows', from: 'final', to: 'deleted', then: () => listOf('deleted')[0] },
    { name: 'the last fight is deleted: the window is empty and says so', from: 'deleted', to: 'empty', then: () => null },
  ];
  for (const c of deletions) {
    test(`a replay window: ${c.name}`, async () => {
      const bridge = replayBridge(c.from);
      const { page, emit, screenshot } = await pages.open('replay.html', { width: 1120, height: 760, bridge });
      const [shown] = listOf(c.from);
      await page.waitForSelector('.replay-player');
      const label = (await optionTexts(page)).find((o) => o.value === shown.id).text;
      await page.click('.replay-play');
      await moveTo(bridge, emit, c.to);
      await page.waitForSelector('.replay-deleted');
      assert.equal(await page.textContent('.replay-deleted'), `${label} was deleted`);
      // The deleted fight is neither offered nor played, and no option is a bare id.
      await page.waitForFunction((id) => ![...document.querySelectorAll('.replay-fight option')].some((o) => o.value === id), shown.id);
      assert.ok((await optionTexts(page)).every((o) => !o.text.includes(o.value)), JSON.stringify(await optionTexts(page)));
      const then = c.then();
      if (then) {
        assert.equal(await page.$eval('.replay-fight', (s) => s.value), then.id);
        const view = fixtureAnswer(moments[c.to], 'load_replay_view', { id: then.id });
        await page.waitForFunction((text) => document.querySelector('.replay-time')?.textContent === text, `00:00 / ${span(view)}`);
        assert.equal(await page.textContent('.replay-play'), 'Play');
      } else {
        await page.waitForSelector('.replay-none');
        assert.equal(await page.$('.replay-player'), null);
        assert.equal(await page.$('.replay-fight'), null);
      }
      await screenshot('tool-replay-deleted-' + c.to);
    });
  }

  test("History's own DPS follows a fight saved again", async () => {
    const [fight] = listOf('early');
    const ownDps = (page) => page.textContent(`.fight-row[data-id="${fight.id}"] .fight-own`);
    const shown = async (page) => {
      await page.waitForFunction((id) => /\d/.test(document.querySelector(`.fight-row[data-id="${id}"] .fight-own`)?.textContent ?? ''), fight.id);
      return ownDps(page);
    };
    // What a History opened after the kill shows.
    const fresh = await pages.open('index.html?tool=history', { width: 800, height: 560, bridge: replayBridge('final') });
    const ended = await shown(fresh.page);
    await fresh.close();
    assert.deepEqual(fresh.errors, []);

    const bridge = replayBridge('early');
    const { page, emit, screenshot } = await pages.open('index.html?tool=history', { width: 800, height: 560, bridge });
    const early = await shown(page);
    assert.notEqual(early, ended, 'the early save and the kill differ');
    await moveTo(bridge, emit, 'final');
    await page.waitForFunction(([id, text]) => document.querySelector(`.fight-row[data-id="${id}"] .fight-own`)?.textContent === text,
      [fight.id, ended]);
    await screenshot('tool-history-saved-again');
  });
});
