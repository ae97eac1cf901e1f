// Fights as files in the History window: a fight record read back in (a file
// that is no JSON, a record the program refuses, a good one), and a fight's
// replay written out, on the party fight's fixtures.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests, webDir } from './harness.mjs';

const { formatDate, formatDuration } = await import(join(webDir, 'kit/format.js'));

const pages = pageTests();
const fixtures = loadFixtures('history');
// The record the program saved, and one it refused, as meterctl was asked.
const [good, refused] = fixtures.save_fight.map((e) => e.args.record);
const snapshot = fixtureAnswer(loadFixtures('party'), 'get_dps_snapshot', {});
const asCall = (answer) => (answer && typeof answer === 'object' && typeof answer.error === 'string' ? new Error(answer.error) : answer);

describe('fight files', () => {
  test('a fight is imported once it reads as a record; bad files say why', async () => {
    const bridge = new FakeBridge(fixtures, {
      tool_window_ready: null,
      get_dps_snapshot: snapshot,
      save_fight: (args) => asCall(fixtureAnswer(fixtures, 'save_fight', args)),
    });
    const { page, emit, screenshot } = await pages.open('index.html?tool=history', { width: 800, height: 500, bridge });
    await page.waitForSelector('.fight-files');
    const file = (name, text) => ({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
    const note = () => page.textContent('.history-note');
    const cases = [
      [file('notes.json', 'not json at all'), 'This file is not JSON', 0],
      [file('list.json', '[1, 2]'), 'This file holds no fight record', 0],
      [file('bad.json', JSON.stringify(refused)),
        'Not imported: invalid args `record` for command `save_fight`: missing field `bossName`', 1],
    ];
    for (const [given, said, saves] of cases) {
      await page.setInputFiles('.fight-import input', given);
      await page.waitForFunction((t) => document.querySelector('.history-note')?.textContent === t, said);
      assert.ok(await page.$('.history-note.kit-error'), said);
      assert.equal(bridge.callsOf('save_fight').length, saves, said);
    }
    await page.setInputFiles('.fight-import input', file('fight.json', JSON.stringify(good)));
    await page.waitForFunction(() => document.querySelector('.history-note')?.textContent.startsWith('Imported'));
    assert.equal(await note(), 'Imported ' + good.bossName);
    assert.deepEqual(bridge.callsOf('save_fight').at(-1), { record: good });
    // The list is read again, so the imported fight shows.
    await bridge.waitForCalls('get_fight_history', 2);
    // The same file again: that fight is saved, named as the pickers name it,
    // and nothing is saved. Another player's record of the fight (its id,
    // other figures) is saved beside under a new id.
    const again = (n) => fixtures.save_fight.find((e) => e.args.again === n);
    const other = again(3).args.record;
    assert.equal(again(1).answer, good.id);
    bridge.answers.save_fight = (args) => asCall((args.record.totalDamage === other.totalDamage ? again(3) : again(2)).answer);
    await page.setInputFiles('.fight-import input', file('fight.json', JSON.stringify(good)));
    await page.waitForFunction((t) => document.querySelector('.history-note')?.textContent === t,
      `Not imported: ${good.bossName} · ${formatDate(good.startTimeMs)} · ${formatDuration(good.durationMs)} is already saved`);
    assert.equal(await page.$eval('.history-note', (e) => e.textContent), 'Not imported: ' + again(2).answer.error);
    await page.setInputFiles('.fight-import input', file('other.json', JSON.stringify(other)));
    await page.waitForFunction((t) => document.querySelector('.history-note')?.textContent === t,
      'Imported ' + good.bossName + ' as ' + good.id + '_2: a fight with its id was already saved');
    await bridge.waitForCalls('get_fight_history', 3);
    await screenshot('tool-history-import');
    // A fight's upload status changed: its row is read again.
    await emit('history-changed', { change: 'upload', id: good.id });
    await bridge.waitForCalls('get_fight_history', 4);
  });

  test("a fight's replay is written out by the program; a fight without one says so", async () => {
    const replays = fixtureAnswer(fixtures, 'get_replay_fights', {});
    const plain = fixtures.load_fight_replay.find((e) => e.args.id.startsWith('plain_')).args.id;
    const bridge = new FakeBridge(fixtures, {
      tool_window_ready: null,
      get_dps_snapshot: snapshot,
      get_replay_fights: [...replays, { ...replays[0], id: plain, bossName: 'Without replay' }],
      export_fight_replay_file: (args) => (args.id === plain
        ? Promise.reject(new Error('No replay was captured for this fight'))
        : Promise.resolve(`/home/player/Downloads/${args.id}.replay.json`)),
    });
    const { page } = await pages.open('index.html?tool=history', { width: 800, height: 500, bridge });
    await page.waitForSelector('.fight-replay-export:not([disabled])');
    await page.click('.fight-replay-export');
    await page.waitForSelector('.history-note');
    assert.equal(await page.textContent('.history-note'), `Exported /home/player/Downloads/${replays[0].id}.replay.json`);
    assert.deepEqual(bridge.callsOf('export_fight_replay_file'), [{ id: replays[0].id, dialog: true }]);

    await page.selectOption('.fight-replay-choice', plain);
    await page.click('.fight-replay-export');
    await page.waitForSelector('.history-note.kit-error');
    assert.equal(await page.textContent('.history-note'), 'No replay was captured for this fight');
  });
});
